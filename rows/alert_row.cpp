/*
 * Builds display rows in two ways. JSON text goes through from_json to read_alert_row, where the
 * table kRowFields drives the reading of the members and small readers convert local times and the
 * one-character code. Alert records go through from_enriched, which copies or formats the common
 * values, calls apply_details for what depends on the details, and sets placeholder evaluation
 * values that from_evaluated then replaces.
 */
#include "rows/alert_row.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>

#include "rows/value_format.h"

namespace tallyglass {
namespace {

JsonStatus read_local_time(JsonValue value, LocalTime& out) {
  Instant instant;
  if (auto r = read_json(value, instant); !r) return r;
  out = to_local_time(instant);
  return {};
}

// Null empties the optional. Otherwise emplace creates a value before the text is read, so after
// an error out holds a default time; read_alert_row drops its row in that case.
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
  // The first byte of a UTF-8 sequence gives its length, so the decoding relies on the text being
  // valid UTF-8. Comparing that length with the whole text rejects "HL" (length 1, size 2) as well
  // as two Greek letters (length 2, size 4).
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (text.empty() || text.size() != length) return value.invalid_value("a character");
  // Takes the payload bits of the first byte, then six more from each following byte: CE BC gives
  // 0x0E, then 0x0E << 6 | 0x3C = 0x3BC, the letter mu.
  char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  out = c;
  return {};
}

using F = JsonField<AlertRow>;
constexpr auto kRequired = JsonPresence::Required;
constexpr auto kOptional = JsonPresence::Optional;

// The order is that of the struct, and it decides which missing field is reported first. A field
// listed without a presence is required. The array size has to follow when a field is added.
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

// Whole seconds from `from` to `to`, truncated toward zero; computed on seconds and nanoseconds
// apart so that instants far apart cannot overflow.
std::int64_t whole_seconds_between(Instant from, Instant to) {
  using std::chrono::floor;
  using std::chrono::seconds;
  // Rounding down, also before the epoch, keeps each remainder between 0 and 999,999,999 ns.
  // Subtracting the raw nanosecond counts could overflow, whereas the second counts are small
  // enough.
  const auto to_s = floor<seconds>(to);
  const auto from_s = floor<seconds>(from);
  std::int64_t diff = (to_s - from_s).count();
  const auto sub = (to - to_s).count() - (from - from_s).count();  // within (-1e9, 1e9)
  // Takes back a second that was not completed: from 18:30:07.5 to 18:31:07 the seconds differ by
  // 60 and sub is -500,000,000, so 59 remain. The next line mirrors this for negative spans.
  if (diff > 0 && sub < 0) --diff;
  if (diff < 0 && sub > 0) ++diff;
  return diff;
}

std::optional<LocalTime> local_or_absent(const std::optional<Instant>& instant) {
  if (!instant) return std::nullopt;
  return to_local_time(*instant);
}

// Detail text, move and kind-specific fields from the details' alternative.
void apply_details(const EnrichedAlert& e, AlertRow& row) {
  const Alert& a = e.alert;
  const double price = a.price;
  // The alternative held by details selects the branch, not alert_type, so a HodBreak under a
  // squeeze alert still gets the level text.
  std::visit(
      [&](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, HodBreak>) {
          row.details = fmt::format("Lvl: ${:.2f}", d.previous_hod);
          row.move_amount = price - d.previous_hod;
          row.move_percent = d.percent_above_hod;
          row.bar_timestamp = local_or_absent(d.bar_timestamp);
          row.break_count = d.break_count;
          row.acceleration_ratio = d.acceleration_ratio;
          // A rate needs at least two breaks and a start time. Three breaks in 90 s, or 1.5
          // minutes, give 2.0 a minute. If no whole second has elapsed, or the first break lies
          // after the alert, the rate stays absent, which also avoids a division by zero.
          if (d.break_count >= 2 && d.first_break_ts) {
            const double minutes =
                static_cast<double>(whole_seconds_between(*d.first_break_ts, a.timestamp)) / 60.0;
            if (minutes > 0) row.break_velocity = static_cast<double>(d.break_count) / minutes;
          }
          // Percent change from the previous close, skipped for a zero or negative close: 12.47
          // against 11.5 gives about 8.43.
          if (e.previous_close && *e.previous_close > 0) {
            row.move_from_close = (price - *e.previous_close) / *e.previous_close * 100.0;
          }
        } else if constexpr (std::is_same_v<D, LodBreak>) {
          row.details = fmt::format("Lvl: ${:.2f}", d.previous_lod);
          // Price minus the low, so a price of 12.47 under a low of 12.90 gives -0.43; the
          // percentage is negated to show the same direction.
          row.move_amount = -(d.previous_lod - price);
          row.move_percent = -d.percent_below_lod;
          row.bar_timestamp = local_or_absent(d.bar_timestamp);
        } else if constexpr (std::is_same_v<D, VolumeAcceleration>) {
          row.details = fmt::format("{:.1f}x accel", d.acceleration_ratio);
          row.move_amount = 0.0;
          row.move_percent = d.price_change_pct.value_or(0.0);
          row.bar_timestamp = local_or_absent(d.bar_timestamp);
        } else if constexpr (std::is_same_v<D, TopReversal>) {
          row.details = fmt::format("{} signals", d.signals.size());
          row.move_amount = price - d.hod;
          row.move_percent = d.gain_from_recent_low_pct;
          row.reversal_signals = d.signals;
        } else if constexpr (std::is_same_v<D, BottomReversal>) {
          row.details = fmt::format("{} signals", d.signals.size());
          // The low minus the price, the reverse of the top reversal's order, so a price above the
          // low gives a negative amount: 11.9 - 12.47 = -0.57.
          row.move_amount = d.lod - price;
          row.move_percent = -d.decline_from_recent_high_pct;
          row.reversal_signals = d.signals;
        } else {
          // A new alternative of the details fails to compile here until it gets its own branch.
          static_assert(std::is_same_v<D, Squeeze> || std::is_same_v<D, MicroSqueeze>);
          row.details = fmt::format("apex {}b, {:.1f}% spread", d.apex_bars, d.spread_pct);
          row.move_amount = d.apex_price - price;
          row.move_percent = d.apex_vs_vwap_pct;
        }
      },
      a.details);
}

}  // namespace

