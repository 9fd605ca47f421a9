// display_harness.h: the alert box driven by a fuzz target, with every byte it writes checked.
// A few bytes choose the box's settings and the terminal's size, so that the fuzzer tries the
// modes, narrow and wide terminals, collapse and the filters.
//
//   tallyglass::fuzz::DisplayHarness harness(tallyglass::fuzz::display_options(bytes));
//   tallyglass::apply_event(harness.display(), event);
//   harness.check();   // every frame since the last check: see check_frame
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/display/terminal_display.h"
#include "config/config.h"

namespace tallyglass::fuzz {

// DisplayOptions are the settings of one box and the terminal it is drawn on.
struct DisplayOptions {
  DisplayConfig config;
  QualityTier min_tier = QualityTier::C;
  TerminalSize size{.columns = 120, .rows = 40};
  FilterConfig filter;
};

// display_options reads settings from up to kOptionBytes bytes (missing bytes: zero).
inline constexpr std::size_t kOptionBytes = 8;
DisplayOptions display_options(std::string_view bytes);

// The footer's clock: a fixed local time, so that a frame depends on the input alone.
LocalTime fixed_clock();

// values_fit_columns is true when every value of the row that the box writes whole fits its
// column: a symbol of at most 6 characters, the price ("${:.2f}") and the move ("{:+.2f}%") in
// 8, the volume text in 6 and its ratio ("{:.1f}", ">999" from 999.95) in 5, the country in 3,
// the float in 11. A wider value is not cut: it moves that row's right border to the right.
bool values_fit_columns(const AlertRow& row);

class DisplayHarness {
 public:
  explicit DisplayHarness(const DisplayOptions& options);
  TerminalDisplay& display() { return *display_; }
  // check checks every write to the terminal since the last check: the legend and bells as
  // terminal output, each frame as a frame of the box (checks.h); then renders once more and
  // checks that frame too.
  void check();

 private:
  std::vector<std::string> out_;
  std::vector<bool> out_fits_;  // per write to out_: every value of every row shown fits its column
  bool overflowing_seen_ = false;  // a row with a value wider than its column was held
  std::vector<std::string> err_;
  TerminalSize size_;
  std::unique_ptr<TerminalDisplay> display_;
};

}  // namespace tallyglass::fuzz
