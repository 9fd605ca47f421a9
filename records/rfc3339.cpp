#include "records/rfc3339.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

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

// Scanner walks the text; each step either succeeds or names the first fault met.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  // digits reads exactly `count` decimal digits.
  std::variant<int, Rfc3339Error> digits(int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end()) return Rfc3339Error::TooShort;
      const char c = peek();
      if (c < '0' || c > '9') return Rfc3339Error::Invalid;
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }

  // literal consumes one of the characters of `accepted`.
  std::variant<char, Rfc3339Error> literal(std::string_view accepted) {
    if (at_end()) return Rfc3339Error::TooShort;
    const char c = peek();
    bool known = false;
    for (char a : accepted) known |= a == c;
    if (!known) return Rfc3339Error::Invalid;
    ++pos_;
    return c;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::variant<Rfc3339Time, Rfc3339Error> parse_rfc3339(std::string_view text) noexcept {
  Scanner s(text);
  // Each field is read, then range-checked at once, so an impossible field is reported before
  // a later fault in the text.
  auto field = [&s](int count, int min, int max, int& out) -> std::optional<Rfc3339Error> {
    auto r = s.digits(count);
    if (auto* e = std::get_if<Rfc3339Error>(&r)) return *e;
    out = std::get<int>(r);
    if (out < min || out > max) return Rfc3339Error::OutOfRange;
    return std::nullopt;
  };
  auto sep = [&s](std::string_view accepted) -> std::optional<Rfc3339Error> {
    auto r = s.literal(accepted);
    if (auto* e = std::get_if<Rfc3339Error>(&r)) return *e;
    return std::nullopt;
  };

  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (auto e = field(4, 0, 9999, year)) return *e;
  if (auto e = sep("-")) return *e;
  if (auto e = field(2, 1, 12, month)) return *e;
  if (auto e = sep("-")) return *e;
  if (auto e = field(2, 1, 31, day)) return *e;
  if (auto e = sep("Tt ")) return *e;
  if (auto e = field(2, 0, 23, hour)) return *e;
  if (auto e = sep(":")) return *e;
  if (auto e = field(2, 0, 59, minute)) return *e;
  if (auto e = sep(":")) return *e;
  // 60 is a leap second; it is held as the first instant of the next minute.
  if (auto e = field(2, 0, 60, second)) return *e;

  std::int64_t nanos = 0;
  if (!s.at_end() && s.peek() == '.') {
    (void)s.literal(".");
    int digits = 0;
    while (!s.at_end() && s.peek() >= '0' && s.peek() <= '9') {
      if (digits < 9) nanos = nanos * 10 + (s.peek() - '0');
      ++digits;
      (void)s.literal("0123456789");
    }
    if (digits == 0) return s.at_end() ? Rfc3339Error::TooShort : Rfc3339Error::Invalid;
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }

  int offset_minutes = 0;
  auto zone = s.literal("Zz+-");
  if (auto* e = std::get_if<Rfc3339Error>(&zone)) return *e;
  const char sign = std::get<char>(zone);
  if (sign == '+' || sign == '-') {
    int oh = 0, om = 0;
    if (auto e = field(2, 0, 23, oh)) return *e;
    if (auto e = sep(":")) return *e;
    if (auto e = field(2, 0, 59, om)) return *e;
    offset_minutes = (oh * 60 + om) * (sign == '-' ? -1 : 1);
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
  std::int64_t total = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return Rfc3339Error::OutOfRange;
  }
  return Rfc3339Time{Instant{nanoseconds{total}},
                     minutes{offset_minutes}};
}

std::string format_rfc3339(Instant instant) {
  using namespace std::chrono;
  const auto day = floor<days>(instant);
  const year_month_day date{day};
  const auto in_day = instant - day;
  const auto secs = duration_cast<seconds>(in_day).count();
  const auto nanos = (in_day - seconds{secs}).count();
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
