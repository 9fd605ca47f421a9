/*
 * Each formatter tests its steps from the largest down, and the first match sets divisor and
 * suffix. The step is chosen before rounding, so 999'999 stays in thousands and gives "1000K".
 */
#include "rows/value_format.h"

#include <fmt/format.h>

namespace tallyglass {

std::string format_float(std::int64_t value) {
  // A double is exact only up to 2^53, so the plain step prints value itself.
  const auto n = static_cast<double>(value);
  if (value > 999'999'999) return fmt::format("{:.1f}B", n / 1e9);
  if (value > 999'999) return fmt::format("{:.1f}M", n / 1e6);
  if (value > 999) return fmt::format("{:.0f}K", n / 1e3);
  return fmt::format("{}", value);
}

std::string format_market_cap(double value) {
  if (value >= 1e9) return fmt::format("${:.1f}B", value / 1e9);
  if (value >= 1e6) return fmt::format("${:.0f}M", value / 1e6);
  if (value >= 1e3) return fmt::format("${:.0f}K", value / 1e3);
  return fmt::format("${:.0f}", value);
}

std::string format_volume(std::int64_t value) {
  const auto n = static_cast<double>(value);
  if (value > 999'999) return fmt::format("{:.1f}M", n / 1e6);
  if (value > 999) return fmt::format("{:.0f}K", n / 1e3);
  return fmt::format("{}", value);
}

}  // namespace tallyglass
