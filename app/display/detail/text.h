// Width helpers for the alert box. Widths count Unicode scalar values of UTF-8 text (not
// bytes, not terminal columns); cuts fall on character boundaries. The append helpers write
// into any buffer with push_back and append(begin, end) (std::string, fmt::memory_buffer).
#pragma once

#include <cstddef>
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

// append_left appends text padded on the right with spaces to at least width characters.
template <class Out>
void append_left(Out& out, std::string_view text, std::size_t width) {
  append_text(out, text);
  const std::size_t n = char_count(text);
  if (n < width) append_spaces(out, width - n);
}

// append_right appends text padded on the left with spaces to at least width characters.
template <class Out>
void append_right(Out& out, std::string_view text, std::size_t width) {
  const std::size_t n = char_count(text);
  if (n < width) append_spaces(out, width - n);
  append_text(out, text);
}

// append_cut appends text, or its first keep characters and "..." when it is longer than
// limit characters.
template <class Out>
void append_cut(Out& out, std::string_view text, std::size_t limit, std::size_t keep) {
  if (char_count(text) > limit) {
    append_text(out, first_chars(text, keep));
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
