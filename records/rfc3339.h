// rfc3339.h: the strict RFC 3339 date-and-time reader used for every instant of the records,
// and the writer of the same form.
//
// Accepted: "YYYY-MM-DD", then "T", "t" or a space, then "hh:mm:ss" with an optional fraction
// (digits beyond nanoseconds are ignored), then "Z", "z" or an offset "+hh:mm" / "-hh:mm".
// The result is the instant in UTC (and the offset it was written with). Failures name one of
// the date parser's conditions:
//
//   auto r = tallyglass::parse_rfc3339("2024-01-15T09:30:00.25-05:00");
//   if (auto* t = std::get_if<tallyglass::Rfc3339Time>(&r)) { /* t->utc is 14:30:00.25 UTC */ }
//   else { tallyglass::message(std::get<tallyglass::Rfc3339Error>(r)); }  // "premature end of input"
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tallyglass {

// Instant is a point in time in UTC with nanosecond precision (years 1677 to 2262).
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// Rfc3339Time is a parsed date and time: the instant in UTC and the offset it was given with.
struct Rfc3339Time {
  Instant utc{};
  std::chrono::minutes offset{0};
};

// Rfc3339Error says why a text is not a date and time.
enum class Rfc3339Error : std::uint8_t {
  OutOfRange,  // "input is out of range": a field or the instant outside its range
  Impossible,  // "no possible date and time matching input"
  NotEnough,   // "input is not enough for unique date and time"
  Invalid,     // "input contains invalid characters"
  TooShort,    // "premature end of input"
  TooLong,     // "trailing input"
};

// message is the text of an Rfc3339Error.
std::string_view message(Rfc3339Error error) noexcept;

// parse_rfc3339 reads `text` as a whole.
std::variant<Rfc3339Time, Rfc3339Error> parse_rfc3339(std::string_view text) noexcept;

// format_rfc3339 writes an instant in UTC as "2024-01-15T14:30:00+00:00", with 3, 6 or 9
// fraction digits when the instant has a fraction of a second.
std::string format_rfc3339(Instant instant);

}  // namespace tallyglass
