// utf8.h: the one reading of UTF-8 that safe text, the escapes of the log and the error report,
// and the bounds on kept texts share, so that they agree on what a character is.
//
//   auto c = tallyglass::decode_utf8("\xC3\xA9t\xC3\xA9");   // c.value == U'é', c.length == 2
//   auto bad = tallyglass::decode_utf8("\xC0\xAF");          // bad.length == 0: overlong
#pragma once

#include <cstddef>
#include <string_view>

namespace tallyglass {

// Utf8Char is one character read from UTF-8: its value and the length of its sequence, or a
// length of 0 when there was no well-formed sequence to read.
struct Utf8Char {
  char32_t value = 0;
  std::size_t length = 0;
};

// decode_utf8 reads the well-formed UTF-8 sequence at the start of text. Length 0 when text is
// empty or does not start with one: a continuation byte, a lead byte that no sequence has
// (C0, C1, F5-FF), a sequence cut short or with a byte that does not continue it, an overlong
// form, a surrogate (U+D800-U+DFFF), or a value beyond U+10FFFF.
constexpr Utf8Char decode_utf8(std::string_view text) noexcept {
  if (text.empty()) return {};
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  auto continues = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
  const unsigned char b0 = byte(0);
  const std::size_t n = text.size();
  if (b0 < 0x80) return {b0, 1};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (n < 2 || !continues(1)) return {};
    return {(char32_t{b0} & 0x1F) << 6 | (byte(1) & 0x3Fu), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 3 || !continues(1) || !continues(2)) return {};
    if (b0 == 0xE0 && byte(1) < 0xA0) return {};  // overlong
    if (b0 == 0xED && byte(1) > 0x9F) return {};  // surrogate
    return {(char32_t{b0} & 0x0F) << 12 | char32_t{byte(1) & 0x3Fu} << 6 | (byte(2) & 0x3Fu), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 4 || !continues(1) || !continues(2) || !continues(3)) return {};
    if (b0 == 0xF0 && byte(1) < 0x90) return {};  // overlong
    if (b0 == 0xF4 && byte(1) > 0x8F) return {};  // beyond U+10FFFF
    return {(char32_t{b0} & 0x07) << 18 | char32_t{byte(1) & 0x3Fu} << 12 | char32_t{byte(2) & 0x3Fu} << 6 |
                (byte(3) & 0x3Fu),
            4};
  }
  return {};
}

}  // namespace tallyglass
