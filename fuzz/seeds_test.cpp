// The fuzz targets' seeds are what they claim to be: inputs that get past the readers, so that
// the fuzzers start deep in the code rather than at its first error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "config/config.h"
#include "records/alert.h"
#include "records/news.h"
#include "sources/server_message.h"

namespace tallyglass {
namespace {

const std::filesystem::path kFuzz = TALLYGLASS_FUZZ_DIR;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzSeeds, RecordSeedsRead) {
  for (const auto& entry : std::filesystem::directory_iterator(kFuzz / "evaluated_alert/seeds")) {
    SCOPED_TRACE(entry.path().string());
    auto alert = EvaluatedAlert::from_json_bytes(read_file(entry.path()));
    ASSERT_TRUE(alert) << alert.error().what();
  }
  for (const auto& entry : std::filesystem::directory_iterator(kFuzz / "news_context/seeds")) {
    SCOPED_TRACE(entry.path().string());
    auto news = NewsContext::from_json_bytes(read_file(entry.path()));
    ASSERT_TRUE(news) << news.error().what();
  }
  // The seed with long keys is a whole record: a long key like a field name is another member.
  auto alert = EvaluatedAlert::from_json_bytes(
      read_file(kFuzz / "evaluated_alert/seeds/minimal_evaluated_alert-long-keys"));
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->enriched.alert.symbol, "AAPL");
}

TEST(FuzzSeeds, ServerMessageSeedsDecodeLineByLine) {
  for (const auto& entry : std::filesystem::directory_iterator(kFuzz / "server_message/seeds")) {
    SCOPED_TRACE(entry.path().string());
    const std::string text = read_file(entry.path());
    std::string_view rest = text;
    int messages = 0;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (line.starts_with('#')) continue;  // the box's settings
      auto message = decode_server_message(line);
      EXPECT_TRUE(message) << message.error().what();
      ++messages;
    }
    EXPECT_GE(messages, 1);
  }
}

TEST(FuzzSeeds, ConfigurationSeedsParse) {
  for (const auto& entry : std::filesystem::directory_iterator(kFuzz / "config_command_line/seeds")) {
    SCOPED_TRACE(entry.path().string());
    const std::string text = read_file(entry.path());
    auto config = Config::from_toml(std::string_view(text).substr(0, text.find('\0')));
    EXPECT_TRUE(config) << config.error().full_text();
  }
}

}  // namespace
}  // namespace tallyglass
