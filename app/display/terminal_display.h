// TerminalDisplay: the alert box. It keeps the most recent rows, newest first, and redraws the
// newest of them in a box of fixed height below the legend, moving the cursor up over the
// previous drawing and rewriting every line in place. The box and the bell go to the output
// sink (standard output), the legend to the error sink (standard error). Every frame is built
// in one buffer and handed to the sink in one write.
//
// On a terminal of known size, no line is wider than the terminal (a longer line is cut at the
// last whole character that fits, with the colour reset there) and the box takes at most one
// line less than the terminal's height (the newest rows that fit are drawn, between the
// border, the header and the footer). After the size changes, the next frame is drawn from the
// top of the erased screen, since a terminal moves, cuts or rewraps what it showed when its
// window changes size, and the previous frame is no longer where the cursor-up would find it.
// Without a size (the output is a pipe or a file) the box is drawn whole and nothing is cut.
//
// Notes can lead the footer's status, each followed by " - ", in this order: while the box is
// paused "PAUSED +N new" in bold; the source's state when it is not the normal one ([display]
// show_connection, see connection_status.h), red or yellow, a lost connection with the reason
// of its last failure cut to what the footer leaves; and "JOURNAL OFF" in red once the
// session journal that was asked for has been turned off by a failure (follow_journal), for
// the rest of the run. Each note is drawn in its own colour without the footer's
// dim. Without colour (NO_COLOR) they are plain. With none of them to show the
// footer is the same as ever. On a terminal narrower than the box, a footer with a note moves
// its status left so that the notes stay in sight.
//
// With fit_columns, a terminal narrower than the box gets a narrower box instead of lines cut at
// its edge: the columns bar time, reverse split, country, float, news and volume are left out in
// that order (time, kind, symbol, price, move and tier always stay) until the box fits; the
// borders, the column header and the footer follow, and a second line is cut to the box. The
// choice is made again on every change of size; a terminal wide enough for the whole box, or
// none (a pipe), gets the whole box. A box that does not fit even so is cut as above.
//
// Repeat collapse ([display] collapse_seconds): an alert of the symbol and kind of a stored row
// whose alert time lies within the window of its own does not add a row; it replaces that row
// with its values, moves it to the top and counts it ("AAPL×3" in the symbol column, the symbol
// cut when the count needs its room). Only the first alert of such a run rings the bell. The
// footer then counts the alerts the stored rows stand for, each collapsed repeat included.
//
// The colours come from the theme ([display] theme, see detail/palette.h): the standard ones, or
// in the light theme colours that keep a contrast of at least 4.5:1 on a white background.
//
// Paused (toggle_pause), the box keeps showing the rows it showed when the pause began, while
// rows go on being filtered, stored and rung for; N counts the rows stored since. News that
// arrives meanwhile is attached to the stored rows and shows when the pause ends.
//
// Between hold_frames and draw_held_frame, what would be drawn one frame at a time is drawn as
// one: the rows, news and bells are applied as they come, and the one frame at the end is the
// last of the frames it stands for, byte for byte. The main loop holds the frames of the events
// that wait in the channel together, since each of those frames would be overwritten before a
// terminal could show it. frame_full tells when one more row would push a row held meanwhile
// out of the box before any frame showed it: every stored row is drawn at least once, which is
// what a program reading the screen relies on. (Written as lines, every row is written anyway.)
//
// Written as lines (set_line_output: standard output is a file or a pipe, not a terminal), the
// output is what a reader of a file can use: each row once, as its main line's text without
// escape sequences or borders (trailing spaces dropped), when it is stored, and each news item
// once, as "NEWS SYMBOL >> headline [keywords]", when it changes what stored rows show; a
// collapsed repeat is written again with its count. Nothing else goes to the output: no box,
// no frame on ticks, no bell, no cursor movement, so that an idle run writes nothing. Pause and
// the terminal's size have no effect on the lines. The legend still goes to the error sink.
//
//   tallyglass::TerminalDisplay display{config};   // standard output and error, local clock
//   display.set_terminal_size(TerminalSize{.columns = 80, .rows = 24});
//   display.print_header();
//   display.add_alert(std::move(row));              // filter, bell, store, redraw
//   display.render();                               // on every tick
//   display.hold_frames();                          // a run of events: one frame for all
//   display.add_alert(std::move(a)); display.add_alert(std::move(b));
//   display.draw_held_frame();                      // the bells of both, then one frame
//   display.clear();                                // at shutdown
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/display/alert_filter.h"
#include "app/display/connection_status.h"
#include "app/display/detail/palette.h"
#include "app/display/output_sink.h"
#include "config/config.h"
#include "records/enumerations.h"
#include "rows/alert_row.h"
#include "rows/local_time.h"

