// utf8.h: the one reading of UTF-8 in the program's own text handling: safe text, the escapes
// of the log and the error report, the bounds on kept texts and the check of text that comes
// from a peer all read a character with read_utf8 (directly or through decode_utf8 and
// check_utf8), so that they agree on what a character is.
//
//   auto c = tallyglass::decode_utf8("\xC3\xA9t\xC3\xA9");   // c.value == U'é', c.length == 2
//   auto bad = tallyglass::decode_utf8("\xC0\xAF");          // bad.length == 0: overlong
//   tallyglass::check_utf8("ok\x80").error().message();     // "invalid UTF-8 byte 0x80 at index 2"
#pragma once

#include "base/error.h"

#include <cstddef>
#include <string_view>

namespace tallyglass {

// Utf8Read is what read_utf8 found at the start of a text: a character (its value and the
// length of its sequence), or a length of 0 and why there was none.
struct Utf8Read {
  char32_t value = 0;
  std::size_t length = 0;  // 0: no well-formed sequence
  // The length of sequence the first byte announces; 0 when no sequence starts with that byte
  // (a continuation byte, C0, C1, F5-FF) or the text is empty.
  std::size_t announced = 0;
  // The text ended inside the announced sequence, every byte before the end fitting it.
  bool cut_short = false;
};

// read_utf8 reads the UTF-8 sequence at the start of text, byte by byte: the lead byte gives
// the sequence's length, and each following byte must continue it (10xxxxxx), the second
// within the narrower range that rules out overlong forms (after E0, F0), surrogates
// U+D800-U+DFFF (after ED) and values beyond U+10FFFF (after F4). The first byte that fails
// decides; a text that ends before one does is cut short.
constexpr Utf8Read read_utf8(std::string_view text) noexcept {
  if (text.empty()) return {};
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1, 1};
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte
  unsigned char high = 0xBF;
  char32_t value = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    value = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    value = b0 & 0x0Fu;
    if (b0 == 0xE0) low = 0xA0;   // overlong
    if (b0 == 0xED) high = 0x9F;  // surrogate
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07u;
    if (b0 == 0xF0) low = 0x90;   // overlong
    if (b0 == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    return {};
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (k >= text.size()) return {.announced = length, .cut_short = true};
    const auto b = static_cast<unsigned char>(text[k]);
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return {.announced = length};
    value = value << 6 | (b & 0x3Fu);
  }
  return {value, length, length};
}

// Utf8Char is one character read from UTF-8: its value and the length of its sequence, or a
// length of 0 when there was no well-formed sequence to read.
struct Utf8Char {
  char32_t value = 0;
  std::size_t length = 0;
};

// decode_utf8 reads the well-formed UTF-8 sequence at the start of text (read_utf8). Length 0
// when text is empty or does not start with one: a continuation byte, a lead byte that no
// sequence has (C0, C1, F5-FF), a sequence cut short or with a byte that does not continue it,
// an overlong form, a surrogate (U+D800-U+DFFF), or a value beyond U+10FFFF.
constexpr Utf8Char decode_utf8(std::string_view text) noexcept {
  const Utf8Read read = read_utf8(text);
  return {read.value, read.length};
}

// check_utf8 succeeds when the whole text is well-formed UTF-8, and otherwise says where the
// first fault is: "invalid UTF-8 byte 0xNN at index I" (a byte no sequence starts with),
// "incomplete UTF-8 sequence at index I" (the text ends inside a sequence), or "invalid UTF-8
// sequence of N bytes at index I" (a byte that does not continue the sequence). Runs of ASCII,
// the bulk of a message, are passed over eight bytes at a time.
[[nodiscard]] Result<void> check_utf8(std::string_view text);

}  // namespace tallyglass
