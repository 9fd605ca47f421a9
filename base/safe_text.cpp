#include "base/safe_text.h"

#include <cstddef>
#include <utility>

namespace tallyglass {
namespace {

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// decode reads one well-formed UTF-8 sequence at the start of text into c and returns its
// length, or 0 when the first byte does not start one (overlong forms, surrogates and values
// beyond U+10FFFF are malformed).
std::size_t decode(std::string_view text, char32_t& c) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (n < 2 || !continuation(p[1])) return 0;
    c = (char32_t{b0} & 0x1F) << 6 | (p[1] & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 3 || !continuation(p[1]) || !continuation(p[2])) return 0;
    if (b0 == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (b0 == 0xED && p[1] > 0x9F) return 0;  // surrogate
    c = (char32_t{b0} & 0x0F) << 12 | char32_t{p[1] & 0x3Fu} << 6 | (p[2] & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3])) return 0;
    if (b0 == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && p[1] > 0x8F) return 0;  // beyond U+10FFFF
    c = (char32_t{b0} & 0x07) << 18 | char32_t{p[1] & 0x3Fu} << 12 |
        char32_t{p[2] & 0x3Fu} << 6 | (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

// first_unsafe is the offset of the first unsafe character or malformed byte, or the size of
// text when there is none. Printable ASCII, the common case, is passed over byte by byte.
std::size_t first_unsafe(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      ++i;
      continue;
    }
    char32_t c = 0;
    const std::size_t length = decode(text.substr(i), c);
    if (length == 0 || is_unsafe(c)) return i;
    i += length;
  }
  return i;
}

// append_safe appends text with every unsafe character or malformed byte replaced.
void append_safe(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    const std::size_t length = decode(text.substr(i), c);
    if (length == 0 || is_unsafe(c)) {
      out.append(kReplacement);
      i += length == 0 ? 1 : length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
}

}  // namespace

bool is_safe(std::string_view text) { return first_unsafe(text) == text.size(); }

void make_safe(std::string& text) {
  const std::size_t at = first_unsafe(text);
  if (at == text.size()) return;
  std::string safe;
  safe.reserve(text.size() + 8);
  safe.append(text, 0, at);
  append_safe(safe, std::string_view{text}.substr(at));
  text = std::move(safe);
}

std::string safe_copy(std::string_view text) {
  std::string copy{text};
  make_safe(copy);
  return copy;
}

}  // namespace tallyglass
