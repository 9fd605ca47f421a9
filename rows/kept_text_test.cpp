/*
 * Checks keep_prefix on a table of small bounds, then both struct overloads of keep_bounded on
 * oversized input. The second test mixes fields that must be cut with short or unset ones that
 * must come through unchanged.
 */
#include "rows/kept_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tallyglass {
namespace {

TEST(KeptText, PrefixOfCharactersOnACharacterBoundary) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t chars;
    std::string kept;
  };
  // The literals with hex escapes are split in two where a letter such as "a" follows, since the
  // escape would otherwise take it in as another hex digit.
  const Case cases[] = {
      {"short text unchanged", "Technology", 4, "Tech"},
      {"exactly the bound", "abcd", 4, "abcd"},
      {"shorter than the bound", "ab", 4, "ab"},
      {"two-byte characters", "ééééé", 3, "ééé"},
      {"four-byte characters", "😀😀😀", 2, "😀😀"},
      {"mixed widths", "a日b😀c", 4, "a日b😀"},
      {"bytes that are not UTF-8 count one each", "\xff\xfe\x80\x80x", 3, "\xff\xfe\x80"},
      {"a cut sequence is bytes on their own", "\xe6\x97" "abc", 3, "\xe6\x97" "a"},
      {"zero", "abc", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    keep_prefix(text, c.chars);
    EXPECT_EQ(text, c.kept);
  }
}

TEST(KeptText, RowsAndNewsKeepBoundedTextsAndLists) {
  const std::string huge(10'000'000, 'r');
  AlertRow row;
  row.symbol = huge;
  row.details = huge;
  row.company_name = huge;
  row.news_headline = std::string(300, 'h');
  // Both list bounds apply here: 1000 items become 16, and each item goes from 1000 characters to
  // 256.
  row.reasoning.assign(1000, huge.substr(0, 1000));
  row.breaking_news_keywords = {"merger", "fda"};
  keep_bounded(row);
  EXPECT_EQ(row.symbol, std::string(kKeptTextChars, 'r'));
  EXPECT_EQ(row.details.size(), kKeptTextChars);
  EXPECT_EQ(row.company_name->size(), kKeptTextChars);
  EXPECT_EQ(row.news_headline->size(), kKeptTextChars);
  ASSERT_EQ(row.reasoning.size(), kKeptListItems);
  for (const auto& reason : row.reasoning) EXPECT_EQ(reason.size(), kKeptTextChars);
  EXPECT_EQ(row.breaking_news_keywords, (std::vector<std::string>{"merger", "fda"}));
  // Cutting must not give a value to an optional that had none.
  EXPECT_FALSE(row.country.has_value());

  NewsContext news;
  news.symbol = "AAPL";
  news.keywords.assign(100, "k");
  news.articles.resize(50);
  news.articles[0].headline = huge;
  keep_bounded(news);
  EXPECT_EQ(news.symbol, "AAPL");
  EXPECT_EQ(news.keywords.size(), kKeptListItems);
  // ASSERT rather than EXPECT, so that a wrong size ends the test before articles[0] is read.
  ASSERT_EQ(news.articles.size(), kKeptListItems);
  EXPECT_EQ(news.articles[0].headline.size(), kKeptTextChars);
}

}  // namespace
}  // namespace tallyglass
