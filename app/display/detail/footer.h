// The bottom border of the alert box: a status text centred between two runs of ─, the run on
// the right one longer when the space left is odd, no run at all when the status is wider
// than the box.
#pragma once

#include <cstddef>
#include <string_view>

#include "app/display/detail/text.h"

namespace tallyglass::detail {

inline constexpr std::size_t kBoxInnerWidth = 100;

// append_footer appends the footer line (without its line feed) for a status text.
template <class Out>
void append_footer(Out& out, std::string_view status) {
  const std::size_t width = column_width(status);
  const std::size_t pad = width > kBoxInnerWidth ? 0 : kBoxInnerWidth - width;
  const std::size_t left = pad / 2;
  append_text(out, "\r\x1b[K\x1b[36m└");
  for (std::size_t i = 0; i < left; ++i) append_text(out, "─");
  append_text(out, "\x1b[2m");
  append_text(out, status);
  append_text(out, "\x1b[36m");
  for (std::size_t i = left; i < pad; ++i) append_text(out, "─");
  append_text(out, "┘\x1b[0m");
}

}  // namespace tallyglass::detail
