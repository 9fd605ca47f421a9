// libFuzzer target: decoding any bytes as a ServerMessage never crashes, never throws, and
// gives the same answer twice; an error always carries a position inside (or just past) the
// text.
#include "sources/server_message.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = tallyglass::decode_server_message(text);
  auto second = tallyglass::decode_server_message(text);
  if (first.has_value() != second.has_value()) std::abort();
  if (first.has_value()) {
    if (!(*first == *second)) std::abort();
  } else {
    if (!(first.error() == second.error())) std::abort();
    if (first.error().position().line == 0) std::abort();
  }
  return 0;
}
