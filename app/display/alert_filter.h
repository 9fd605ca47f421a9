// AlertFilter: the symbol and kind filter of the alert box ([filter] symbols and kinds, --symbols
// and --kinds). It stands beside the tier filter: a row it does not admit is dropped before it is
// stored, so it rings no bell and costs no redraw. An empty list admits everything, so the
// default filter admits every row.
//
//   tallyglass::AlertFilter filter{FilterConfig{.symbols = {"AAPL"}, .kinds = {AlertType::Squeeze}}};
//   filter.admits(row);   // row.symbol "aapl" or "AAPL", row.alert_type squeeze
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "records/enumerations.h"

namespace tallyglass {

class AlertFilter {
 public:
  AlertFilter() = default;
  // Builds the filter from the [filter] table, whose symbols are in upper case (filter_symbol).
  explicit AlertFilter(const FilterConfig& config);

  // admits is true when the symbol is one of the filter's (ASCII letters in any case) and the
  // kind one of its kinds; an empty list admits every symbol or kind. A listed symbol longer
  // than a row keeps (rows/kept_text.h) is compared by the prefix a row keeps of it.
  [[nodiscard]] bool admits(std::string_view symbol, AlertType kind) const {
    if ((kinds_ & (1u << static_cast<unsigned>(kind))) == 0) return false;
    return symbols_.empty() || has_symbol(symbol);
  }

 private:
  [[nodiscard]] bool has_symbol(std::string_view symbol) const;

  std::vector<std::string> symbols_;  // sorted, upper case
  std::uint32_t kinds_ = ~std::uint32_t{0};
};

}  // namespace tallyglass
