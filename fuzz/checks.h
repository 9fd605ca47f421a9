// checks.h: what the fuzz targets require of the program's output, besides running it under
// the sanitizers: a broken property prints what was broken (and the text, escaped) and aborts,
// which libFuzzer reports as a crash with the input that caused it.
//
//   tallyglass::fuzz::require(row.symbol.size() < 300, "symbol longer than read");
//   tallyglass::fuzz::check_shown_text(banner, "banner");   // safe text and line feeds only
//   tallyglass::fuzz::check_frame(frame, 80);                // one frame of the box
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tallyglass::fuzz {

// fail prints what broke and the text it broke in (escaped, the first 4 KiB), then aborts.
[[noreturn]] void fail(std::string_view what, std::string_view text = {});

inline void require(bool condition, std::string_view what, std::string_view text = {}) {
  if (!condition) fail(what, text);
}

// Character is one decoded code point of well-formed UTF-8.
struct Character {
  char32_t value = 0;
  std::size_t length = 0;  // 0: no well-formed sequence starts here
};

// decode_one reads the UTF-8 sequence at the start of text strictly (no overlong forms, no
// surrogates, nothing past U+10FFFF). Written here, apart from the program's own reader, so
// that a check never agrees with a fault because it shares the code.
Character decode_one(std::string_view text);

// columns_of is the width of one code point on a terminal, by utf8proc (0, 1 or 2).
std::size_t columns_of(char32_t c);

// drawable is false for what a terminal acts on rather than draws: C0 and C1 controls, DEL,
// the bidirectional embeddings, overrides and isolates.
bool drawable(char32_t c);

// check_shown_text: valid UTF-8 with only drawable characters, and line feeds where
// `line_feeds` allows them. For the banner, usage errors, error reports and log lines.
void check_shown_text(std::string_view text, std::string_view what, bool line_feeds = true);

// TerminalLine is one line of terminal output: its width in columns once the escape sequences
// are taken out, and whether it held any drawn character.
struct TerminalLine {
  std::size_t width = 0;
  bool drawn = false;
};

// check_terminal_output checks one write to the terminal: valid UTF-8; no control character
// but line feed, carriage return and bell; escape sequences only of the forms the display
// uses, SGR (CSI digits and ';' then 'm'), cursor movement (CSI digits then A, B, C, D or H)
// and erasing (CSI 0, 1 or 2 then J or K); no line wider than `columns`. Returns the lines
// (a carriage return starts the line again; its width is then the widest it got).
std::vector<TerminalLine> check_terminal_output(std::string_view bytes, std::size_t columns);

// check_frame is check_terminal_output for a frame of the box, which must also keep its
// shape: every line that draws anything is as wide as the first (the top border), or, when
// the terminal cut the top border, at least one column less than the terminal (a character of
// two columns may not fit its last column). A broken footer (the last line) is told apart from
// a broken line of the body. When a row shown holds a value wider than its column
// (values_fit false), which is written whole, a line of the body may also be wider than the
// top border (never narrower); the footer still keeps the top border's width.
void check_frame(std::string_view frame, std::size_t columns, bool values_fit = true);

}  // namespace tallyglass::fuzz
