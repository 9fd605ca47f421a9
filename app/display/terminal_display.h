// TerminalDisplay: the alert box. It keeps the most recent rows, newest first, and redraws the
// newest of them in a box of fixed height below the legend, moving the cursor up over the
// previous drawing and rewriting every line in place. The box and the bell go to the output
// sink (standard output), the legend to the error sink (standard error). Every frame is built
// in one buffer and handed to the sink in one write.
//
//   tallyglass::TerminalDisplay display{config};   // standard output and error, local clock
//   display.print_header();
//   display.add_alert(std::move(row));              // filter, bell, store, redraw
//   display.render();                               // on every tick
//   display.clear();                                // at shutdown
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/display/output_sink.h"
#include "config/config.h"
#include "records/enumerations.h"
#include "rows/alert_row.h"
#include "rows/local_time.h"

namespace tallyglass {

// DisplayClock gives the current local time for the footer.
using DisplayClock = std::function<LocalTime()>;

class TerminalDisplay {
 public:
  // Builds the display from the [display] table and the minimum tier, drawing to out (box and
  // bell) and err (legend). Nothing is written.
  TerminalDisplay(const DisplayConfig& display, QualityTier min_tier,
                  std::unique_ptr<OutputSink> out, std::unique_ptr<OutputSink> err,
                  DisplayClock clock = local_now);

  // Builds the display from the configuration, drawing to standard output and standard error
  // with the local clock.
  explicit TerminalDisplay(const Config& config);

  // print_header writes the legend to the error sink, then reserves the box's lines on the
  // output sink with line feeds, so that the first render moves up into empty lines.
  void print_header();

  // add_alert drops a row whose tier is worse than the minimum; otherwise rings the bell for
  // tier A (when audio alerts are on), puts the row first, trims the oldest rows beyond
  // max_alerts and redraws.
  void add_alert(AlertRow row);

  // update_news_context attaches a news item to every stored row of the symbol (exact
  // match) and redraws when at least one matched. An absent publication time clears the
  // rows' time; an absent sentiment leaves theirs as it was.
  void update_news_context(std::string_view symbol, std::string_view headline,
                           std::optional<std::string_view> published_at,
                           std::optional<float> sentiment, std::span<const std::string> keywords);

  // render redraws the whole box in place.
  void render();

  // clear erases the box and leaves the cursor at the start of its first line.
  void clear();

  // alerts are the stored rows, newest first.
  [[nodiscard]] const std::deque<AlertRow>& alerts() const { return alerts_; }

  // box_height is the number of terminal lines the box takes: body lines plus four.
  [[nodiscard]] std::size_t box_height() const;

 private:
  void append_row(const AlertRow& row);

  std::deque<AlertRow> alerts_;
  std::size_t max_alerts_;
  std::size_t display_lines_;
  bool audio_alerts_;
  DisplayMode display_mode_;
  QualityTier min_tier_;
  std::unique_ptr<OutputSink> out_;
  std::unique_ptr<OutputSink> err_;
  DisplayClock clock_;
  fmt::memory_buffer frame_;  // reused between frames for its capacity only
};

}  // namespace tallyglass