AlertRow AlertRow::from_enriched(const EnrichedAlert& e) {
  const Alert& a = e.alert;
  AlertRow row;
  row.timestamp = to_local_time(a.timestamp);
  row.symbol = a.symbol;
  row.alert_type = a.alert_type;
  row.alert_type_code = alert_type_code_of(a.alert_type);
  row.alert_type_display = alert_type_display_of(a.alert_type);
  row.price = a.price;
  row.volume = a.volume;
  row.volume_display = format_volume(a.volume);
  row.volume_ratio = a.volume_ratio;
  row.tier = e.quality_tier;
  row.tier_display = to_string(e.quality_tier);
  apply_details(e, row);

  row.country = e.country;
  // The short percentage is only added to an existing float text: 139.7M and 23.41 become
  // 139.7M(23%). Without a float the text is absent, while short_percent is still copied below.
  if (e.float_shares) {
    row.float_display = format_float(*e.float_shares);
    if (e.short_percent) {
      row.float_display = fmt::format("{}({:.0f}%)", *row.float_display, *e.short_percent);
    }
  }
  row.float_shares = e.float_shares;
  row.short_percent = e.short_percent;
  row.reverse_split_date = e.reverse_split_date;
  if (e.market_cap) row.market_cap_display = format_market_cap(*e.market_cap);
  row.company_name = e.company_name;
  row.sector = e.sector;
  row.industry = e.industry;
  row.data_source = a.data_source;

  row.has_breaking_news = e.has_breaking_news.value_or(false);
  // Keywords are copied even when the breaking-news flag is false.
  if (e.breaking_news_keywords) row.breaking_news_keywords = *e.breaking_news_keywords;
  row.news_sentiment = e.news_sentiment;
  if (e.latest_news_ts) row.latest_news_ts = format_rfc3339(*e.latest_news_ts);
  row.news_headline = e.news_headline;
  row.subscription_type = e.subscription_type;

  // Placeholders until from_evaluated replaces them; win rate, sample size and reasons keep their
  // empty defaults.
  row.recommendation = TradeRecommendation::Caution;
  row.confidence_score = 0.0;
  return row;
}

AlertRow AlertRow::from_evaluated(const EvaluatedAlert& v) {
  AlertRow row = from_enriched(v.enriched);
  row.recommendation = v.recommendation;
  row.confidence_score = v.confidence_score;
  row.historical_win_rate = v.historical_win_rate;
  row.sample_size = v.sample_size;
  row.reasoning = v.reasoning;
  return row;
}

JsonResult<AlertRow> read_alert_row(JsonValue value) {
  if (value.kind() != JsonKind::Object) return value.invalid_type("struct AlertRow");
  AlertRow row;
  // Fields are written straight into the local row, so a failure part-way returns only the error
  // and the partly filled row is discarded.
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
  // One entry per kind in rank order; rank(type) must stay below the table's length, so a new kind
  // needs an entry here and in kNames.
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
