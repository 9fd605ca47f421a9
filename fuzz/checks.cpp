/*
 * Decodes text one code point at a time and aborts the process at the first broken rule, so a
 * check that returns has passed. decode_one supplies a value and a byte length, drawable judges
 * the value and columns_of turns it into width. check_terminal_output combines the three with
 * sequence_length to reduce raw bytes to one width per line, and check_frame compares those widths
 * to test the shape of a box. No state is kept between calls.
 */
#include "fuzz/checks.h"

#include <utf8proc.h>

#include <cstdio>
#include <cstdlib>

namespace tallyglass::fuzz {

void fail(std::string_view what, std::string_view text) {
  std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!text.empty()) {
    // A backslash is escaped too, so a literal \x1b in the text can't be mistaken for an escaped
    // ESC byte. The cap counts input bytes, while the size printed below is that of the whole
    // text.
    std::string shown;
    for (std::size_t i = 0; i < text.size() && i < 4096; ++i) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b >= 0x20 && b < 0x7F && b != '\\') {
        shown += static_cast<char>(b);
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", b);
        shown += hex;
      }
    }
    std::fprintf(stderr, "in (%zu bytes): %s\n", text.size(), shown.c_str());
  }
  std::abort();
}

Character decode_one(std::string_view text) {
  if (text.empty()) return {};
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length = 0;
  char32_t value = 0;
  // C0 and C1 could only begin overlong forms, and F5 and above would pass U+10FFFF, so neither
  // range is accepted as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    value = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07;
  } else {
    return {};
  }
  if (text.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return {};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  // The lead byte alone can't rule out E0 80 80 (overlong), ED A0 80 (a surrogate) or F4 90 80 80
  // (0x110000); the finished value does.
  const char32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
  return {value, length};
}

std::size_t columns_of(char32_t c) {
  const int width = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return width > 0 ? static_cast<std::size_t>(width) : 0;
}

bool drawable(char32_t c) {
  return !(c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069));
}

void check_shown_text(std::string_view text, std::string_view what, bool line_feeds) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Character c = decode_one(text.substr(i));
    // This has to come before the advance below: a length of 0 would leave i in place and loop
    // forever.
    if (c.length == 0) fail(std::string(what) + ": not valid UTF-8", text);
    if (!drawable(c.value) && !(line_feeds && c.value == U'\n')) {
      fail(std::string(what) + ": a control character", text);
    }
    i += c.length;
  }
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// sequence_length is the length of the allowed escape sequence at the start of text, or 0.
std::size_t sequence_length(std::string_view text) {
  if (text.size() < 3 || text[0] != '\x1b' || text[1] != '[') return 0;
  std::size_t i = 2;
  bool semicolon = false;
  while (i < text.size() && (is_digit(text[i]) || text[i] == ';')) {
    semicolon = semicolon || text[i] == ';';
    ++i;
  }
  // The text ended before a final byte, so there is no text[i] to switch on.
  if (i == text.size()) return 0;
  const std::string_view params = text.substr(2, i - 2);
  switch (text[i]) {
    case 'm':
      return i + 1;
    case 'A':
    case 'B':
    case 'C':
    case 'D':
    case 'H':
      // Only H may take two parameters: ESC[12;5H gives 7, ESC[1;2A gives 0.
      return semicolon && text[i] != 'H' ? 0 : i + 1;
    case 'J':
    case 'K':
      return params.empty() || params == "0" || params == "1" || params == "2" ? i + 1 : 0;
    default:
      return 0;
  }
}

}  // namespace

std::vector<TerminalLine> check_terminal_output(std::string_view bytes, std::size_t columns) {
  std::vector<TerminalLine> lines(1);
  std::size_t column = 0;  // where the cursor stands on the current line
  std::size_t i = 0;
  while (i < bytes.size()) {
    const char b = bytes[i];
    if (b == '\x1b') {
      const std::size_t n = sequence_length(bytes.substr(i));
      if (n == 0) fail("terminal output: an escape sequence other than SGR, cursor or erase", bytes);
      i += n;
      continue;
    }
    if (b == '\n') {
      lines.emplace_back();
      column = 0;
      ++i;
      continue;
    }
    if (b == '\r') {
      // The width already reached stays: "abcdef" then a carriage return and "xy" is still 6
      // columns wide.
      column = 0;
      ++i;
      continue;
    }
    if (b == '\a') {
      ++i;
      continue;
    }
    const Character c = decode_one(bytes.substr(i));
    if (c.length == 0) fail("terminal output: not valid UTF-8", bytes);
    if (!drawable(c.value)) fail("terminal output: a control character", bytes);
    column += columns_of(c.value);
    lines.back().drawn = true;
    if (column > lines.back().width) lines.back().width = column;
    if (lines.back().width > columns) fail("terminal output: a line wider than the terminal", bytes);
    i += c.length;
  }
  // Output ending in a line feed leaves an empty last entry, dropped here; empty input therefore
  // returns no lines.
  if (!lines.back().drawn) lines.pop_back();
  return lines;
}

void check_frame(std::string_view frame, std::size_t columns, bool values_fit) {
  const std::vector<TerminalLine> lines = check_terminal_output(frame, columns);
  std::size_t top = 0;
  std::size_t last = 0;  // the footer: the last line that draws anything
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Found in a pass of its own, because the loop below must know the footer before it judges the
    // body lines.
    if (lines[i].drawn) last = i;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const TerminalLine& line = lines[i];
    if (!line.drawn) continue;
    if (top == 0) {
      top = line.width;
      continue;
    }
    // The terminal cut every line at its width, or the line is as wide as the top border; a
    // line of a row with a value wider than its column may reach further right (never less far),
    // but the footer may not.
    const bool fits = top < columns ? line.width == top || (!values_fit && i != last && line.width > top)
                                    : line.width + 1 >= columns;
    // With 80 columns and a top border of 60, a body line of 63 passes only when values_fit is
    // false, and a footer of 63 never does. With a top border of 80, a line of 79 or 80 passes.
    if (!fits) {
      fail(i == last ? "frame: the footer is not as wide as the top border"
                     : "frame: a line of the box is not as wide as its top border",
           frame);
    }
  }
}

}  // namespace tallyglass::fuzz
