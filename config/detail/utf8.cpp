/*
 * Steps through the text one decoded character at a time; a decoded length of 0 means malformed
 * input, and empty text is valid.
 */
#include "config/detail/utf8.h"

#include "base/utf8.h"

namespace tallyglass::detail {

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = decode_utf8(text).length;
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace tallyglass::detail
