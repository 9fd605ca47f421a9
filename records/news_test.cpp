/*
 * Checks how JSON text becomes a NewsContext or a lone article, down to the exact wording and
 * position of errors. A full sample covers the values themselves, while a table of small inputs
 * covers the edge cases. For that table outcome() reduces a read to one string, "ok" or the error
 * text, so success and failure share a single comparison. Many inputs are kRequired plus a few
 * members, which ties their expected columns to the length of that constant.
 */
#include "records/news.h"

#include <gtest/gtest.h>

#include <string>

#include "records/testdata/samples.h"

namespace tallyglass {
namespace {

using namespace std::chrono;

// std::get throws std::bad_variant_access if the text does not parse, so a mistyped expected time
// fails the test instead of comparing as a default instant.
Instant utc(std::string_view text) { return std::get<Rfc3339Time>(parse_rfc3339(text)).utc; }

// `out` is written only on success; after a failure the caller's record keeps its old contents.
std::string outcome(std::string_view text, NewsContext* out = nullptr) {
  auto r = NewsContext::from_json_bytes(text);
  if (!r) return r.error().what();
  if (out) *out = *r;
  return "ok";
}

constexpr std::string_view kArticle =
    R"({"provider":"p","article_id":"1","headline":"h","article_time":"2024-01-15T09:30:00-05:00","matched_keywords":[]})";

// context builds a NewsContext object from the given members.
std::string context(std::string_view members) { return "{" + std::string(members) + "}"; }

// Lacks lookback_minutes, which is not optional, so a case must append it to succeed. The text is
// 106 characters long, 108 with braces, hence the missing-field error at column 108, the closing
// brace. An appended `-1` ends at 107 + 20 + 2 = 129. Changing this text shifts those columns.
constexpr std::string_view kRequired =
    R"("symbol":"AAPL","timestamp":"2024-01-15T14:30:00Z","has_breaking_news":true,"articles":[],"keywords":["k"])";

TEST(NewsContext, ReadsTheTypicalSummary) {
  NewsContext news;
  ASSERT_EQ(outcome(samples::kNewsContext, &news), "ok");
  EXPECT_EQ(news.symbol, "NVAX");
  EXPECT_EQ(news.timestamp, utc("2024-03-15T14:00:00Z"));
  EXPECT_TRUE(news.has_breaking_news);
  // Stops the test on a wrong count, as articles[0] and articles[1] below would be out of bounds
  // with fewer elements.
  ASSERT_EQ(news.articles.size(), 2u);
  EXPECT_EQ(news.articles[0].provider, "benzinga");
  EXPECT_EQ(news.articles[0].article_id, "bz-38211934");
  // An offset other than Z is held as the same instant in UTC.
  EXPECT_EQ(news.articles[0].article_time, utc("2024-03-15T13:58:12Z"));
  EXPECT_EQ(news.articles[0].matched_keywords, (std::vector<std::string>{"FDA", "emergency use"}));
  EXPECT_EQ(news.articles[1].headline, "Vaccine makers rally after regulator decision");
  EXPECT_EQ(news.lookback_minutes, 60u);
  EXPECT_EQ(news.keywords, (std::vector<std::string>{"FDA", "emergency use", "vaccine"}));
  // The comparison is exact: the number in the text has to become the same float as the literal
  // 0.82f, not merely a close one.
  EXPECT_EQ(news.news_sentiment, 0.82f);
}

TEST(NewsContext, EdgeCases) {
  struct Case {
    std::string name;
    std::string text;
    std::string outcome;
  };
  const std::string req(kRequired);
  // A duplicate is reported at the closing quote of the second name (column 25), before its value
  // is read; a missing field or a short array at the closing brace or bracket. The instant without
  // a zone is "premature" because its string ends where Z or an offset must follow. 4294967296 is
  // 2^32, one more than a u32 holds. An eighth array element is not a length error but trailing
  // characters, at column 48 where it stands.
  const Case cases[] = {
      {.name = "sentiment missing", .text = context(req + R"(,"lookback_minutes":0)"), .outcome = "ok"},
      {.name = "sentiment null",
       .text = context(req + R"(,"lookback_minutes":5,"news_sentiment":null)"), .outcome = "ok"},
      {.name = "unknown members skipped",
       .text = context(R"("extra":{"a":[1,2,{"b":null}]},)" + req + R"(,"lookback_minutes":5,"more":"x")"),
       .outcome = "ok"},
      {.name = "lookback missing", .text = context(req),
       .outcome = "missing field `lookback_minutes` at line 1 column 108"},
      {.name = "lookback negative", .text = context(req + R"(,"lookback_minutes":-1)"),
       .outcome = "invalid value: integer `-1`, expected u32 at line 1 column 129"},
      {.name = "lookback fraction", .text = context(req + R"(,"lookback_minutes":1.5)"),
       .outcome = "invalid type: floating point `1.5`, expected u32 at line 1 column 130"},
      {.name = "lookback too large", .text = context(req + R"(,"lookback_minutes":4294967296)"),
       .outcome = "invalid value: integer `4294967296`, expected u32 at line 1 column 137"},
      {.name = "duplicate symbol", .text = R"({"symbol":"AAPL","symbol":"MSFT"})",
       .outcome = "duplicate field `symbol` at line 1 column 25"},
      {.name = "first missing field in field order", .text = R"({"keywords":[],"has_breaking_news":false})",
       .outcome = "missing field `symbol` at line 1 column 41"},
      {.name = "bad instant", .text = R"({"symbol":"A","timestamp":"2024-01-15T14:30:00"})",
       .outcome = "premature end of input at line 1 column 47"},
      {.name = "instant of wrong type", .text = R"({"symbol":"A","timestamp":5})",
       .outcome = "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 27"},
      {.name = "bad article",
       .text = context(R"("symbol":"A","timestamp":"2024-01-15T14:30:00Z","has_breaking_news":true,"articles":[{"provider":"p"}])"),
       .outcome = "missing field `article_id` at line 1 column 102"},
      {.name = "article of wrong type",
       .text = context(R"("symbol":"A","timestamp":"2024-01-15T14:30:00Z","has_breaking_news":true,"articles":[7])"),
       .outcome = "invalid type: integer `7`, expected struct NewsContextArticle at line 1 column 87"},
      {.name = "array form",
       .text = R"(["A","2024-01-15T14:30:00Z",false,[],0,[],null])", .outcome = "ok"},
      {.name = "array form with an article as array",
       .text = R"(["A","2024-01-15T14:30:00Z",false,[["p","1","h","2024-01-15T14:30:00Z",[]]],0,[],0.5])",
       .outcome = "ok"},
      {.name = "array form too short", .text = R"(["A","2024-01-15T14:30:00Z",true])",
       .outcome = "invalid length 3, expected struct NewsContext with 7 elements at line 1 column 33"},
      {.name = "array form without the optional value",
       .text = R"(["A","2024-01-15T14:30:00Z",false,[],0,[]])",
       .outcome = "invalid length 6, expected struct NewsContext with 7 elements at line 1 column 42"},
      {.name = "article array too short",
       .text = R"(["A","2024-01-15T14:30:00Z",false,[["p","1"]],0,[],null])",
       .outcome = "invalid length 2, expected struct NewsContextArticle with 5 elements at line 1 column 44"},
      {.name = "array form too long", .text = R"(["A","2024-01-15T14:30:00Z",false,[],0,[],null,1])",
       .outcome = "trailing characters at line 1 column 48"},
      {.name = "not a record", .text = R"("AAPL")",
       .outcome = "invalid type: string \"AAPL\", expected struct NewsContext at line 1 column 6"},
      {.name = "trailing text", .text = context(req + R"(,"lookback_minutes":0)") + " \n x",
       .outcome = "trailing characters at line 2 column 2"},
      {.name = "trailing whitespace", .text = context(req + R"(,"lookback_minutes":0)") + " \n\t\r ",
       .outcome = "ok"},
  };
  for (const Case& c : cases) {
    // The trace puts the case's name and text into the failure message, and EXPECT lets the
    // remaining cases run after one fails.
    SCOPED_TRACE(c.name + ": " + c.text);
    EXPECT_EQ(outcome(c.text), c.outcome);
  }
}

TEST(NewsContext, ArticleReadsAlone) {
  const JsonDocument doc = JsonDocument::parse(kArticle);
  NewsContextArticle article;
  // read_json is overloaded, so the lambda selects the article version and carries the target; the
  // result only tells whether the read worked.
  auto r = read_document(doc, [&](JsonValue v) { return read_json(v, article); });
  ASSERT_TRUE(r) << r.error().what();
  // 09:30 at offset -05:00 is 14:30 in UTC, since the offset is subtracted.
  EXPECT_EQ(article.article_time, utc("2024-01-15T14:30:00Z"));
  EXPECT_TRUE(article.matched_keywords.empty());
}

}  // namespace
}  // namespace tallyglass
