#include "rows/local_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace tallyglass {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// An instant on a UTC calendar day at a time of day (the day's midnight must be in the range).
Instant at(year_month_day day, nanoseconds time) {
  return Instant{sys_days{day}.time_since_epoch() + time};
}

std::string clock_text(const LocalTime& t) {
  const auto tod = t.time_of_day();
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(tod.hours().count()),
                static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()));
  return text;
}

// The time of day in the local offset, at the ordinary times and at both ends of the range an
// Instant holds (1677-09-21T00:12:43Z to 2262-04-11T23:47:16Z), where the offset moves the
// wall-clock time beyond it.
TEST(LocalTimeTest, TimeOfDayInItsOffsetAcrossTheWholeRange) {
  struct Case {
    const char* name;
    Instant utc;
    seconds offset;
    std::string expected;
  };
  const Case cases[] = {
      {.name = "an ordinary day", .utc = at(2026y / 1 / 5, 14h + 30min + 5s), .offset = -5h, .expected = "09:30:05"},
      {.name = "into the next day", .utc = at(2026y / 1 / 5, 20h), .offset = 5h + 30min, .expected = "01:30:00"},
      {.name = "the last hour, moved past the end (Tokyo)", .utc = at(2262y / 4 / 11, 23h), .offset = 9h,
       .expected = "08:00:00"},
      {.name = "the last instant", .utc = Instant::max(), .offset = 9h, .expected = "08:47:16"},
      {.name = "the last instant in UTC", .utc = Instant::max(), .offset = 0s, .expected = "23:47:16"},
      {.name = "the first hour (00:30:00), moved before the start", .utc = Instant::min() + 17min + 17s, .offset = -5h,
       .expected = "19:30:00"},
      {.name = "the first instant", .utc = Instant::min(), .offset = -10h, .expected = "14:12:43"},
      {.name = "the first instant, moved forward", .utc = Instant::min(), .offset = 14h, .expected = "14:12:43"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clock_text(LocalTime{.utc = c.utc, .offset = c.offset}), c.expected);
  }
}

}  // namespace
}  // namespace tallyglass
