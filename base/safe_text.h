// Text from a peer made safe for the terminal's alert box. A server chooses every text it
// sends; written as it came, a text could carry escape sequences that retitle the window, erase
// the screen, switch to the alternate screen or hide the cursor, or a carriage return or tab
// that moves the cursor over the border. (The log file escapes such characters its own way,
// as readable escapes: see the log sink's text escaping in the app layer.) Each character that a terminal may act on rather than draw is
// replaced by U+FFFD before the text is measured, cut or drawn:
//   - C0 controls U+0000-U+001F (tab, line feed and carriage return included) and DEL U+007F;
//   - C1 controls U+0080-U+009F;
//   - the bidirectional embeddings and overrides U+202A-U+202E and isolates U+2066-U+2069;
//   - every byte that does not belong to a well-formed UTF-8 sequence.
// Printable text is left exactly as it was.
//
//   std::string text = "Evil\x1b]2;PWNED\aCorp";
//   tallyglass::make_safe(text);   // "Evil\uFFFD]2;PWNED\uFFFDCorp"
#pragma once

#include <string>
#include <string_view>

namespace tallyglass {

// kReplacement is U+FFFD in UTF-8, what every unsafe character becomes.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// is_unsafe is true for a code point that safe text never holds.
constexpr bool is_unsafe(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF);
}

// safe_char is c, or U+FFFD when c is unsafe.
constexpr char32_t safe_char(char32_t c) { return is_unsafe(c) ? U'\uFFFD' : c; }

// is_safe is true when text needs no replacement.
bool is_safe(std::string_view text);

// make_safe replaces every unsafe character of text (and every byte of a malformed sequence)
// by U+FFFD, in place; safe text is left untouched and costs one scan.
void make_safe(std::string& text);

// safe_copy is a safe copy of text.
std::string safe_copy(std::string_view text);

}  // namespace tallyglass
