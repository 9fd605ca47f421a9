#include "base/safe_text.h"

#include "base/utf8.h"

#include <cstddef>
#include <utility>

namespace tallyglass {
namespace {

// first_unsafe is the offset of the first unsafe character or malformed byte, or the size of
// text when there is none. Printable ASCII, the common case, is passed over byte by byte.
std::size_t first_unsafe(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8(text.substr(i));
    if (c.length == 0 || is_unsafe(c.value)) return i;
    i += c.length;
  }
  return i;
}

// append_safe appends text with every unsafe character or malformed byte replaced.
void append_safe(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char c = decode_utf8(text.substr(i));
    if (c.length == 0 || is_unsafe(c.value)) {
      out.append(kReplacement);
      i += c.length == 0 ? 1 : c.length;
    } else {
      out.append(text.substr(i, c.length));
      i += c.length;
    }
  }
}

}  // namespace

bool is_safe(std::string_view text) { return first_unsafe(text) == text.size(); }

void make_safe(std::string& text) {
  const std::size_t at = first_unsafe(text);
  if (at == text.size()) return;
  std::string safe;
  safe.reserve(text.size() + 8);
  safe.append(text, 0, at);
  append_safe(safe, std::string_view{text}.substr(at));
  text = std::move(safe);
}

std::string safe_copy(std::string_view text) {
  std::string copy{text};
  make_safe(copy);
  return copy;
}

}  // namespace tallyglass
