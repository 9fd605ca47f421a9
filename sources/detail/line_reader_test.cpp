/*
 * Checks where LineReader stops, what it has stored by then and how much input it reports as
 * taken. A table runs each input through a fresh reader with one large bound, and a second test
 * uses a bound small enough to trace by hand.
 */
#include "sources/detail/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallyglass::detail {
namespace {

TEST(LineReader, StopsAtTheLineFeedAndAtTheLimit) {
  constexpr std::size_t kMaxLine = 4096;
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    LineReader::Status status;
    std::string line;
    std::size_t last_used;
  };
  const std::string max(kMaxLine, 'a');
  const Case cases[] = {
      {"one chunk", {"{\"status\":\"ok\"}\nrest"}, LineReader::Status::Line, "{\"status\":\"ok\"}", 16},
      {"split", {"{\"sta", "tus\"", ":\"ok\"}\n"}, LineReader::Status::Line, "{\"status\":\"ok\"}", 7},
      {"carriage return stays", {"ok\r\n"}, LineReader::Status::Line, "ok\r", 4},
      {"empty line", {"\n"}, LineReader::Status::Line, "", 1},
      {"exactly the limit", {max + "\n"}, LineReader::Status::Line, max, kMaxLine + 1},
      {"one byte more", {max + "b\n"}, LineReader::Status::TooLarge, max + "b", kMaxLine + 1},
      {"no line feed yet", {"abc"}, LineReader::Status::NeedMore, "abc", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineReader reader(kMaxLine);
    LineReader::Status status = LineReader::Status::NeedMore;
    std::size_t used = 0;
    // Each call overwrites status and used, so only the last chunk's values are compared: in
    // "split" that chunk is six characters and the line feed, hence 7.
    for (const auto& chunk : c.chunks) status = reader.feed(chunk, used);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(reader.line(), c.line);
    EXPECT_EQ(used, c.last_used);
  }
}

// The bound is the reader's own: a small one cuts where it says.
TEST(LineReader, TheBoundIsTheOneGiven) {
  LineReader reader(3);
  std::size_t used = 0;
  EXPECT_EQ(reader.feed("abc", used), LineReader::Status::NeedMore);
  EXPECT_EQ(used, 3u);
  // "d" makes four bytes against a bound of 3, so feed stops there and the line feed stays
  // untaken.
  EXPECT_EQ(reader.feed("d\n", used), LineReader::Status::TooLarge);
  EXPECT_EQ(used, 1u);
  // The line feed doesn't count towards the bound, so three bytes and their line feed fit.
  LineReader fits(3);
  EXPECT_EQ(fits.feed("abc\n", used), LineReader::Status::Line);
  EXPECT_EQ(fits.line(), "abc");
}

}  // namespace
}  // namespace tallyglass::detail
