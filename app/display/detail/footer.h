// The bottom border of the alert box: a status text centred between two runs of ─, the run on
// the right one longer when the space left is odd, no run at all when the status is wider
// than the box.
#pragma once

#include <cstddef>
#include <string_view>

#include "app/display/detail/text.h"

namespace tallyglass::detail {

inline constexpr std::size_t kBoxInnerWidth = 100;

// FooterStyle is the width between the corners and the colours of the border and the status.
struct FooterStyle {
  std::size_t inner_width = kBoxInnerWidth;
  std::string_view border = "\x1b[36m";
  std::string_view dim = "\x1b[2m";
};

// append_footer appends the footer line (without its line feed) for a status text that takes
// width columns (its escape sequences take none), with at most max_left ─ left of it; the
// run on the right takes what the left one gives up, so the line keeps its width.
template <class Out>
void append_footer(Out& out, std::string_view status, std::size_t width, std::size_t max_left,
                   const FooterStyle& style = {}) {
  const std::size_t pad = width > style.inner_width ? 0 : style.inner_width - width;
  const std::size_t left = pad / 2 < max_left ? pad / 2 : max_left;
  append_text(out, "\r\x1b[K");
  append_text(out, style.border);
  append_text(out, "└");
  for (std::size_t i = 0; i < left; ++i) append_text(out, "─");
  append_text(out, style.dim);
  append_text(out, status);
  append_text(out, style.border);
  for (std::size_t i = left; i < pad; ++i) append_text(out, "─");
  append_text(out, "┘\x1b[0m");
}

// append_footer appends the footer line (without its line feed) for a status text.
template <class Out>
void append_footer(Out& out, std::string_view status, const FooterStyle& style = {}) {
  append_footer(out, status, column_width(status), style.inner_width, style);
}

}  // namespace tallyglass::detail
