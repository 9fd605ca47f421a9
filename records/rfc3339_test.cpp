/*
 * Checks how RFC 3339 text is parsed and how the resulting instant is printed back. The first test
 * runs a table of texts through describe, which folds a parsed time or an error into one string,
 * so good and bad inputs share one column of expected outcomes. The second test looks at the raw
 * nanosecond count behind the text.
 */
#include "records/rfc3339.h"

#include <gtest/gtest.h>

#include <string>

namespace tallyglass {
namespace {

using namespace std::chrono;

// describe renders a parse as "<UTC text> <offset minutes>" or the error's message.
std::string describe(std::string_view text) {
  auto r = parse_rfc3339(text);
  // The parse yields a variant; get_if returns null when it does not hold an error, and only then
  // is the time taken below.
  if (auto* e = std::get_if<Rfc3339Error>(&r)) return std::string(message(*e));
  const auto& t = std::get<Rfc3339Time>(r);
  // The formatted instant is in UTC, so the offset read from the text is appended to keep it
  // visible: 09:30 at -05:00 gives 14:30 and -300.
  return format_rfc3339(t.utc) + " " + std::to_string(t.offset.count());
}

TEST(Rfc3339, ReadsAndConvertsToUtc) {
  struct Case {
    std::string_view text;
    std::string_view outcome;
  };
  // The offset is subtracted to reach UTC: 01:00 on the 16th at +10:30, 630 minutes, is 14:30 on
  // the 15th. Signed 64-bit nanoseconds begin about 43.145 s past 00:12 on 1677-09-21, so 43.5
  // fits and 43.1 does not.
  const Case cases[] = {
      {"2024-01-15T14:30:00Z", "2024-01-15T14:30:00+00:00 0"},
      {"2024-01-15t14:30:00z", "2024-01-15T14:30:00+00:00 0"},
      {"2024-01-15 14:30:00Z", "2024-01-15T14:30:00+00:00 0"},
      {"2024-01-15T09:30:00-05:00", "2024-01-15T14:30:00+00:00 -300"},
      {"2024-01-16T01:00:00+10:30", "2024-01-15T14:30:00+00:00 630"},
      {"2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00+00:00 60"},
      {"2024-01-15T14:30:00.5Z", "2024-01-15T14:30:00.500+00:00 0"},
      {"2024-01-15T14:30:00.000001Z", "2024-01-15T14:30:00.000001+00:00 0"},
      {"2024-01-15T14:30:00.123456789Z", "2024-01-15T14:30:00.123456789+00:00 0"},
      // Digits beyond nanoseconds are ignored.
      {"2024-01-15T14:30:00.1234567891Z", "2024-01-15T14:30:00.123456789+00:00 0"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00+00:00 0"},
      // A leap second is held as the first instant of the next minute.
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00+00:00 0"},
      {"2262-04-11T23:47:16Z", "2262-04-11T23:47:16+00:00 0"},
      {"1677-09-21T00:12:44Z", "1677-09-21T00:12:44+00:00 0"},
      {"1677-09-21T00:12:43.5Z", "1677-09-21T00:12:43.500+00:00 0"},
      {"1677-09-21T00:12:43.1Z", "input is out of range"},
      // Faults, each with the date parser's message.
      {"", "premature end of input"},
      {"2024-01-15", "premature end of input"},
      {"2024-01-15T14:30", "premature end of input"},
      {"2024-01-15T14:30:00", "premature end of input"},
      {"2024-01-15T14:30:00+05", "premature end of input"},
      {"2024-01-15T14:30:00.", "premature end of input"},
      {"2024-01-15X14:30:00Z", "input contains invalid characters"},
      {"2024/01/15T14:30:00Z", "input contains invalid characters"},
      {"2024-1-15T14:30:00Z", "input contains invalid characters"},
      {"2024-01-15T14:30:00.Z", "input contains invalid characters"},
      {"2024-01-15T14:30:00+0500", "input contains invalid characters"},
      {"2024-01-15T14:30:00 UTC", "input contains invalid characters"},
      {" 2024-01-15T14:30:00Z", "input contains invalid characters"},
      {"2024-01-15T14:30:00Zjunk", "trailing input"},
      {"2024-01-15T14:30:00Z ", "trailing input"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-00-01T00:00:00Z", "input is out of range"},
      {"2024-01-32T00:00:00Z", "input is out of range"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-04-31T00:00:00Z", "input is out of range"},
      {"2024-01-15T24:00:00Z", "input is out of range"},
      {"2024-01-15T23:60:00Z", "input is out of range"},
      {"2024-01-15T23:59:61Z", "input is out of range"},
      {"2024-01-15T14:30:00+24:00", "input is out of range"},
      {"2024-01-15T14:30:00+05:60", "input is out of range"},
      // A field out of range is reported before a later fault of the text.
      {"2024-13-01Tjunk", "input is out of range"},
      // Outside the span of 64-bit nanoseconds.
      {"0001-01-01T00:00:00Z", "input is out of range"},
      {"9999-12-31T23:59:59Z", "input is out of range"},
  };
  for (const Case& c : cases) {
    // Names the input text in a failure, since the loop shares one expectation line.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe(c.text), c.outcome);
  }
}

TEST(Rfc3339, InstantIsExactInNanoseconds) {
  auto r = parse_rfc3339("1970-01-01T00:00:01.000000001+00:00");
  // Stops the test here on an error, because std::get on the wrong alternative throws.
  ASSERT_TRUE(std::holds_alternative<Rfc3339Time>(r));
  EXPECT_EQ(std::get<Rfc3339Time>(r).utc.time_since_epoch(), nanoseconds{1'000'000'001});
  r = parse_rfc3339("1969-12-31T23:59:59.5Z");
  ASSERT_TRUE(std::holds_alternative<Rfc3339Time>(r));
  // Half a second before the epoch is a negative count: -1 s plus 500 ms is -500,000,000 ns.
  EXPECT_EQ(std::get<Rfc3339Time>(r).utc.time_since_epoch(), nanoseconds{-500'000'000});
  // Seconds before the epoch have to be rounded down, not toward zero, for this to print
  // 23:59:59.500.
  EXPECT_EQ(format_rfc3339(std::get<Rfc3339Time>(r).utc), "1969-12-31T23:59:59.500+00:00");
}

}  // namespace
}  // namespace tallyglass
