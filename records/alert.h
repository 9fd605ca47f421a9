// alert.h: the layered alert records of the trading system. An `Alert` is what a detector saw,
// an `EnrichedAlert` adds reference data, tier and news, an `EvaluatedAlert` adds the verdict.
// In JSON all three layers stand side by side in one flat object; in C++ each layer holds the
// one below it (`evaluated.enriched.alert.symbol`).
//
//   auto evaluated = tallyglass::EvaluatedAlert::from_json_bytes(body);
//   if (!evaluated) log(evaluated.error().what());
//   else use(evaluated->enriched.quality_tier, evaluated->enriched.alert.details);
//
// Reading order (it decides which fault is reported when there are several): the members are
// walked in order and the evaluation fields are read at once; the other members are set aside.
// Then the evaluation fields are checked for presence, then the enriched fields are read from
// the members set aside, then the alert fields from what the enriched layer left. Faults found in
// the set-aside members are reported at the end of the whole object. Nothing but whitespace may
// follow the object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/alert_details.h"
#include "records/enumerations.h"
#include "records/json.h"

namespace tallyglass {

// Alert is what the detector saw.
struct Alert {
  std::string symbol;
  Instant timestamp{};
  AlertType alert_type = AlertType::HodBreak;
  double price = 0;
  std::int64_t volume = 0;
  double volume_ratio = 0;
  TradingSession session = TradingSession::Unknown;
  AlertDetails details;
  std::optional<std::string> data_source;

  friend bool operator==(const Alert&, const Alert&) = default;
};

// EnrichedAlert is the Alert with reference data, quality tier and news.
struct EnrichedAlert {
  Alert alert;
  QualityTier quality_tier = QualityTier::C;
  std::optional<std::string> company_name;
  std::optional<std::string> industry;
  std::optional<std::string> sector;
  std::optional<std::int64_t> avg_volume;
  std::optional<double> gap_percent;
  std::optional<double> previous_close;
  std::optional<double> session_open;
  std::optional<double> short_percent;
  std::optional<double> market_cap;
  std::optional<std::string> country;
  std::optional<std::int64_t> float_shares;
  std::optional<double> true_hod;
  std::optional<std::string> watchlist_source;
  std::optional<Instant> reverse_split_date;
  std::optional<bool> is_etf;
  std::optional<double> shortable_indicator;
  std::optional<std::int64_t> shortable_shares;
  std::optional<double> dollar_volume;
  std::optional<bool> has_breaking_news;
  std::optional<std::vector<std::string>> breaking_news_keywords;
  std::optional<float> news_sentiment;
  std::optional<Instant> latest_news_ts;
  std::optional<std::string> news_headline;
  std::optional<bool> is_contract_news;
  std::optional<std::string> subscription_type;

  friend bool operator==(const EnrichedAlert&, const EnrichedAlert&) = default;
};

// EvaluatedAlert is the EnrichedAlert with the evaluation stage's verdict.
struct EvaluatedAlert {
  EnrichedAlert enriched;
  TradeRecommendation recommendation = TradeRecommendation::Caution;
  double confidence_score = 0;
  std::int32_t total_points = 0;
  std::optional<double> historical_win_rate;
  std::optional<std::int32_t> sample_size;
  std::vector<std::string> reasoning;
  std::uint64_t evaluation_latency_us = 0;

  // from_json_bytes reads the body of one broker message: exactly one JSON object, optionally
  // followed by whitespace.
  static JsonResult<EvaluatedAlert> from_json_bytes(std::string_view bytes);

  friend bool operator==(const EvaluatedAlert&, const EvaluatedAlert&) = default;
};

// read_json reads an EvaluatedAlert from an object value (in the layered order above).
JsonStatus read_json(JsonValue value, EvaluatedAlert& out);

}  // namespace tallyglass
