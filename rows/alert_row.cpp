#include "rows/alert_row.h"

#include <array>
#include <utility>

namespace tallyglass {
namespace {

JsonStatus read_local_time(JsonValue value, LocalTime& out) {
  Instant instant;
  if (auto r = read_json(value, instant); !r) return r;
  out = to_local_time(instant);
  return {};
}

JsonStatus read_optional_local_time(JsonValue value, std::optional<LocalTime>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  return read_local_time(value, out.emplace());
}

// A character is a string holding exactly one Unicode scalar value.
JsonStatus read_character(JsonValue value, char32_t& out) {
  if (value.kind() != JsonKind::String) return value.invalid_type("a character");
  const std::string_view text = value.text();
  const auto lead = text.empty() ? 0u : static_cast<unsigned char>(text[0]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (text.empty() || text.size() != length) return value.invalid_value("a character");
  char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  out = c;
  return {};
}

using F = JsonField<AlertRow>;
constexpr auto kRequired = JsonPresence::Required;
constexpr auto kOptional = JsonPresence::Optional;

constexpr std::array<F, 41> kRowFields{{
    F{"timestamp", kRequired,
      [](JsonValue v, AlertRow& r) { return read_local_time(v, r.timestamp); }},
    F{"bar_timestamp", kOptional,
      [](JsonValue v, AlertRow& r) { return read_optional_local_time(v, r.bar_timestamp); }},
    json_field<&AlertRow::symbol>("symbol"),
    json_field<&AlertRow::alert_type>("alert_type"),
    F{"alert_type_code", kRequired,
      [](JsonValue v, AlertRow& r) { return read_character(v, r.alert_type_code); }},
    json_field<&AlertRow::alert_type_display>("alert_type_display"),
    json_field<&AlertRow::price>("price"),
    json_field<&AlertRow::move_amount>("move_amount"),
    json_field<&AlertRow::move_percent>("move_percent"),
    json_field<&AlertRow::volume>("volume"),
    json_field<&AlertRow::volume_display>("volume_display"),
    json_field<&AlertRow::volume_ratio>("volume_ratio"),
    json_field<&AlertRow::tier>("tier"),
    json_field<&AlertRow::tier_display>("tier_display"),
    json_field<&AlertRow::details>("details"),
    json_field<&AlertRow::country>("country", kOptional),
    json_field<&AlertRow::float_display>("float_display", kOptional),
    json_field<&AlertRow::float_shares>("float_shares", kOptional),
    json_field<&AlertRow::short_percent>("short_percent", kOptional),
    json_field<&AlertRow::reverse_split_date>("reverse_split_date", kOptional),
    json_field<&AlertRow::market_cap_display>("market_cap_display", kOptional),
    json_field<&AlertRow::company_name>("company_name", kOptional),
    json_field<&AlertRow::sector>("sector", kOptional),
    json_field<&AlertRow::industry>("industry", kOptional),
    json_field<&AlertRow::data_source>("data_source", kOptional),
    json_field<&AlertRow::recommendation>("recommendation"),
    json_field<&AlertRow::confidence_score>("confidence_score"),
    json_field<&AlertRow::historical_win_rate>("historical_win_rate", kOptional),
    json_field<&AlertRow::sample_size>("sample_size", kOptional),
    json_field<&AlertRow::reasoning>("reasoning"),
    // The next three have defaults: missing is allowed, null is not.
    json_field<&AlertRow::reversal_signals>("reversal_signals", kOptional),
    json_field<&AlertRow::breaking_news_keywords>("breaking_news_keywords", kOptional),
    json_field<&AlertRow::has_breaking_news>("has_breaking_news", kOptional),
    json_field<&AlertRow::news_sentiment>("news_sentiment", kOptional),
    json_field<&AlertRow::latest_news_ts>("latest_news_ts", kOptional),
    json_field<&AlertRow::news_headline>("news_headline", kOptional),
    json_field<&AlertRow::subscription_type>("subscription_type", kOptional),
    json_field<&AlertRow::break_count>("break_count", kOptional),
    json_field<&AlertRow::acceleration_ratio>("acceleration_ratio", kOptional),
    json_field<&AlertRow::break_velocity>("break_velocity", kOptional),
    json_field<&AlertRow::move_from_close>("move_from_close", kOptional),
}};

}  // namespace

JsonResult<AlertRow> read_alert_row(JsonValue value) {
  if (value.kind() != JsonKind::Object) return value.invalid_type("struct AlertRow");
  AlertRow row;
  if (auto r = read_object_fields(value, kRowFields, row, nullptr); !r) {
    return std::move(r).error();
  }
  return row;
}

JsonResult<AlertRow> AlertRow::from_json(std::string_view bytes) {
  const JsonDocument doc = JsonDocument::parse(bytes);
  return read_document(doc, read_alert_row);
}

char32_t alert_type_code_of(AlertType type) {
  static constexpr char32_t kCodes[] = {U'H', U'L', U'V', U'T', U'B', U'S', U'M'};
  return kCodes[rank(type)];
}

std::string_view alert_type_display_of(AlertType type) {
  static constexpr std::string_view kNames[] = {
      "HOD Break", "LOD Break", "Volume Accel", "Top Reversal",
      "Bottom Reversal", "Squeeze", "Micro Squeeze"};
  return kNames[rank(type)];
}

}  // namespace tallyglass
