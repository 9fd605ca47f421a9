// Inputs that once made a fuzzer fail, and the fuzzers' seeds, read again by every top-level
// reader with the fuzzers' invariants (run under the sanitizers in the sanitizer builds).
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

// read_all reads every file of `folder` and returns how many there were.
int read_all(const std::filesystem::path& folder) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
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
  return count;
}

TEST(FuzzRegressions, KeptInputsAreReadCleanly) {
  EXPECT_GE(read_all(TALLYGLASS_FUZZ_REGRESSIONS), 5);
}

TEST(FuzzRegressions, SeedsAreReadCleanly) {
  EXPECT_GE(read_all(TALLYGLASS_FUZZ_SEEDS), 5);
  // The seeds with long keys are whole records: a long key like a field name is another member.
  std::ifstream in(std::filesystem::path(TALLYGLASS_FUZZ_SEEDS) / "minimal_evaluated_alert-long-keys",
                   std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto alert = EvaluatedAlert::from_json_bytes(bytes);
  ASSERT_TRUE(alert) << alert.error().what();
  EXPECT_EQ(alert->enriched.alert.symbol, "AAPL");
}

}  // namespace
}  // namespace tallyglass
