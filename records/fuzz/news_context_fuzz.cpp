// libFuzzer target: NewsContext::from_json_bytes and the document under it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/fuzz/fuzz_checks.h"
#include "records/news.h"

// The reader may refuse the bytes, but its error must pass check_error; check_document then parses
// the same bytes again and walks the tree by itself.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto news = tallyglass::NewsContext::from_json_bytes(text);
  if (!news) tallyglass::fuzz::check_error(news.error(), text);
  tallyglass::fuzz::check_document(text);
  return 0;
}
