/*
 * Runs one table of inputs through escape_controls and compares each whole result, covering
 * controls, malformed bytes and neighbours that must pass unchanged.
 */
#include "app/text_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace tallyglass {
namespace {

TEST(TextEscape, EscapesEveryControlAndNothingElse) {
  struct Case {
    const char* name;
    // A std::string built with an explicit length can hold the NUL case; a C string would end at
    // the NUL.
    std::string text;
    std::string escaped;
  };
  // Some literals are split after a hex escape because a following hex digit would join it, as the
  // C of Corp would after \x07. U+00A0, U+2029 and U+206A lie just outside the escaped ranges.
  const Case cases[] = {
      {"plain ASCII", "Failed to parse: {\"a\":1} - x\\y", "Failed to parse: {\"a\":1} - x\\y"},
      {"letters beyond ASCII", "Société Générale 日本 µ ✓ 😀", "Société Générale 日本 µ ✓ 😀"},
      {"window title", "Evil\x1b]2;PWNED\x07" "Corp", "Evil\\u{1b}]2;PWNED\\u{7}Corp"},
      {"screen erase", "\x1b[2J\x1b[H", "\\u{1b}[2J\\u{1b}[H"},
      {"line ends and tabs", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"NUL, BS, DEL", std::string("a\0b\x08" "c\x7f", 6), "a\\u{0}b\\u{8}c\\u{7f}"},
      {"C1 controls", "\xc2\x80|\xc2\x9b|\xc2\x9f|\xc2\xa0", "\\u{80}|\\u{9b}|\\u{9f}|\xc2\xa0"},
      {"bidirectional controls",
       "\u202a\u202b\u202c\u202d\u202e|\u2066\u2067\u2068\u2069|\u2029\u206a",
       "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}|\\u{2066}\\u{2067}\\u{2068}\\u{2069}|\u2029\u206a"},
      {"bytes that are not UTF-8", "a\xff" "b\xc3(\xe2\x82", "a\\x{ff}b\\x{c3}(\\x{e2}\\x{82}"},
      {"an 8-bit CSI byte on its own", "\x9b" "31m", "\\x{9b}31m"},
      {"overlong and surrogate forms", "\xc0\xaf|\xed\xa0\x80", "\\x{c0}\\x{af}|\\x{ed}\\x{a0}\\x{80}"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_controls(c.text), c.escaped);
  }
}

}  // namespace
}  // namespace tallyglass
