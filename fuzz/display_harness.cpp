#include "fuzz/display_harness.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <limits>
#include <utility>

#include "fuzz/checks.h"

namespace tallyglass::fuzz {
namespace {

class CaptureSink final : public OutputSink {
 public:
  // before_write, when given, runs before each write is kept (while the display that writes
  // still holds the rows of that frame).
  explicit CaptureSink(std::vector<std::string>& writes, std::function<void()> before_write = {})
      : writes_(writes), before_write_(std::move(before_write)) {}
  void write(std::string_view bytes) override {
    if (before_write_) before_write_();
    writes_.emplace_back(bytes);
  }

 private:
  std::vector<std::string>& writes_;
  std::function<void()> before_write_;
};

// text_columns is the width of a text on a terminal (by utf8proc, not the program's own count);
// text that is not well-formed UTF-8 counts as wider than any column.
std::size_t text_columns(std::string_view text) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Character c = decode_one(text.substr(i));
    if (c.length == 0) return std::numeric_limits<std::size_t>::max();
    columns += columns_of(c.value);
    i += c.length;
  }
  return columns;
}

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

bool values_fit_columns(const AlertRow& row) {
  // A symbol of more than 6 characters is written whole (a shorter one is cut by columns).
  if (code_points(row.symbol) > 6) return false;
  if (fmt::format("${:.2f}", row.price).size() > 8) return false;
  if (fmt::format("{:+.2f}%", row.move_percent).size() > 8) return false;
  if (text_columns(row.volume_display) > 6) return false;
  if (!(row.volume_ratio >= 999.95) && fmt::format("{:.1f}", row.volume_ratio).size() > 5) return false;
  if (row.country && text_columns(*row.country) > 3) return false;
  if (row.float_display && text_columns(*row.float_display) > 11) return false;
  return true;
}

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
  // The rows a frame is drawn from are those the display holds when it writes the frame; once a
  // row with a value wider than its column was held, a frozen (paused) box may still show it.
  const auto note_rows = [this] {
    if (overflowing_seen_) return;
    for (const AlertRow& row : display_->alerts()) {
      if (!values_fit_columns(row)) overflowing_seen_ = true;
    }
  };
  display_ = std::make_unique<TerminalDisplay>(
      options.config, options.min_tier, std::make_unique<CaptureSink>(out_, [this, note_rows] {
        note_rows();
        out_fits_.push_back(!overflowing_seen_);
      }),
      std::make_unique<CaptureSink>(err_), fixed_clock,
      [] { return std::chrono::steady_clock::time_point{} + std::chrono::hours(1); });
  display_->set_filter(options.filter);
  display_->set_terminal_size(size_);
  display_->print_header();
}

void DisplayHarness::check() {
  display_->render();
  for (const std::string& write : err_) check_terminal_output(write, std::numeric_limits<std::size_t>::max());
  for (std::size_t i = 0; i < out_.size(); ++i) check_frame(out_[i], size_.columns, out_fits_[i]);
  out_.clear();
  out_fits_.clear();
  err_.clear();
}

}  // namespace tallyglass::fuzz
