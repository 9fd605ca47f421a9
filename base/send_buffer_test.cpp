#include "base/send_buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace tallyglass {
namespace {

std::vector<std::string> unsent_texts(const SendBuffer& buffer, std::size_t max_parts = 8) {
  std::vector<std::string_view> parts(max_parts);
  std::size_t n = buffer.unsent(parts);
  return {parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(n)};
}

// A byte handed over keeps its address and value while later bytes are queued and earlier
// ones acknowledged: the transport may send it again from there at any time until then.
TEST(SendBuffer, HandedOverBytesStayWhereTheyAreUntilAcknowledged) {
  SendBuffer buffer;
  buffer.append("first line\n");
  buffer.append("second line\n");
  std::array<std::string_view, 2> parts;
  ASSERT_EQ(buffer.unsent(parts), 2u);
  const std::string_view second = parts[1];
  buffer.mark_sent(23);
  // Many more pieces, and the first one acknowledged.
  for (int i = 0; i < 5000; ++i) buffer.append(std::string(100 + i % 50, static_cast<char>('a' + i % 26)));
  buffer.acknowledge(11);
  EXPECT_EQ(second, "second line\n");
  EXPECT_EQ(buffer.unsent(parts), 2u);
  EXPECT_EQ(parts[0], std::string(100, 'a'));
}

TEST(SendBuffer, ReleasesOnlyWhollyAcknowledgedChunks) {
  struct Case {
    const char* name;
    std::uint64_t sent;
    std::uint64_t acknowledged;
    std::size_t held;                   // of "aaaa" "bbb" "cc"
    std::vector<std::string> unsent;
  };
  const Case cases[] = {
      {"nothing sent", 0, 0, 9, {"aaaa", "bbb", "cc"}},
      {"into the first chunk", 2, 0, 9, {"aa", "bbb", "cc"}},
      {"part of the first chunk acknowledged", 4, 3, 9, {"bbb", "cc"}},
      {"the first chunk acknowledged", 5, 4, 5, {"bb", "cc"}},
      {"two chunks and a byte acknowledged", 9, 8, 2, {}},
      {"everything acknowledged", 9, 9, 0, {}},
      {"more sent than queued is capped", 20, 9, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendBuffer buffer;
    for (const char* piece : {"aaaa", "bbb", "cc"}) buffer.append(piece);
    buffer.append("");  // nothing
    buffer.mark_sent(c.sent);
    buffer.acknowledge(c.acknowledged);
    EXPECT_EQ(buffer.held(), c.held);
    EXPECT_EQ(unsent_texts(buffer), c.unsent);
    EXPECT_EQ(buffer.end_offset(), 9u);
    EXPECT_EQ(buffer.all_sent(), c.sent >= 9);
  }
}

TEST(SendBuffer, UnsentFillsAtMostTheGivenParts) {
  SendBuffer buffer;
  for (const char* piece : {"a", "b", "c", "d"}) buffer.append(piece);
  buffer.mark_sent(1);
  EXPECT_EQ(unsent_texts(buffer, 2), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(unsent_texts(buffer, 0), std::vector<std::string>{});
}

// Pieces appended together are one chunk: handed over as one part, released together.
TEST(SendBuffer, PiecesAppendedTogetherAreOneChunk) {
  SendBuffer buffer;
  buffer.append({std::string_view("\0\0\0\5", 4), "hello", "", "!"});
  buffer.append({});
  EXPECT_EQ(buffer.end_offset(), 10u);
  EXPECT_EQ(unsent_texts(buffer), (std::vector<std::string>{std::string("\0\0\0\5hello!", 10)}));
  buffer.mark_sent(10);
  buffer.acknowledge(9);
  EXPECT_EQ(buffer.held(), 10u);
  buffer.acknowledge(10);
  EXPECT_EQ(buffer.held(), 0u);
}

// Acknowledged chunks leave from the front one by one, over many more than a handful: what is
// kept and what is still to send stay right throughout.
TEST(SendBuffer, ManyChunksReleasedFromTheFront) {
  SendBuffer buffer;
  std::vector<std::string> pieces;
  std::uint64_t total = 0;
  for (int i = 0; i < 100; ++i) {
    pieces.push_back(std::string(1 + i % 7, static_cast<char>('a' + i % 26)));
    buffer.append(pieces.back());
    total += pieces.back().size();
  }
  std::uint64_t half = 0;
  for (int i = 0; i < 50; ++i) half += pieces[i].size();
  buffer.mark_sent(half);
  std::uint64_t acknowledged = 0;
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    acknowledged += pieces[i].size();
    if (i == 50) buffer.mark_sent(total - half);
    buffer.acknowledge(acknowledged);
    EXPECT_EQ(buffer.held(), total - acknowledged);
    auto unsent = unsent_texts(buffer, 1);
    if (i < 50) {
      ASSERT_EQ(unsent.size(), 1u);
      EXPECT_EQ(unsent[0], pieces[50]);
    } else {
      EXPECT_TRUE(unsent.empty());
    }
  }
  buffer.append("again");
  EXPECT_EQ(unsent_texts(buffer), std::vector<std::string>{"again"});
  EXPECT_EQ(buffer.end_offset(), total + 5);
}

}  // namespace
}  // namespace tallyglass
