// line_reader.h: LineReader, which collects one line from bytes that arrive in pieces, up to
// its line feed and within a bound on its length: for an answer line a peer sends, which must
// never grow without end.
//
//   tallyglass::detail::LineReader reader(4096);
//   std::size_t used = 0;
//   auto status = reader.feed("{\"status\":\"ok\"}\nmore", used);   // Line, used == 16
//   reader.line();                                                // {"status":"ok"}
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallyglass::detail {

// LineReader collects one line, byte by byte, up to its line feed.
class LineReader {
 public:
  enum class Status { NeedMore, Line, TooLarge };

  // max_line is the longest line taken, in bytes without its line feed.
  explicit LineReader(std::size_t max_line) : max_line_(max_line) {}

  // feed takes bytes from the front of `input` up to and including the first line feed and
  // sets `used` to how many it took. Line: the line is complete (see line()). TooLarge: the
  // line has grown past max_line bytes.
  Status feed(std::string_view input, std::size_t& used);
  // line is the line without its line feed (a carriage return stays).
  std::string& line() { return line_; }

 private:
  std::size_t max_line_;
  std::string line_;
};

}  // namespace tallyglass::detail
