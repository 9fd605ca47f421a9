// Fuzz target: the key decoder, which splits the bytes the terminal sends into key presses.
//
// The first byte chooses where the rest is cut into reads. A terminal (or an SSH link) may cut
// its bytes anywhere, so the keys of the bytes read in pieces must be the keys of the same bytes
// read at once, and no key may carry a character that is not a Unicode scalar value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/terminal.h"
#include "fuzz/checks.h"

using namespace tallyglass;

namespace {

std::string describe(const std::vector<Key>& keys) {
  std::string text;
  for (const Key& key : keys) {
    text += std::to_string(static_cast<int>(key.code)) + ":" + std::to_string(static_cast<std::uint32_t>(key.ch)) +
            (key.control ? "c" : "") + (key.alt ? "a" : "") + " ";
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned seed = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  KeyDecoder whole_decoder;
  const std::vector<Key> whole = whole_decoder.feed(bytes);
  for (const Key& key : whole) {
    fuzz::require(key.ch <= 0x10FFFF && !(key.ch >= 0xD800 && key.ch <= 0xDFFF),
                  "a key that is not a Unicode scalar value", bytes);
    fuzz::require(key.code == Key::Code::Char || key.ch == 0, "a character on a key that is none", bytes);
  }

  KeyDecoder piece_decoder;
  std::vector<Key> pieces;
  std::size_t offset = 0;
  std::size_t piece = 0;
  while (offset < bytes.size()) {
    const std::size_t length = 1 + (seed * 5 + piece * 3) % (1 + seed % 8);
    ++piece;
    for (const Key& key : piece_decoder.feed(bytes.substr(offset, length))) pieces.push_back(key);
    offset += length;
  }
  if (pieces != whole) {
    std::fprintf(stderr, "keys read at once: %s\nkeys read in pieces: %s\n", describe(whole).c_str(),
                 describe(pieces).c_str());
    fuzz::fail("keys read in pieces differ from the keys read at once", bytes);
  }
  return 0;
}
