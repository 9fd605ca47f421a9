/*
 * Works through the text in one left-to-right pass, appending printable runs whole and deciding on
 * each other byte or decoded character singly. A backslash already in the text stays single, so
 * the result is for reading, not for converting back.
 */
#include "app/text_escape.h"

#include "base/utf8.h"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>

namespace tallyglass {
namespace {

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

void append_control(std::string& out, char32_t c) {
  switch (c) {
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    default:
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  }
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of printable ASCII, the usual case, are copied in one go.
    std::size_t run = i;
    while (run < text.size()) {
      auto b = static_cast<unsigned char>(text[run]);
      if (b < 0x20 || b >= 0x7F) break;
      ++run;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;

    auto b = static_cast<unsigned char>(text[i]);
    // The run above stopped at this byte, so a value below 0x80 can only be a C0 control or DEL.
    if (b < 0x80) {
      append_control(out, b);
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8(text.substr(i));
    if (c.length == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{{{:02x}}}", b);
      // Only one byte is consumed, so \xc3( gives \x{c3} and the bracket is then read as ordinary
      // text.
      ++i;
      continue;
    }
    if (is_control(c.value)) {
      append_control(out, c.value);
    } else {
      out.append(text.data() + i, c.length);
    }
    i += c.length;
  }
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

}  // namespace tallyglass
