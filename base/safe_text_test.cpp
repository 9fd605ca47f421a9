#include "base/safe_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallyglass {
namespace {

// utf8 is c in UTF-8.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

// The control characters a peer could use against the terminal, each one next to printable text.
TEST(SafeText, ReplacesEveryUnsafeCharacterAndKeepsPrintableText) {
  std::vector<char32_t> unsafe;
  for (char32_t c = 0; c < 0x20; ++c) unsafe.push_back(c);
  for (char32_t c = 0x7F; c <= 0x9F; ++c) unsafe.push_back(c);
  for (char32_t c = 0x202A; c <= 0x202E; ++c) unsafe.push_back(c);
  for (char32_t c = 0x2066; c <= 0x2069; ++c) unsafe.push_back(c);
  for (const char32_t c : unsafe) {
    SCOPED_TRACE(fmt::format("U+{:04X}", static_cast<unsigned>(c)));
    std::string text = "a" + utf8(c) + "b";
    make_safe(text);
    EXPECT_EQ(text, "a\uFFFDb");
    EXPECT_EQ(safe_char(c), U'\uFFFD');
  }
  // Neighbours of the ranges and other printable text stay exactly as they are.
  const char32_t kept[] = {U' ', U'~', 0xA0, U'é', 0x2029, 0x202F, 0x2065, 0x206A,
                           U'株', U'\U0001F680', 0x0301, 0xFFFD, 0x10FFFF};
  for (const char32_t c : kept) {
    SCOPED_TRACE(fmt::format("U+{:04X}", static_cast<unsigned>(c)));
    std::string text = "a" + utf8(c);
    const std::string before = text;
    make_safe(text);
    EXPECT_EQ(text, before);
    EXPECT_EQ(safe_char(c), c);
  }
}

TEST(SafeText, MalformedBytesBecomeReplacementCharacters) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {.in = "\x9b" "2J", .out = "\uFFFD2J"},                    // a lone 8-bit CSI byte
      {.in = "a\xC0\xAF", .out = "a\uFFFD\uFFFD"},               // overlong "/"
      {.in = "\xED\xA0\x80", .out = "\uFFFD\uFFFD\uFFFD"},       // a surrogate
      {.in = "\xF4\x90\x80\x80", .out = "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {.in = "ok\xE2\x82", .out = "ok\uFFFD\uFFFD"},             // cut short at the end
      {.in = "\xC2\x9B" "31m", .out = "\uFFFD31m"},              // C1 CSI in UTF-8
      {.in = "plain ASCII text", .out = "plain ASCII text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::string text = c.in;
    make_safe(text);
    EXPECT_EQ(text, c.out);
    EXPECT_EQ(is_safe(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace tallyglass
