// news.h: the news summary of one symbol (`NewsContext`) and its articles
// (`NewsContextArticle`), read from JSON objects or from arrays of all their fields.
//
//   auto news = tallyglass::NewsContext::from_json_bytes(bytes);
//   if (!news) log(news.error().what());   // "missing field `lookback_minutes` at line 1 column 120"
//
// In place, from a value of a larger document:
//
//   tallyglass::NewsContext news;
//   if (auto r = tallyglass::read_json(value, news); !r) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json.h"

namespace tallyglass {

// NewsContextArticle is one article behind a news summary.
struct NewsContextArticle {
  std::string provider;
  std::string article_id;
  std::string headline;
  Instant article_time{};
  std::vector<std::string> matched_keywords;

  friend bool operator==(const NewsContextArticle&, const NewsContextArticle&) = default;
};

// NewsContext is the news summary the trading system attaches to one symbol.
struct NewsContext {
  std::string symbol;
  Instant timestamp{};
  bool has_breaking_news = false;
  std::vector<NewsContextArticle> articles;
  std::uint32_t lookback_minutes = 0;
  std::vector<std::string> keywords;
  std::optional<float> news_sentiment;

  // from_json_bytes reads one JSON value holding a NewsContext; only whitespace may follow it.
  static JsonResult<NewsContext> from_json_bytes(std::string_view bytes);

  friend bool operator==(const NewsContext&, const NewsContext&) = default;
};

// read_json reads a record from an object (members by name) or an array (all fields in order).
// Expectations: "struct NewsContextArticle", "struct NewsContext".
JsonStatus read_json(JsonValue value, NewsContextArticle& out);
JsonStatus read_json(JsonValue value, NewsContext& out);

}  // namespace tallyglass
