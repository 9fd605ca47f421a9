#include "base/log_quote.h"

#include <fmt/format.h>

namespace tallyglass {

std::string quote_for_log(std::string_view text) {
  if (text.size() <= kLogQuoteBytes) return std::string(text);
  std::size_t cut = kLogQuoteBytes;
  // Back over continuation bytes to the start of a character, at most three of them.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  return fmt::format("{}... ({} bytes)", text.substr(0, cut), text.size());
}

}  // namespace tallyglass
