/*
 * Cuts the texts and lists of rows and news contexts in place. The overloads for the two structs
 * go field by field and hand each text to keep_prefix and each string list to the vector overload,
 * which itself ends in keep_prefix. Character widths come from decode_utf8, so a cut falls between
 * characters.
 */
#include "rows/kept_text.h"

#include "base/utf8.h"

namespace tallyglass {
namespace {

// char_length is the length of the character at the start of text: its UTF-8 sequence when
// well-formed, else 1 (the byte on its own).
std::size_t char_length(std::string_view text) {
  // A length of 0 marks a malformed start; returning 1 instead lets the walk in keep_prefix step
  // past the bad byte.
  const std::size_t length = decode_utf8(text).length;
  return length == 0 ? 1 : length;
}

void keep_optional(std::optional<std::string>& text) {
  if (text) keep_prefix(*text);
}

}  // namespace

void keep_prefix(std::string& text, std::size_t chars) {
  if (text.size() <= chars) return;  // at most one byte per character
  std::string_view view = text;
  std::size_t at = 0;
  // at is a byte offset: with "a日b😀c" and chars 4 it moves 1, 4, 5, 9, so 9 of the 10 bytes stay.
  for (std::size_t n = 0; n < chars && at < view.size(); ++n) at += char_length(view.substr(at));
  if (at < text.size()) {
    text.resize(at);
    // resize alone leaves the capacity as it was; this asks for the surplus memory back.
    text.shrink_to_fit();
  }
}

void keep_bounded(std::vector<std::string>& list) {
  if (list.size() > kKeptListItems) {
    list.resize(kKeptListItems);
    list.shrink_to_fit();
  }
  for (auto& item : list) keep_prefix(item);
}

void keep_bounded(AlertRow& row) {
  keep_prefix(row.symbol);
  keep_prefix(row.alert_type_display);
  keep_prefix(row.volume_display);
  keep_prefix(row.tier_display);
  keep_prefix(row.details);
  keep_optional(row.country);
  keep_optional(row.float_display);
  keep_optional(row.market_cap_display);
  keep_optional(row.company_name);
  keep_optional(row.sector);
  keep_optional(row.industry);
  keep_optional(row.data_source);
  keep_bounded(row.reasoning);
  keep_bounded(row.reversal_signals);
  keep_bounded(row.breaking_news_keywords);
  keep_optional(row.latest_news_ts);
  keep_optional(row.news_headline);
  keep_optional(row.subscription_type);
}

void keep_bounded(NewsContext& news) {
  keep_prefix(news.symbol);
  if (news.articles.size() > kKeptListItems) {
    news.articles.resize(kKeptListItems);
    news.articles.shrink_to_fit();
  }
  for (auto& article : news.articles) {
    keep_prefix(article.provider);
    keep_prefix(article.article_id);
    keep_prefix(article.headline);
    keep_bounded(article.matched_keywords);
  }
  keep_bounded(news.keywords);
}

}  // namespace tallyglass
