#include "app/display/alert_filter.h"

#include <algorithm>

#include "rows/kept_text.h"

namespace tallyglass {
namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// less_upper orders texts as their upper-case forms (ASCII letters) would be ordered.
bool less_upper(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(upper(a[i]));
    const auto y = static_cast<unsigned char>(upper(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

}  // namespace

AlertFilter::AlertFilter(const FilterConfig& config) {
  for (const std::string& symbol : config.symbols) {
    // A row keeps a bounded prefix of its symbol (kept_text.h), cut where the source hands it
    // over, before any filter sees it; a listed symbol is compared in the same kept form, so
    // that a row of a symbol longer than a row keeps is still admitted.
    std::string kept = filter_symbol(symbol).value_or(symbol);
    keep_prefix(kept);
    symbols_.push_back(std::move(kept));
  }
  std::sort(symbols_.begin(), symbols_.end(), less_upper);
  symbols_.erase(std::unique(symbols_.begin(), symbols_.end()), symbols_.end());
  if (!config.kinds.empty()) {
    kinds_ = 0;
    for (AlertType kind : config.kinds) kinds_ |= 1u << static_cast<unsigned>(kind);
  }
}

bool AlertFilter::has_symbol(std::string_view symbol) const {
  const auto at = std::lower_bound(symbols_.begin(), symbols_.end(), symbol,
                                   [](const std::string& a, std::string_view b) { return less_upper(a, b); });
  return at != symbols_.end() && !less_upper(symbol, *at);
}

}  // namespace tallyglass