namespace tallyglass {

// DisplayClock gives the current local time for the footer.
using DisplayClock = std::function<LocalTime()>;

// ElapsedClock gives the time that the connection notes count seconds by.
using ElapsedClock = std::function<std::chrono::steady_clock::time_point()>;

// TerminalSize is the size of a terminal window in columns and rows.
struct TerminalSize {
  std::size_t columns = 0;
  std::size_t rows = 0;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// BoxColumns are the columns of the box that may be left out, and the width between its borders.
struct BoxColumns {
  bool volume = true;
  bool news = true;
  bool float_shares = true;
  bool country = true;
  bool reverse_split = true;
  bool bar_time = true;
  std::size_t inner_width = 100;
  friend bool operator==(const BoxColumns&, const BoxColumns&) = default;
};

class TerminalDisplay {
 public:
  // Builds the display from the [display] table and the minimum tier, drawing to out (box and
  // bell) and err (legend). Nothing is written.
  TerminalDisplay(const DisplayConfig& display, QualityTier min_tier,
                  std::unique_ptr<OutputSink> out, std::unique_ptr<OutputSink> err,
                  DisplayClock clock = local_now,
                  ElapsedClock elapsed = std::chrono::steady_clock::now);

  // Builds the display from the configuration, drawing to standard output and standard error
  // with the local clock.
  explicit TerminalDisplay(const Config& config);

  // set_terminal_size gives the size of the terminal the box is drawn on, or nothing when the
  // output is not a terminal (or its size is unknown). A different size after the box's space
  // was reserved makes the next frame start from the top of the erased screen.
  void set_terminal_size(std::optional<TerminalSize> size);

  // print_header writes the legend to the error sink, then reserves the box's lines on the
  // output sink with line feeds, so that the first render moves up into empty lines.
  void print_header();

  // set_filter sets the symbol and kind filter (see alert_filter.h); by default every row passes.
  void set_filter(const FilterConfig& filter) { filter_ = AlertFilter(filter); }

  // add_alert drops a row whose tier is worse than the minimum, or that the symbol and kind
  // filter does not admit; otherwise rings the bell for tier A (when audio alerts are on), puts
  // the row first, trims the oldest rows beyond max_alerts and redraws.
  void add_alert(AlertRow row);

  // update_news_context attaches a news item to every stored row of the symbol (exact
  // match) and redraws when at least one matched. An absent publication time clears the
  // rows' time; an absent sentiment leaves theirs as it was.
  void update_news_context(std::string_view symbol, std::string_view headline,
                           std::optional<std::string_view> published_at,
                           std::optional<float> sentiment, std::span<const std::string> keywords);

  // render redraws the whole box in place, at once (also while frames are held).
  void render();

  // hold_frames makes add_alert, update_news_context and toggle_pause keep the frame they
  // would draw, and the bells they would ring, until draw_held_frame.
  void hold_frames();

  // draw_held_frame ends the hold: it rings the bells kept meanwhile (in one write) and draws
  // one frame when any was kept. Nothing is written when nothing was kept.
  void draw_held_frame();

  // frame_full is true while frames are held once the rows stored meanwhile fill the rows a
  // frame shows, so that the next one would scroll one of them away unseen.
  [[nodiscard]] bool frame_full() const;

  // redraw_from_top redraws the box from the top of the erased screen, as after a resize: for
  // when something else wrote to the terminal meanwhile (a shell while the process was stopped),
  // so that the box is no longer where it was drawn.
  void redraw_from_top();

  // clear erases the box and leaves the cursor at the start of its first line.
  void clear();

  // set_line_output makes the display write lines instead of the box (see the banner): for
  // standard output that is not a terminal. Called before print_header.
  void set_line_output(bool lines) { line_output_ = lines; }

  // set_note_colour chooses whether the footer's notes are coloured (false: NO_COLOR is set).
  void set_note_colour(bool colour) { note_colour_ = colour; }

  // follow_journal makes every footer from here on ask `turned_off` (the session journal's
  // state, safe to call from the drawing thread) and show "JOURNAL OFF" once it says true,
  // until the end of the run.
  void follow_journal(std::function<bool()> turned_off) { journal_turned_off_ = std::move(turned_off); }

  // connection_up, connection_lost and data_arrived follow the source's events for the
  // footer's connection note; they draw nothing (the next tick does) and do nothing unless
  // show_connection is on. connection_lost takes the failure's reason (empty: none), shown
  // after the note ("DISCONNECTED 7s: HTTP 401 Unauthorized") as safe text cut to the width.
  void connection_up();
  void connection_lost(std::string_view reason = {});
  void data_arrived();

  // toggle_pause freezes the rows on screen, or ends the pause and shows the newest; redraws.
  void toggle_pause();

