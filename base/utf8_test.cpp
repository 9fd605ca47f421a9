#include "base/utf8.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tallyglass {
namespace {

TEST(Utf8, DecodesWellFormedSequencesAndRefusesTheRest) {
  struct Case {
    std::string_view bytes;
    std::size_t length;  // 0: refused
    char32_t value;
  };
  const Case cases[] = {
      {"A", 1, U'A'},
      {std::string_view("\0", 1), 1, 0},
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},
      {"\xC3\xA9t", 2, U'é'},  // only the first character is read
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xE2\x82\xAC", 3, U'€'},
      {"\xED\x9F\xBF", 3, 0xD7FF},   // last before the surrogates
      {"\xEE\x80\x80", 3, 0xE000},   // first after them
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      // Overlong forms.
      {"\xC0\x80", 0, 0},
      {"\xC1\xBF", 0, 0},
      {"\xE0\x80\x80", 0, 0},
      {"\xE0\x9F\xBF", 0, 0},
      {"\xF0\x80\x80\x80", 0, 0},
      {"\xF0\x8F\xBF\xBF", 0, 0},
      // Surrogates.
      {"\xED\xA0\x80", 0, 0},
      {"\xED\xBF\xBF", 0, 0},
      // Beyond U+10FFFF.
      {"\xF4\x90\x80\x80", 0, 0},
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xF7\xBF\xBF\xBF", 0, 0},
      {"\xFF", 0, 0},
      // Cut short, or not continued.
      {"", 0, 0},
      {"\xC3", 0, 0},
      {"\xE2\x82", 0, 0},
      {"\xF0\x9F\x98", 0, 0},
      {"\xC3(", 0, 0},
      {"\xE2(\xAC", 0, 0},
      {"\xF0\x9F\x98(", 0, 0},
      // A continuation byte on its own.
      {"\x80", 0, 0},
      {"\xBF", 0, 0},
  };
  for (const Case& c : cases) {
    std::string hex;
    for (unsigned char b : c.bytes) hex += fmt::format("{:02X} ", b);
    SCOPED_TRACE(hex);
    const Utf8Char got = decode_utf8(c.bytes);
    EXPECT_EQ(got.length, c.length);
    if (c.length != 0) {
      EXPECT_EQ(static_cast<std::uint32_t>(got.value), static_cast<std::uint32_t>(c.value));
    }
  }
}

// Every code point that UTF-8 can carry comes back whole from its own encoding.
TEST(Utf8, EveryScalarValueRoundTrips) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    char bytes[4];
    std::size_t n;
    if (c < 0x80) {
      bytes[0] = static_cast<char>(c);
      n = 1;
    } else if (c < 0x800) {
      bytes[0] = static_cast<char>(0xC0 | (c >> 6));
      bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
      n = 2;
    } else if (c < 0x10000) {
      bytes[0] = static_cast<char>(0xE0 | (c >> 12));
      bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
      n = 3;
    } else {
      bytes[0] = static_cast<char>(0xF0 | (c >> 18));
      bytes[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      bytes[3] = static_cast<char>(0x80 | (c & 0x3F));
      n = 4;
    }
    const Utf8Char got = decode_utf8(std::string_view(bytes, n));
    if (got.length != n || got.value != c) {
      ADD_FAILURE() << fmt::format("U+{:04X} read as length {} value U+{:04X}", static_cast<std::uint32_t>(c),
                                   got.length, static_cast<std::uint32_t>(got.value));
      return;
    }
  }
}

// check_utf8 reads with the same rules and names the first fault; runs of ASCII taken eight
// bytes at a time still count for what follows them.
TEST(Utf8, CheckAcceptsWellFormedTextAndNamesTheFirstFault) {
  struct Case {
    std::string text;
    std::string error;  // empty: well-formed
  };
  const Case cases[] = {
      {"", ""},
      {"plain", ""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88", ""},
      {"\xf4\x8f\xbf\xbf", ""},  // U+10FFFF
      {"\xff", "invalid UTF-8 byte 0xff at index 0"},
      {"ok\x80", "invalid UTF-8 byte 0x80 at index 2"},
      {"\xc0\xaf", "invalid UTF-8 byte 0xc0 at index 0"},  // overlong, by its lead byte
      {"\xf5\x80\x80\x80", "invalid UTF-8 byte 0xf5 at index 0"},
      {"\xc3", "incomplete UTF-8 sequence at index 0"},
      {"ab\xf0\x9f\x98", "incomplete UTF-8 sequence at index 2"},
      {"\xe0\x80\x80", "invalid UTF-8 sequence of 3 bytes at index 0"},   // overlong
      {"\xed\xa0\x80", "invalid UTF-8 sequence of 3 bytes at index 0"},   // surrogate
      {"\xf4\x90\x80\x80", "invalid UTF-8 sequence of 4 bytes at index 0"},  // above U+10FFFF
      {"\xe2(", "invalid UTF-8 sequence of 3 bytes at index 0"},  // a wrong byte before the end
      {"\xf0\x9f\x98(", "invalid UTF-8 sequence of 4 bytes at index 0"},
      {"0123456789abcdef\xc3\xa9 and more ASCII after it", ""},
      {"0123456789abcdefg\xff", "invalid UTF-8 byte 0xff at index 17"},
      {std::string(16, 'a') + "\xe2\x82", "incomplete UTF-8 sequence at index 16"},
      {std::string(15, 'a') + "\x80" + std::string(16, 'b'), "invalid UTF-8 byte 0x80 at index 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<void> checked = check_utf8(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().full_text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), Error(c.error));
    }
  }
}

// check_utf8 and decode_utf8 agree on every two-byte text, and on three-byte texts whose third
// byte is at or beside the edges of the continuation range.
TEST(Utf8, CheckAgreesWithDecode) {
  auto decodes_whole = [](std::string_view text) {
    while (!text.empty()) {
      const std::size_t length = decode_utf8(text).length;
      if (length == 0) return false;
      text.remove_prefix(length);
    }
    return true;
  };
  const unsigned thirds[] = {0x41, 0x7F, 0x80, 0xBF, 0xC0, 0xFF};
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      const std::string pair{static_cast<char>(a), static_cast<char>(b)};
      if (static_cast<bool>(check_utf8(pair)) != decodes_whole(pair)) {
        ADD_FAILURE() << fmt::format("{:02X} {:02X}", a, b);
        return;
      }
      for (unsigned c : thirds) {
        const std::string triple = pair + static_cast<char>(c);
        if (static_cast<bool>(check_utf8(triple)) != decodes_whole(triple)) {
          ADD_FAILURE() << fmt::format("{:02X} {:02X} {:02X}", a, b, c);
          return;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tallyglass
