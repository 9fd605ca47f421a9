/*
 * Pins the exact texts of the three formatters at the edges of their steps, at rounding ties and
 * for negative input. Each test walks a table of inputs and expected texts, and the integer
 * formatters share one case type.
 */
#include "rows/value_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tallyglass {
namespace {

struct IntCase {
  std::int64_t value;
  std::string expected;
};

TEST(FormatFloat, StepsAndRounding) {
  // The values sit on both sides of each step. 3500 is a tie that goes up, 3.5 to the even 4,
  // where 2500 goes down to 2. The smallest int64 fails each comparison like other negative
  // values, so it is printed in full without being negated.
  const IntCase cases[] = {
      {.value = 0, .expected = "0"},
      {.value = 999, .expected = "999"},
      {.value = 1000, .expected = "1K"},
      {.value = 1500, .expected = "2K"},  // tie, rounds to the even 2
      {.value = 2500, .expected = "2K"},  // tie, rounds to the even 2
      {.value = 3500, .expected = "4K"},
      {.value = 999'999, .expected = "1000K"},
      {.value = 1'000'000, .expected = "1.0M"},
      {.value = 12'300'000, .expected = "12.3M"},
      {.value = 1'250'000, .expected = "1.2M"},  // 1.25 is exact in binary: tie to even
      {.value = 999'999'999, .expected = "1000.0M"},
      {.value = 1'000'000'000, .expected = "1.0B"},
      {.value = 5'000'000'000, .expected = "5.0B"},
      {.value = -5000, .expected = "-5000"},
      {.value = -5'000'000'000, .expected = "-5000000000"},
      {.value = std::numeric_limits<std::int64_t>::max(), .expected = "9223372036.9B"},
      {.value = std::numeric_limits<std::int64_t>::min(), .expected = "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    // Adds the input value to a failure message, which would otherwise not tell which row of the
    // table failed.
    SCOPED_TRACE(c.value);
    EXPECT_EQ(format_float(c.value), c.expected);
  }
}

TEST(FormatVolume, HasNoBillionsStep) {
  // 5'000'000'000 divided by 1e6 is 5000.0 and keeps the "M". -2'000'000 is not above 999, so it
  // gets no suffix however large its magnitude.
  const IntCase cases[] = {
      {.value = 999, .expected = "999"},
      {.value = 1000, .expected = "1K"},
      {.value = 2500, .expected = "2K"},
      {.value = 999'999, .expected = "1000K"},
      {.value = 1'000'000, .expected = "1.0M"},
      {.value = 1'050'000, .expected = "1.1M"},  // 1.05 lies just above the tie in binary
      {.value = 5'000'000'000, .expected = "5000.0M"},
      {.value = -12, .expected = "-12"},
      {.value = -2'000'000, .expected = "-2000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(format_volume(c.value), c.expected);
  }
}

TEST(FormatMarketCap, StepsAndRounding) {
  // The inputs are doubles here, so IntCase does not fit. 1.25e9 scales to exactly 1.25, a tie
  // that goes to the even digit and gives 1.2, and -2e6 lies below each lower bound and prints as
  // a plain amount.
  const struct {
    double value;
    std::string expected;
  } cases[] = {
      {.value = 0.0, .expected = "$0"},
      {.value = 999.4, .expected = "$999"},
      {.value = 999.5, .expected = "$1000"},  // below the thousands step, rounds up to even
      {.value = 1000.0, .expected = "$1K"},
      {.value = 2500.0, .expected = "$2K"},
      {.value = 999'999.0, .expected = "$1000K"},
      {.value = 1e6, .expected = "$1M"},
      {.value = 1.5e6, .expected = "$2M"},
      {.value = 2.5e6, .expected = "$2M"},
      {.value = 999'999'999.0, .expected = "$1000M"},
      {.value = 1e9, .expected = "$1.0B"},
      {.value = 2.5e9, .expected = "$2.5B"},
      {.value = 1.25e9, .expected = "$1.2B"},
      {.value = -5.0, .expected = "$-5"},
      {.value = -2e6, .expected = "$-2000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(format_market_cap(c.value), c.expected);
  }
}

}  // namespace
}  // namespace tallyglass