  // paused is true while the box is frozen.
  [[nodiscard]] bool paused() const { return paused_; }

  // alerts are the stored rows, newest first.
  [[nodiscard]] const std::deque<AlertRow>& alerts() const { return alerts_; }

  // box_height is the number of terminal lines the box takes: body lines plus four.
  [[nodiscard]] std::size_t box_height() const;

  // frame_height is the number of lines the next frame takes: the box height, or one line less
  // than the terminal's height when the box does not fit (at least the four fixed lines).
  [[nodiscard]] std::size_t frame_height() const;

 private:
  // redraw draws a frame now, or keeps it for draw_held_frame while frames are held.
  void redraw();
  // collapse makes the row replace the newest stored row of its symbol and kind, when that row's
  // alert time is within the collapse window of its own: true when it did.
  bool collapse(AlertRow& row);
  // collapse_key is the key of the row's symbol and kind in newest_of_.
  static std::uint64_t collapse_key(const AlertRow& row);
  void append_row(fmt::memory_buffer& out, const AlertRow& row, std::uint32_t repeats) const;
  void append_volume(fmt::memory_buffer& out, const AlertRow& row) const;
  void append_second_text(fmt::memory_buffer& out, const AlertRow& row) const;
  // build_fixed_lines builds the top border, the column header and the filler line for the
  // theme and the columns drawn.
  void build_fixed_lines();
  void append_footer_line();
  // write_line writes one line of line output (with its line feed), or keeps it for
  // draw_held_frame while frames are held.
  void write_line(std::string_view line);
  // append_plain_row appends the text of the row's main line without escape sequences, borders
  // and trailing spaces, and a line feed.
  void append_plain_row(std::string& out, const AlertRow& row, std::uint32_t repeats);
  // fit_to_width cuts the lines of the frame that are wider than the terminal.
  std::string_view fit_to_width();

  std::deque<AlertRow> alerts_;
  std::size_t max_alerts_;
  std::size_t display_lines_;
  bool audio_alerts_;
  DisplayMode display_mode_;
  QualityTier min_tier_;
  AlertFilter filter_;
  std::unique_ptr<OutputSink> out_;
  std::unique_ptr<OutputSink> err_;
  DisplayClock clock_;
  ElapsedClock elapsed_;
  std::optional<ConnectionStatus> connection_;  // with show_connection only
  bool note_colour_ = true;
  bool line_output_ = false;  // lines instead of the box
  std::string held_lines_;    // lines kept while frames are held
  std::function<bool()> journal_turned_off_;  // none: no journal to follow
  bool journal_off_ = false;                  // seen turned off: stays so
  bool paused_ = false;
  std::deque<AlertRow> frozen_;     // the rows on screen when the pause began
  std::size_t new_since_pause_ = 0;
  bool holding_ = false;          // between hold_frames and draw_held_frame
  bool frame_held_ = false;       // a frame was kept meanwhile
  std::size_t held_rows_ = 0;     // rows stored meanwhile
  std::size_t held_bells_ = 0;    // bells kept meanwhile
  std::optional<TerminalSize> size_;
  std::size_t drawn_height_ = 0;  // lines of the last frame or of the reserved space; 0: none yet
  bool moved_ = false;            // the terminal changed size since the last frame
  fmt::memory_buffer frame_;      // reused between frames for its capacity only
  fmt::memory_buffer fitted_;     // the frame with its wide lines cut, when any is
  detail::Palette palette_;       // the colours of the theme
  // The fixed runs of every frame in the theme's colours: the top border with the column
  // header, a body line without a row, a row line's left border with what follows it (up to
  // the "(" of the time), a second line's left border, and a line's right border.
  std::string head_;
  std::string filler_;
  std::string row_start_;
  std::string second_start_;
  std::string row_end_;
  std::chrono::seconds collapse_window_;  // 0: repeats are not collapsed
  // With collapse on, the number of alerts each stored row stands for (alongside alerts_), of
  // the rows on screen while paused (alongside frozen_), and their sum.
  std::deque<std::uint32_t> repeats_;
  std::deque<std::uint32_t> frozen_repeats_;
  std::deque<Instant> run_latest_;  // the latest alert time of each stored row's run (alongside alerts_)
  std::size_t represented_ = 0;
  // The serial number of each stored row (alongside alerts_, decreasing from the front), the
  // serial of the newest stored row of each symbol and kind, and the last serial given.
  std::deque<std::uint64_t> serials_;
  std::unordered_map<std::uint64_t, std::uint64_t> newest_of_;
  std::uint64_t serial_ = 0;
  bool fit_columns_;    // [display] fit_columns
  BoxColumns columns_;  // the columns drawn: all of them unless fit_columns_ left some out
};

}  // namespace tallyglass
