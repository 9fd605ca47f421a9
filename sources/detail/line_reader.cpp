/*
 * Stores bytes across calls until a line feed or the bound stops it.
 */
#include "sources/detail/line_reader.h"

namespace tallyglass::detail {

LineReader::Status LineReader::feed(std::string_view input, std::size_t& used) {
  used = 0;
  for (char c : input) {
    ++used;
    if (c == '\n') return Status::Line;
    line_.push_back(c);
    // Tested after the push, so a refused line holds max_line_ + 1 bytes.
    if (line_.size() > max_line_) return Status::TooLarge;
  }
  return Status::NeedMore;
}

}  // namespace tallyglass::detail
