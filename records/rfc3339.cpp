#include "records/rfc3339.h"

#include <fmt/format.h>

#include <limits>

namespace tallyglass {

std::string_view message(Rfc3339Error error) noexcept {
  switch (error) {
    case Rfc3339Error::OutOfRange: return "input is out of range";
    case Rfc3339Error::Impossible: return "no possible date and time matching input";
    case Rfc3339Error::NotEnough: return "input is not enough for unique date and time";
    case Rfc3339Error::Invalid: return "input contains invalid characters";
    case Rfc3339Error::TooShort: return "premature end of input";
    case Rfc3339Error::TooLong: return "trailing input";
  }
  return "input contains invalid characters";
}

namespace {

// Scanner walks the text; a step that fails notes the first fault met and returns false.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  Rfc3339Error error() const { return error_; }

  // field reads exactly `count` decimal digits, then checks the value against [min, max] at
  // once, so that a field out of range is reported before a later fault of the text.
  bool field(int count, int min, int max, int& out) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end()) return fail(Rfc3339Error::TooShort);
      const char c = peek();
      if (c < '0' || c > '9') return fail(Rfc3339Error::Invalid);
      value = value * 10 + (c - '0');
      ++pos_;
    }
    out = value;
    if (value < min || value > max) return fail(Rfc3339Error::OutOfRange);
    return true;
  }

  // literal consumes one of the characters of `accepted` and gives it in `got`.
  bool literal(std::string_view accepted, char& got) {
    if (at_end()) return fail(Rfc3339Error::TooShort);
    got = peek();
    for (char a : accepted) {
      if (a == got) {
        ++pos_;
        return true;
      }
    }
    return fail(Rfc3339Error::Invalid);
  }
  bool literal(std::string_view accepted) {
    char got;
    return literal(accepted, got);
  }

  // fraction reads the digits after a decimal point: at least one; those beyond nanoseconds
  // are ignored.
  bool fraction(std::int64_t& nanos) {
    int digits = 0;
    nanos = 0;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      if (digits < 9) nanos = nanos * 10 + (peek() - '0');
      ++digits;
      ++pos_;
    }
    if (digits == 0) return fail(at_end() ? Rfc3339Error::TooShort : Rfc3339Error::Invalid);
    for (int i = digits; i < 9; ++i) nanos *= 10;
    return true;
  }

 private:
  bool fail(Rfc3339Error error) {
    error_ = error;
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  Rfc3339Error error_ = Rfc3339Error::Invalid;
};

}  // namespace

std::variant<Rfc3339Time, Rfc3339Error> parse_rfc3339(std::string_view text) noexcept {
  Scanner s(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  char zone = 'Z';
  int offset_minutes = 0;
  // A second of 60 is a leap second; it is held as the first instant of the next minute.
  const bool read = s.field(4, 0, 9999, year) && s.literal("-") && s.field(2, 1, 12, month) &&
                    s.literal("-") && s.field(2, 1, 31, day) && s.literal("Tt ") &&
                    s.field(2, 0, 23, hour) && s.literal(":") && s.field(2, 0, 59, minute) &&
                    s.literal(":") && s.field(2, 0, 60, second) &&
                    (s.at_end() || s.peek() != '.' || (s.literal(".") && s.fraction(nanos))) &&
                    s.literal("Zz+-", zone);
  if (!read) return s.error();
  if (zone == '+' || zone == '-') {
    int oh = 0, om = 0;
    if (!(s.field(2, 0, 23, oh) && s.literal(":") && s.field(2, 0, 59, om))) return s.error();
    offset_minutes = (oh * 60 + om) * (zone == '-' ? -1 : 1);
  }
  if (!s.at_end()) return Rfc3339Error::TooLong;

  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                            std::chrono::day{unsigned(day)}};
  if (!date.ok()) return Rfc3339Error::OutOfRange;
  const std::int64_t seconds = std::int64_t{sys_days{date}.time_since_epoch().count()} * 86400 +
                               hour * 3600 + minute * 60 + second -
                               std::int64_t{offset_minutes} * 60;
  // The instant must fit in 64-bit nanoseconds.
  // Before 1970 with a fraction, the second after is taken so the product cannot overflow
  // while the sum still fits.
  const bool borrow = seconds < 0 && nanos > 0;
  std::int64_t total = 0;
  if (__builtin_mul_overflow(borrow ? seconds + 1 : seconds, std::int64_t{1'000'000'000},
                             &total) ||
      __builtin_add_overflow(total, borrow ? nanos - 1'000'000'000 : nanos, &total)) {
    return Rfc3339Error::OutOfRange;
  }
  return Rfc3339Time{Instant{nanoseconds{total}}, minutes{offset_minutes}};
}

std::string format_rfc3339(Instant instant) {
  using namespace std::chrono;
  // Whole seconds first, computed on the count: the second and the day of the earliest instants
  // start before the earliest nanosecond count.
  const std::int64_t count = instant.time_since_epoch().count();
  std::int64_t whole_seconds = count / 1'000'000'000;
  std::int64_t nanos = count % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    whole_seconds -= 1;
  }
  const sys_seconds whole{seconds{whole_seconds}};
  const auto day = floor<days>(whole);
  const year_month_day date{day};
  const auto secs = (whole - day).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(date.year()),
                                unsigned(date.month()), unsigned(date.day()), secs / 3600,
                                secs / 60 % 60, secs % 60);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

}  // namespace tallyglass
