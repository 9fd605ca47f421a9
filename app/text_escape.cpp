#include "app/text_escape.h"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>

namespace tallyglass {
namespace {

// decode reads one well-formed UTF-8 character at the start of text: its value and length,
// or a length of 0 when the first byte does not start one.
struct Decoded {
  char32_t value = 0;
  std::size_t length = 0;
};

Decoded decode(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char lead = p[0];
  std::size_t extra;
  char32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    value = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    value = lead & 0x07u;
  } else {
    return {};
  }
  if (text.size() <= extra) return {};
  for (std::size_t i = 1; i <= extra; ++i) {
    if ((p[i] & 0xC0) != 0x80) return {};
    value = (value << 6) | (p[i] & 0x3Fu);
  }
  if ((extra == 2 && value < 0x800) || (extra == 3 && value < 0x10000) || value > 0x10FFFF ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return {};
  }
  return {value, extra + 1};
}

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
    if (b < 0x80) {
      append_control(out, b);
      ++i;
      continue;
    }
    Decoded c = decode(text.substr(i));
    if (c.length == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{{{:02x}}}", b);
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
