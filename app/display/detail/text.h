// Width helpers for the alert box. Widths are terminal columns of UTF-8 text, as a terminal
// draws it: most characters take one column, East Asian wide characters and emoji two,
// combining marks none. Text handed to these helpers is safe text (see safe_text.h): it holds
// no control characters and is well-formed UTF-8. Cuts fall on character boundaries and keep
// the combining marks of the last character kept. The append helpers write into any buffer
// with push_back and append(begin, end) (std::string, fmt::memory_buffer).
#pragma once

#include <cstddef>
#include <string_view>

#include "rows/kept_text.h"

namespace tallyglass::detail {

// The alert box draws no more of a row than the row keeps (rows/kept_text.h), so a row cut to
// its kept prefixes draws the same bytes as the whole row. The widest field the box cuts is the
// company text (company name cut at 30, sector and industry at 35, the data source: 85
// characters in all), then the news headline (82). The news column joins the keywords with ","
// and cuts them when they take more than 12 bytes: with more than 13 items kept, the kept
// keywords are cut wherever the whole list is. The other drawn fields (symbol, volume, country,
// float, tier) are drawn whole, and a value longer than the whole box already breaks it.
inline constexpr std::size_t kWidestCutText = 85;
inline constexpr std::size_t kNewsColumnBytes = 12;
static_assert(kWidestCutText <= kKeptTextChars, "a row must keep every character the box draws");
static_assert(kKeptListItems > kNewsColumnBytes + 1,
              "a row must keep enough keywords to fill the news column");

// char_width is the number of terminal columns of one character: 0, 1 or 2.
std::size_t char_width(char32_t c);

// column_width is the number of terminal columns of text.
std::size_t column_width(std::string_view text);

// first_columns is the longest prefix of text that takes at most n columns, followed by the
// characters of no width that come right after it.
std::string_view first_columns(std::string_view text, std::size_t n);

// fitting_prefix is the number of bytes at the start of a terminal line that take at most n
// columns: escape sequences (ESC "[" parameters and a final byte) and carriage returns and line
// feeds take none and are never split; the first character that does not fit ends the prefix.
// The whole line's size when it fits.
std::size_t fitting_prefix(std::string_view line, std::size_t n);

// append_text appends bytes.
template <class Out>
void append_text(Out& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

// append_spaces appends n spaces.
template <class Out>
void append_spaces(Out& out, std::size_t n) {
  static constexpr std::string_view kSpaces =
      "                                                                ";
  while (n > 0) {
    const std::size_t k = n < kSpaces.size() ? n : kSpaces.size();
    append_text(out, kSpaces.substr(0, k));
    n -= k;
  }
}

// append_left appends text padded on the right with spaces to at least width columns.
template <class Out>
void append_left(Out& out, std::string_view text, std::size_t width) {
  append_text(out, text);
  const std::size_t n = column_width(text);
  if (n < width) append_spaces(out, width - n);
}

// append_right appends text padded on the left with spaces to at least width columns.
template <class Out>
void append_right(Out& out, std::string_view text, std::size_t width) {
  const std::size_t n = column_width(text);
  if (n < width) append_spaces(out, width - n);
  append_text(out, text);
}

// append_cut appends text, or its first keep columns and "..." when it is wider than limit
// columns.
template <class Out>
void append_cut(Out& out, std::string_view text, std::size_t limit, std::size_t keep) {
  if (column_width(text) > limit) {
    append_text(out, first_columns(text, keep));
    append_text(out, "...");
  } else {
    append_text(out, text);
  }
}

// append_utf8 appends one Unicode scalar value in UTF-8; a value that is not a scalar value
// becomes U+FFFD.
template <class Out>
void append_utf8(Out& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace tallyglass::detail
