// Cost of turning the typical evaluated alert (a high-of-day break with every optional member
// present, about 2 KB of JSON) into a display row.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "records/alert.h"
#include "records/testdata/samples.h"
#include "rows/alert_row.h"

namespace tallyglass {
namespace {

// Parses the sample once before the loop, so that the timed part is only the build of a row from
// records, including the local time conversions and the release of the row's memory.
void BM_AlertRowFromEvaluated(benchmark::State& state) {
  const auto evaluated = EvaluatedAlert::from_json_bytes(samples::kEvaluatedAlert);
  // A sample that does not parse marks the benchmark as failed with the reader's message instead
  // of dereferencing an empty result.
  if (!evaluated) {
    state.SkipWithError(evaluated.error().what().c_str());
    return;
  }
  for (auto _ : state) {
    AlertRow row = AlertRow::from_evaluated(*evaluated);
    // Keeps the compiler from dropping a row that nothing reads.
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_AlertRowFromEvaluated);

// Times the whole path from text to row: each pass parses the JSON again and reads the members
// into a new row.
void BM_AlertRowFromJson(benchmark::State& state) {
  // A row as the WebSocket and QUIC servers send it: the sample's row in JSON form.
  static constexpr std::string_view kRow = R"json({
    "timestamp": "2024-03-15T14:31:07.250-04:00", "bar_timestamp": "2024-03-15T18:31:00Z",
    "symbol": "NVAX", "alert_type": "hod_break", "alert_type_code": "H",
    "alert_type_display": "HOD Break", "price": 12.47, "move_amount": 0.16,
    "move_percent": 1.2997562956945574, "volume": 4829310, "volume_display": "4.8M",
    "volume_ratio": 3.82, "tier": "A", "tier_display": "A", "details": "Lvl: $12.31",
    "country": "United States", "float_display": "139.7M(23%)", "float_shares": 139662000,
    "short_percent": 23.41, "reverse_split_date": "2019-05-10T00:00:00Z",
    "market_cap_display": "$1.7B", "company_name": "Novavax, Inc.",
    "sector": "Health Care", "industry": "Biotechnology: Biological Products",
    "data_source": "polygon-websocket", "recommendation": "TAKE", "confidence_score": 0.8731,
    "historical_win_rate": 0.6412, "sample_size": 214,
    "reasoning": ["Strong volume ratio (3.8x average) confirms the break",
                  "Fresh catalyst: FDA emergency use authorization within the last hour"],
    "reversal_signals": [], "breaking_news_keywords": ["FDA", "approval", "vaccine"],
    "has_breaking_news": true, "news_sentiment": 0.82,
    "latest_news_ts": "2024-03-15T13:58:12+00:00",
    "news_headline": "Novavax receives FDA emergency use authorization",
    "subscription_type": "premium", "break_count": 3, "acceleration_ratio": 1.74,
    "break_velocity": 0.1057, "move_from_close": 8.43
  })json";
  for (auto _ : state) {
    auto row = AlertRow::from_json(kRow);
    // Checked within the loop because each pass makes its own result. After SkipWithError the loop
    // has to be left, hence the return.
    if (!row) {
      state.SkipWithError(row.error().what().c_str());
      return;
    }
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_AlertRowFromJson);

}  // namespace
}  // namespace tallyglass
