// Inputs that once made a fuzzer fail, read again by every top-level reader with the fuzzers'
// invariants (run under the sanitizers in the sanitizer builds).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "records/alert.h"
#include "records/fuzz/fuzz_checks.h"
#include "records/news.h"

namespace tallyglass {
namespace {

TEST(FuzzRegressions, KeptInputsAreReadCleanly) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TALLYGLASS_FUZZ_REGRESSIONS)) {
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto alert = EvaluatedAlert::from_json_bytes(bytes);
    if (!alert) fuzz::check_error(alert.error(), bytes);
    auto news = NewsContext::from_json_bytes(bytes);
    if (!news) fuzz::check_error(news.error(), bytes);
    fuzz::check_document(bytes);
    ++count;
  }
  EXPECT_GE(count, 4);
}

}  // namespace
}  // namespace tallyglass
