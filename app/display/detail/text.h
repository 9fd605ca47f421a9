// Width helpers for the alert box. Widths count Unicode scalar values of UTF-8 text (not
// bytes, not terminal columns); cuts fall on character boundaries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallyglass::detail {

// char_count is the number of Unicode scalar values in UTF-8 text (bytes that do not
// continue a sequence).
inline std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// first_chars is the prefix of text holding at most n characters.
inline std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

// append_left appends text padded on the right with spaces to at least width characters.
inline void append_left(std::string& out, std::string_view text, std::size_t width) {
  out.append(text);
  const std::size_t n = char_count(text);
  if (n < width) out.append(width - n, ' ');
}

// append_right appends text padded on the left with spaces to at least width characters.
inline void append_right(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t n = char_count(text);
  if (n < width) out.append(width - n, ' ');
  out.append(text);
}

// append_cut appends text, or its first keep characters and "..." when it is longer than
// limit characters.
inline void append_cut(std::string& out, std::string_view text, std::size_t limit,
                       std::size_t keep) {
  if (char_count(text) > limit) {
    out.append(first_chars(text, keep));
    out.append("...");
  } else {
    out.append(text);
  }
}

// append_utf8 appends one Unicode scalar value in UTF-8; a value that is not a scalar value
// becomes U+FFFD.
inline void append_utf8(std::string& out, char32_t c) {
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
