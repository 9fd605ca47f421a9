// AlertRow: the flat, display-ready record of one alert. Every value the alert box shows is
// in it, most of them already as finished text. Rows arrive ready-made as JSON from the
// WebSocket and QUIC servers, or are built from the trading system's alert records.
//
//   tallyglass::AlertRow row = tallyglass::AlertRow::from_evaluated(evaluated);
//   row.alert_type_code;   // U'H' for a high-of-day break
//   row.volume_display;    // "1.2M"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/alert.h"
#include "records/enumerations.h"
#include "records/json.h"
#include "rows/local_time.h"

namespace tallyglass {

// AlertRow holds the 41 fields of one row, in their JSON order. Optional fields are
// std::nullopt when absent; texts and lists are owned by the row.
struct AlertRow {
  LocalTime timestamp;                          // alert time, local zone
  std::optional<LocalTime> bar_timestamp;       // time of the bar that fired, local zone
  std::string symbol;
  AlertType alert_type = AlertType::HodBreak;
  char32_t alert_type_code = U'H';              // exactly one Unicode scalar value
  std::string alert_type_display;
  double price = 0.0;
  double move_amount = 0.0;
  double move_percent = 0.0;
  std::int64_t volume = 0;
  std::string volume_display;
  double volume_ratio = 0.0;
  QualityTier tier = QualityTier::C;
  std::string tier_display;
  std::string details;
  std::optional<std::string> country;
  std::optional<std::string> float_display;
  std::optional<std::int64_t> float_shares;
  std::optional<double> short_percent;
  std::optional<Instant> reverse_split_date;    // kept in UTC
  std::optional<std::string> market_cap_display;
  std::optional<std::string> company_name;
  std::optional<std::string> sector;
  std::optional<std::string> industry;
  std::optional<std::string> data_source;
  TradeRecommendation recommendation = TradeRecommendation::Caution;
  double confidence_score = 0.0;
  std::optional<double> historical_win_rate;
  std::optional<std::int32_t> sample_size;
  std::vector<std::string> reasoning;
  std::vector<std::string> reversal_signals;
  std::vector<std::string> breaking_news_keywords;
  bool has_breaking_news = false;
  std::optional<float> news_sentiment;
  std::optional<std::string> latest_news_ts;    // RFC 3339 text, kept as given
  std::optional<std::string> news_headline;
  std::optional<std::string> subscription_type;
  std::optional<std::uint32_t> break_count;
  std::optional<double> acceleration_ratio;
  std::optional<double> break_velocity;
  std::optional<double> move_from_close;

  // from_enriched builds the row of an enriched alert (left unchanged): the alert time in the
  // local zone, code and display name from the alert's kind, detail text, move and break fields
  // from the details' alternative, float and market cap texts, news fields; the evaluation
  // fields get placeholders (CAUTION, confidence 0, no win rate or sample size, no reasons).
  [[nodiscard]] static AlertRow from_enriched(const EnrichedAlert& enriched);

  // from_evaluated is from_enriched on the enriched part, with the evaluation fields of the
  // evaluated alert (recommendation, confidence, win rate, sample size, reasons) filled in.
  [[nodiscard]] static AlertRow from_evaluated(const EvaluatedAlert& evaluated);

  // from_json reads a row from the bytes of one JSON object, with nothing but whitespace after
  // it; see read_alert_row for the form.
  [[nodiscard]] static JsonResult<AlertRow> from_json(std::string_view bytes);

  friend bool operator==(const AlertRow&, const AlertRow&) = default;
};

// read_alert_row reads a row from a JSON object (no other form): members in any order, unknown
// members ignored, a repeated member fails with "duplicate field `{}`", the first missing
// required field in field order with "missing field `{}`". The two local times are RFC 3339 text
// converted to the local time zone; `reverse_split_date` stays in UTC; `alert_type_code` must be
// a string of exactly one character; the three list and flag fields with defaults may be
// missing; optional fields may be missing or null.
[[nodiscard]] JsonResult<AlertRow> read_alert_row(JsonValue value);

// alert_type_code_of is the one-letter code of an alert kind (H, L, V, T, B, S, M).
[[nodiscard]] char32_t alert_type_code_of(AlertType type);

// alert_type_display_of is the display name of an alert kind ("HOD Break", "Micro Squeeze").
[[nodiscard]] std::string_view alert_type_display_of(AlertType type);

}  // namespace tallyglass
