// libFuzzer target: EvaluatedAlert::from_json_bytes and the document under it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/alert.h"
#include "records/fuzz/fuzz_checks.h"

// A refused record is a normal outcome as long as its error passes check_error; the document is
// then walked whether or not the record was accepted.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto alert = tallyglass::EvaluatedAlert::from_json_bytes(text);
  if (!alert) tallyglass::fuzz::check_error(alert.error(), text);
  tallyglass::fuzz::check_document(text);
  return 0;
}
