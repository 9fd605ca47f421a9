// samples.h: typical records in their JSON form, shared by the tests, the benchmarks and the
// fuzzers' seed corpora of the records layer.
#pragma once

#include <string_view>

namespace tallyglass::samples {

// An evaluated high-of-day break with every optional member present (about 2 KB).
inline constexpr std::string_view kEvaluatedAlert = R"json({
  "symbol": "NVAX",
  "timestamp": "2024-03-15T14:31:07.250-04:00",
  "alert_type": "hod_break",
  "price": 12.47,
  "volume": 4829310,
  "volume_ratio": 3.82,
  "session": "regular",
  "details": {
    "type": "hod_break",
    "previous_hod": 12.31,
    "percent_above_hod": 1.2997562956945574,
    "break_count": 3,
    "bar_timestamp": "2024-03-15T18:31:00Z",
    "first_break_ts": "2024-03-15T18:02:45.125Z",
    "acceleration_ratio": 1.74
  },
  "data_source": "polygon-websocket",
  "quality_tier": "A",
  "company_name": "Novavax, Inc.",
  "industry": "Biotechnology: Biological Products (No Diagnostic Substances)",
  "sector": "Health Care",
  "avg_volume": 1264532,
  "gap_percent": 8.347826086956522,
  "previous_close": 11.5,
  "session_open": 11.92,
  "short_percent": 23.41,
  "market_cap": 1741209331.55,
  "country": "United States",
  "float_shares": 139662000,
  "true_hod": 12.52,
  "watchlist_source": "premarket-gappers",
  "reverse_split_date": "2019-05-10T00:00:00Z",
  "is_etf": false,
  "shortable_indicator": 3.0,
  "shortable_shares": 850000,
  "dollar_volume": 60221495.7,
  "has_breaking_news": true,
  "breaking_news_keywords": ["FDA", "approval", "vaccine", "emergency use"],
  "news_sentiment": 0.82,
  "latest_news_ts": "2024-03-15T13:58:12+00:00",
  "news_headline": "Novavax receives FDA emergency use authorization for updated COVID-19 vaccine formula",
  "is_contract_news": false,
  "subscription_type": "premium",
  "recommendation": "TAKE",
  "confidence_score": 0.8731,
  "total_points": 17,
  "historical_win_rate": 0.6412,
  "sample_size": 214,
  "reasoning": [
    "Strong volume ratio (3.8x average) confirms the break",
    "Fresh catalyst: FDA emergency use authorization within the last hour",
    "Third break of the high of day with accelerating momentum (1.74x)",
    "High short interest (23.4%) adds squeeze potential",
    "Price above session open and previous close, gap holding"
  ],
  "evaluation_latency_us": 1843
})json";

// The smallest valid evaluated alert: only required members.
inline constexpr std::string_view kMinimalEvaluatedAlert =
    R"({"symbol":"AAPL","timestamp":"2024-01-15T14:30:00Z","alert_type":"hod_break",)"
    R"("price":5,"volume":100,"volume_ratio":1.5,"session":"regular",)"
    R"("details":{"type":"hod_break","previous_hod":4.9,"percent_above_hod":2.0,"break_count":1},)"
    R"("quality_tier":"B","recommendation":"PASS","confidence_score":0.5,"reasoning":[],)"
    R"("evaluation_latency_us":12})";

// A news summary with two articles.
inline constexpr std::string_view kNewsContext = R"json({
  "symbol": "NVAX",
  "timestamp": "2024-03-15T14:00:00Z",
  "has_breaking_news": true,
  "articles": [
    {
      "provider": "benzinga",
      "article_id": "bz-38211934",
      "headline": "Novavax receives FDA emergency use authorization for updated COVID-19 vaccine formula",
      "article_time": "2024-03-15T09:58:12-04:00",
      "matched_keywords": ["FDA", "emergency use"]
    },
    {
      "provider": "dowjones",
      "article_id": "dj-20240315-000412",
      "headline": "Vaccine makers rally after regulator decision",
      "article_time": "2024-03-15T13:45:00Z",
      "matched_keywords": ["vaccine"]
    }
  ],
  "lookback_minutes": 60,
  "keywords": ["FDA", "emergency use", "vaccine"],
  "news_sentiment": 0.82
})json";

}  // namespace tallyglass::samples
