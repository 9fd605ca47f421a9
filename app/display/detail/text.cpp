/*
 * Measures and cuts text by terminal columns instead of bytes. column_width and first_columns work
 * on plain text, while fitting_prefix also steps over escape sequences in a finished line; all
 * three walk whole characters through next_char and char_width, with shortcuts for ASCII.
 */
#include "app/display/detail/text.h"

#include <utf8proc.h>

#include "base/utf8.h"

namespace tallyglass::detail {
namespace {

// next_char decodes the character at the start of text into c and returns its length in
// bytes; a malformed byte (never in safe text) counts as one character, U+FFFD, of one column.
std::size_t next_char(std::string_view text, char32_t& c) {
  const Utf8Char decoded = decode_utf8(text);
  if (decoded.length == 0) {
    c = U'\uFFFD';
    return 1;
  }
  c = decoded.value;
  return decoded.length;
}

}  // namespace

std::size_t char_width(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return 1;
  if (c >= 0x2500 && c <= 0x257F) return 1;  // box drawing, the border of every line
  const int width = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return width > 0 ? static_cast<std::size_t>(width) : 0;
}

std::size_t column_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // One column for each ASCII byte holds only because the text has no control characters.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++width;
      ++i;
      continue;
    }
    char32_t c = 0;
    i += next_char(text.substr(i), c);
    width += char_width(c);
  }
  return width;
}

std::string_view first_columns(std::string_view text, std::size_t n) {
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    const std::size_t length = static_cast<unsigned char>(text[i]) < 0x80
                                   ? (c = static_cast<unsigned char>(text[i]), 1)
                                   : next_char(text.substr(i), c);
    const std::size_t w = char_width(c);
    // A mark of no width still passes when width equals n. A wide character with one column left
    // does not, so the result may be a column short.
    if (width + w > n) break;
    width += w;
    i += length;
  }
  return text.substr(0, i);
}

std::size_t fitting_prefix(std::string_view line, std::size_t n) {
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    const auto b = static_cast<unsigned char>(line[i]);
    if (b >= 0x20 && b < 0x7F) {  // most of a line
      // Returning only at the next visible character keeps escapes that follow the last column:
      // for n = 2, "ab", ESC "[0m" and "c" give 6 bytes, colour reset included.
      if (width == n) return i;
      ++width;
      ++i;
      continue;
    }
    if (b == 0x1b) {
      std::size_t j = i + 1;
      if (j < line.size() && line[j] == '[') {
        ++j;
        while (j < line.size() && (static_cast<unsigned char>(line[j]) < 0x40 ||
                                   static_cast<unsigned char>(line[j]) > 0x7E)) {
          ++j;
        }
      }
      // A sequence cut off by the end of the line takes all that remains.
      i = j < line.size() ? j + 1 : line.size();
      continue;
    }
    if (b == '\r' || b == '\n') {
      ++i;
      continue;
    }
    char32_t c = b;
    const std::size_t length = b < 0x80 ? 1 : next_char(line.substr(i), c);
    const std::size_t w = char_width(c);
    if (width + w > n) return i;
    width += w;
    i += length;
  }
  return line.size();
}

}  // namespace tallyglass::detail
