#include "fuzz/display_harness.h"

#include <chrono>
#include <limits>

#include "fuzz/checks.h"

namespace tallyglass::fuzz {
namespace {

class CaptureSink final : public OutputSink {
 public:
  explicit CaptureSink(std::vector<std::string>& writes) : writes_(writes) {}
  void write(std::string_view bytes) override { writes_.emplace_back(bytes); }

 private:
  std::vector<std::string>& writes_;
};

}  // namespace

LocalTime fixed_clock() {
  using namespace std::chrono_literals;
  return LocalTime{.utc = Instant{} + 20'000 * 24h + 17h + 34min + 56s, .offset = -5h};
}

DisplayOptions display_options(std::string_view bytes) {
  unsigned char b[kOptionBytes] = {};
  for (std::size_t i = 0; i < kOptionBytes && i < bytes.size(); ++i) {
    b[i] = static_cast<unsigned char>(bytes[i]);
  }
  DisplayOptions options;
  DisplayConfig& c = options.config;
  c.display_mode = (b[0] & 1) ? DisplayMode::Compact : DisplayMode::Standard;
  c.fit_columns = (b[0] & 2) != 0;
  c.theme = (b[0] & 4) ? Theme::Light : Theme::Dark;
  c.show_connection = (b[0] & 8) != 0;
  c.pause_key = (b[0] & 16) != 0;
  c.audio_alerts = (b[0] & 32) != 0;
  options.min_tier = static_cast<QualityTier>((b[0] >> 6) % 3);
  // Every width from one column up, the common ones more often.
  options.size.columns = b[1] < 200 ? 1 + b[1] : std::size_t{80} + 20 * (b[1] - 200);
  options.size.rows = 1 + b[2] % 60;
  c.display_lines = 1 + b[3] % 12;
  c.max_alerts = 1 + b[4] % 16;
  switch (b[5] % 4) {
    case 0: c.collapse_seconds = 0; break;
    case 1: c.collapse_seconds = 60; break;
    case 2: c.collapse_seconds = std::uint64_t{b[6]} << (b[7] % 64); break;
    default: c.collapse_seconds = std::numeric_limits<std::uint64_t>::max(); break;
  }
  return options;
}

DisplayHarness::DisplayHarness(const DisplayOptions& options) : size_(options.size) {
  display_ = std::make_unique<TerminalDisplay>(
      options.config, options.min_tier, std::make_unique<CaptureSink>(out_),
      std::make_unique<CaptureSink>(err_), fixed_clock,
      [] { return std::chrono::steady_clock::time_point{} + std::chrono::hours(1); });
  display_->set_filter(options.filter);
  display_->set_terminal_size(size_);
  display_->print_header();
}

void DisplayHarness::check() {
  display_->render();
  for (const std::string& write : err_) check_terminal_output(write, std::numeric_limits<std::size_t>::max());
  for (const std::string& write : out_) check_frame(write, size_.columns);
  out_.clear();
  err_.clear();
}

}  // namespace tallyglass::fuzz
