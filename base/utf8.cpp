#include "base/utf8.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace tallyglass {

Result<void> check_utf8(std::string_view text) {
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // Plain ASCII, eight bytes at a time.
    while (i + 8 <= size) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, sizeof(word));
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= size) break;
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const Utf8Read read = read_utf8(text.substr(i));
    if (read.length != 0) {
      i += read.length;
      continue;
    }
    if (read.announced == 0) return Error(fmt::format("invalid UTF-8 byte {:#04x} at index {}", lead, i));
    if (read.cut_short) return Error(fmt::format("incomplete UTF-8 sequence at index {}", i));
    return Error(fmt::format("invalid UTF-8 sequence of {} bytes at index {}", read.announced, i));
  }
  return {};
}

}  // namespace tallyglass
