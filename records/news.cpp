/*
 * Reads news records from JSON through constexpr tables that tie each member to its field name,
 * with from_json_bytes adding the parse before the read and the check for trailing text after it.
 */
#include "records/news.h"

namespace tallyglass {

namespace {

using P = JsonPresence;

constexpr std::array<JsonField<NewsContextArticle>, 5> kArticleFields{{
    json_field<&NewsContextArticle::provider>("provider"),
    json_field<&NewsContextArticle::article_id>("article_id"),
    json_field<&NewsContextArticle::headline>("headline"),
    json_field<&NewsContextArticle::article_time>("article_time"),
    json_field<&NewsContextArticle::matched_keywords>("matched_keywords"),
}};

// The order of entries is part of the format: the array form is filled by position, and the first
// absent member in this order is the one reported. Optional lets an object omit news_sentiment,
// but an array of 6 values still fails.
constexpr std::array<JsonField<NewsContext>, 7> kContextFields{{
    json_field<&NewsContext::symbol>("symbol"),
    json_field<&NewsContext::timestamp>("timestamp"),
    json_field<&NewsContext::has_breaking_news>("has_breaking_news"),
    json_field<&NewsContext::articles>("articles"),
    json_field<&NewsContext::lookback_minutes>("lookback_minutes"),
    json_field<&NewsContext::keywords>("keywords"),
    json_field<&NewsContext::news_sentiment>("news_sentiment", P::Optional),
}};

}  // namespace

JsonStatus read_json(JsonValue value, NewsContextArticle& out) {
  return read_struct_into(value, "struct NewsContextArticle", kArticleFields, out);
}

JsonStatus read_json(JsonValue value, NewsContext& out) {
  return read_struct_into(value, "struct NewsContext", kContextFields, out);
}

JsonResult<NewsContext> NewsContext::from_json_bytes(std::string_view bytes) {
  const JsonDocument doc = JsonDocument::parse(bytes);
  auto root = doc.root();
  if (!root) return std::move(root).error();
  JsonResult<NewsContext> out{NewsContext{}};
  if (auto r = read_json(*root, *out); !r) return std::move(r).error();
  // Runs last, so a fault inside the record is reported ahead of text after it.
  if (auto r = doc.finish(); !r) return std::move(r).error();
  return out;
}

}  // namespace tallyglass
