// The frame arithmetic of the read-ahead layer: where a frame ends and when a whole data
// message is buffered. The layer itself runs under the WebSocket source's tests.
#include "sources/detail/read_ahead_stream.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace tallyglass {
namespace {

// frame builds a server frame header by hand (payload bytes are 'x'), masked when asked.
std::string frame(unsigned char first, std::uint64_t size, bool masked = false) {
  std::string out(1, static_cast<char>(first));
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  if (size < 126) {
    out.push_back(static_cast<char>(mask_bit | static_cast<char>(size)));
  } else if (size <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
  }
  if (masked) out += "MASK";
  return out + std::string(size, 'x');
}

constexpr unsigned char kText = 0x81;          // final text frame
constexpr unsigned char kTextFirst = 0x01;     // text frame, more to come
constexpr unsigned char kContinuation = 0x00;  // continuation, more to come
constexpr unsigned char kLast = 0x80;          // final continuation frame
constexpr unsigned char kPing = 0x89;

TEST(ReadAheadStreamTest, FrameHeaders) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::uint64_t> frame_size;  // nullopt: the header is incomplete
  };
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"first byte only", std::string(1, static_cast<char>(kText)), std::nullopt},
      {"7-bit size", frame(kText, 125), 2 + 125},
      {"16-bit size", frame(kText, 126), 4 + 126},
      {"16-bit size, largest", frame(kText, 65535), 4 + 65535},
      {"64-bit size", frame(kText, 65536), 10 + 65536},
      {"16-bit size cut short", frame(kText, 300).substr(0, 3), std::nullopt},
      {"64-bit size cut short", frame(kText, 70000).substr(0, 9), std::nullopt},
      {"masked: the key is part of the header", frame(kText, 5, true), 6 + 5},
      {"masking key cut short", frame(kText, 5, true).substr(0, 5), std::nullopt},
      {"payload need not be there", frame(kText, 1000).substr(0, 4), 4 + 1000},
      {"absurd 64-bit size saturates",
       std::string("\x81\x7f\xff\xff\xff\xff\xff\xff\xff\xff", 10),
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = detail::parse_frame_header(c.bytes);
    ASSERT_EQ(header.has_value(), c.frame_size.has_value());
    if (header) {
      EXPECT_EQ(header->frame_size(), *c.frame_size);
    }
  }
}

TEST(ReadAheadStreamTest, WholeMessages) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::size_t> size;  // nullopt: no whole message to take synchronously
  };
  const std::string one = frame(kText, 10);
  const std::string fragmented = frame(kTextFirst, 3) + frame(kContinuation, 0) + frame(kLast, 4);
  const Case cases[] = {
      {"one frame", one, one.size()},
      {"one frame, more behind it", one + frame(kText, 300), one.size()},
      {"one frame cut short", one.substr(0, one.size() - 1), std::nullopt},
      {"fragments up to the final one", fragmented + one, fragmented.size()},
      {"fragments without the final one", frame(kTextFirst, 3) + frame(kContinuation, 4),
       std::nullopt},
      {"a control frame first", frame(kPing, 2) + one, std::nullopt},
      {"a control frame between fragments", frame(kTextFirst, 3) + frame(kPing, 2) + frame(kLast, 1),
       std::nullopt},
      {"a large frame", frame(kText, 70000), 10 + 70000},
      {"an absurd size", std::string("\x81\x7f\xff\xff\xff\xff\xff\xff\xff\xff", 10), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::whole_message_size(c.bytes), c.size);
  }
}

}  // namespace
}  // namespace tallyglass
