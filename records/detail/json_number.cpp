#include "records/detail/json_number.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace tallyglass::detail {

ParsedInteger classify_integer(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return {ParsedInteger::Float, 0};
  }
  if (!negative) return {ParsedInteger::Unsigned, magnitude};
  if (magnitude == 0 || magnitude > (std::uint64_t{1} << 63)) return {ParsedInteger::Float, 0};
  return {ParsedInteger::Signed, magnitude};
}

// number_value is the double nearest to a JSON number's text. Most numbers have few digits: a
// mantissa below 2^53 and a power of ten up to 22 are both exact doubles, so one multiplication
// or division rounds correctly; other texts go to the general conversion.
double number_value(std::string_view text) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  std::size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  std::uint64_t mantissa = 0;
  int digits = 0;
  int exponent = 0;
  bool fast = true;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    mantissa = mantissa * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (mantissa != 0 && ++digits > 15) fast = false;
  }
  if (fast && i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(text[i] - '0');
      --exponent;
      if (mantissa != 0 && ++digits > 15) fast = false;
    }
  }
  if (fast && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool exponent_negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    int written = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && written < 1000; ++i) {
      written = written * 10 + (text[i] - '0');
    }
    exponent += exponent_negative ? -written : written;
  }
  if (fast && i == text.size() && exponent >= -22 && exponent <= 22) {
    const double m = static_cast<double>(mantissa);
    const double v = exponent >= 0 ? m * kPow10[exponent] : m / kPow10[-exponent];
    return negative ? -v : v;
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Underflow becomes zero of the right sign; overflow cannot get here (rejected at parse).
    const std::string copy(text);
    value = std::strtod(copy.c_str(), nullptr);
  }
  (void)ptr;
  return value;
}

// shortest_float_text writes a double in its shortest round-trip digits: "1000.0", "0.5", "1e-7",
// "1.5e300"; a float always shows a decimal point or an exponent.
std::string shortest_float_text(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char sci[64];
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  (void)ec;
  std::string_view s(sci, static_cast<std::size_t>(end - sci));
  std::string out;
  if (s[0] == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = s.substr(e + 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  const int k = point - length;    // value = digits * 10^k
  if (k >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (length == 1) {
    out += fmt::format("{}e{}", digits, point - 1);
  } else {
    out += fmt::format("{}.{}e{}", digits[0], std::string_view(digits).substr(1), point - 1);
  }
  return out;
}

}  // namespace tallyglass::detail
