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
  std::vector<std::string> err_;
  TerminalSize size_;
  std::unique_ptr<TerminalDisplay> display_;
};

}  // namespace tallyglass::fuzz
