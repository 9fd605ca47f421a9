// The main loop's intake of events: a run of waiting events is applied exactly as one event at a
// time would be, and drawn as one frame, the last of the frames it stands for.
#include "app/event_intake.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace tallyglass {
namespace {

using namespace std::chrono_literals;

// RecordingSink keeps every write as a piece of its own.
class RecordingSink final : public OutputSink {
 public:
  explicit RecordingSink(std::vector<std::string>* pieces) : pieces_(pieces) {}
  void write(std::string_view bytes) override { pieces_->emplace_back(bytes); }

 private:
  std::vector<std::string>* pieces_;
};

LocalTime fixed_clock() { return LocalTime{}; }

AlertEvent row(std::string symbol, QualityTier tier) {
  AlertRow r;
  r.symbol = std::move(symbol);
  r.tier = tier;
  r.tier_display = std::string(1, "ABC"[static_cast<int>(tier)]);
  r.alert_type_display = "HOD Break";
  r.price = 5.5;
  r.company_name = "Test Company";
  return AlertEvent{AlertEvent::Row{std::move(r)}};
}

AlertEvent news(std::string symbol, bool breaking = true) {
  NewsContext context;
  context.symbol = std::move(symbol);
  context.has_breaking_news = breaking;
  context.keywords = {"merger"};
  return AlertEvent{AlertEvent::News{std::move(context)}};
}

AlertEvent connected() { return AlertEvent{AlertEvent::Connected{}}; }
AlertEvent lost() { return AlertEvent{AlertEvent::Disconnected{}}; }

// A display as the program builds it, writing each piece of output to `out`.
std::unique_ptr<TerminalDisplay> display_into(std::vector<std::string>& out, std::vector<std::string>& err,
                                              std::size_t lines = 50) {
  DisplayConfig config;
  config.display_lines = lines;
  config.show_connection = true;
  return std::make_unique<TerminalDisplay>(config, QualityTier::B, std::make_unique<RecordingSink>(&out),
                                           std::make_unique<RecordingSink>(&err), fixed_clock,
                                           [] { return std::chrono::steady_clock::time_point{}; });
}

bool is_bells(const std::string& piece) {
  return !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) { return c == '\x07'; });
}

// What one event at a time writes: its bells and frames, in order.
struct OneAtATime {
  std::size_t bells = 0;
  std::size_t frames = 0;
  std::string last_frame;
  std::string next_tick;  // the frame the next tick draws
};

OneAtATime one_at_a_time(const std::vector<AlertEvent>& events, std::size_t lines = 50) {
  std::vector<std::string> out, err;
  auto display = display_into(out, err, lines);
  display->print_header();
  out.clear();
  for (AlertEvent e : events) apply_event(*display, e);
  OneAtATime seen;
  for (const std::string& piece : out) {
    if (is_bells(piece)) {
      seen.bells += piece.size();
    } else {
      ++seen.frames;
      seen.last_frame = piece;
    }
  }
  display->render();
  seen.next_tick = out.back();
  return seen;
}

TEST(EventIntake, WaitingEventsAreDrawnAsTheLastFrameOfTheirRun) {
  struct Case {
    const char* name;
    std::vector<AlertEvent> events;
    // The footer's connection note changed after the run's last drawing event: one event at a
    // time showed that on the next tick, the run's frame shows it at once.
    bool note_changed_last = false;
  };
  const Case cases[] = {
      {"a lone row", {row("AAPL", QualityTier::B)}},
      {"rows, each tier-A row rung for",
       {row("AAPL", QualityTier::A), row("TSLA", QualityTier::B), row("NVDA", QualityTier::A),
        row("AMD", QualityTier::A)}},
      {"rows below the minimum tier only", {row("LOW", QualityTier::C), row("LOWER", QualityTier::C)}},
      {"news for a stored row", {row("AAPL", QualityTier::B), news("AAPL"), row("MSFT", QualityTier::A)}},
      {"news without breaking news, and for no stored row", {news("AAPL", false), news("NONE")}},
      {"connection changes only", {connected(), lost(), connected()}},
      {"connection changes among rows", {lost(), row("AAPL", QualityTier::A), connected(), row("X", QualityTier::B)}},
      {"a connection change after the last row",
       {connected(), row("AAPL", QualityTier::A), lost(), row("X", QualityTier::C)}, true},
      {"as many rows as the box shows", [] {
         std::vector<AlertEvent> v;
         for (int i = 0; i < 50; ++i) v.push_back(row("S" + std::to_string(i), i % 3 == 0 ? QualityTier::A : QualityTier::B));
         return v;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OneAtATime reference = one_at_a_time(c.events);

    boost::asio::io_context io;
    auto [sender, receiver] = make_event_channel(io.get_executor());
    for (const AlertEvent& e : c.events) ASSERT_TRUE(sender.send(AlertEvent{e}));
    std::vector<std::string> out, err;
    auto display = display_into(out, err);
    display->print_header();
    out.clear();

    EXPECT_EQ(take_waiting_events(*display, receiver), c.events.size());
    EXPECT_EQ(receiver.queued(), 0u);

    // The bells of the whole run in one write, then one frame: the one the last event drew.
    std::vector<std::string> expected;
    if (reference.bells != 0) expected.push_back(std::string(reference.bells, '\x07'));
    if (reference.frames != 0) expected.push_back(c.note_changed_last ? reference.next_tick : reference.last_frame);
    if (c.note_changed_last) {
      EXPECT_NE(reference.next_tick, reference.last_frame);
    }
    EXPECT_EQ(out, expected);
  }
}

TEST(EventIntake, AFloodIsCutIntoRunsOfTheFrameGap) {
  // A clock that moves 10 ms on every reading: a run that began at 0 reaches the 50 ms gap with
  // its fifth event.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  IntakeClock clock = [now] { return *now += 10ms; };

  boost::asio::io_context io;
  auto [sender, receiver] = make_event_channel(io.get_executor());
  std::vector<AlertEvent> events;
  for (int i = 0; i < 12; ++i) events.push_back(row("F" + std::to_string(i), QualityTier::B));
  for (const AlertEvent& e : events) ASSERT_TRUE(sender.send(AlertEvent{e}));
  std::vector<std::string> out, err;
  auto display = display_into(out, err);
  display->print_header();

  std::vector<std::size_t> runs;
  while (receiver.queued() != 0) {
    out.clear();
    runs.push_back(take_waiting_events(*display, receiver, 50ms, clock));
    // Each run ends with its frame, the one its last event would have drawn.
    const std::size_t taken_so_far = [&] {
      std::size_t n = 0;
      for (std::size_t r : runs) n += r;
      return n;
    }();
    const OneAtATime reference = one_at_a_time({events.begin(), events.begin() + static_cast<long>(taken_so_far)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front(), reference.last_frame);
  }
  EXPECT_EQ(runs, (std::vector<std::size_t>{5, 5, 2}));
}

TEST(EventIntake, ARunEndsBeforeARowWouldScrollAwayUnseen) {
  // A box of 4 rows: a run draws its frame once it holds 4 new rows, so every row is drawn at
  // least once. Rows below the minimum tier are not stored and do not count.
  std::vector<AlertEvent> events;
  for (int i = 0; i < 14; ++i) {
    events.push_back(row("R" + std::to_string(i), QualityTier::B));
    if (i % 5 == 0) events.push_back(row("low", QualityTier::C));
  }
  boost::asio::io_context io;
  auto [sender, receiver] = make_event_channel(io.get_executor());
  for (const AlertEvent& e : events) ASSERT_TRUE(sender.send(AlertEvent{e}));
  std::vector<std::string> out, err;
  auto display = display_into(out, err, 4);
  display->print_header();
  out.clear();

  std::vector<std::size_t> runs;
  std::size_t taken = 0;
  while (receiver.queued() != 0) {
    const std::size_t frames_before = out.size();
    runs.push_back(take_waiting_events(*display, receiver));
    taken += runs.back();
    ASSERT_EQ(out.size(), frames_before + 1);
    EXPECT_EQ(out.back(), one_at_a_time({events.begin(), events.begin() + static_cast<long>(taken)}, 4).last_frame);
  }
  // R0 low R1 R2 R3 | R4 R5 low R6 R7 | R8 R9 R10 low R11 | R12 R13
  EXPECT_EQ(runs, (std::vector<std::size_t>{5, 5, 5, 2}));
  std::string all;
  for (const std::string& frame : out) all += frame;
  for (int i = 0; i < 14; ++i) EXPECT_NE(all.find("R" + std::to_string(i) + " "), std::string::npos) << i;
}

TEST(EventIntake, NothingWaitingDrawsNothing) {
  boost::asio::io_context io;
  auto [sender, receiver] = make_event_channel(io.get_executor());
  std::vector<std::string> out, err;
  auto display = display_into(out, err);
  display->print_header();
  out.clear();
  EXPECT_EQ(take_waiting_events(*display, receiver), 0u);
  EXPECT_TRUE(out.empty());
  // Frames are no longer held: the next row draws at once.
  AlertEvent e = row("AAPL", QualityTier::B);
  apply_event(*display, e);
  EXPECT_EQ(out.size(), 1u);
}

// The reason a source gives for a lost connection (Disconnected's, or the broker's Error ahead
// of it) reaches the footer's note; the server's own report of a loss gives none.
TEST(EventIntake, TheReasonOfALossReachesTheFooter) {
  const struct {
    const char* name;
    std::vector<AlertEvent> events;
    std::string note;
  } cases[] = {
      {"a failed attempt", {AlertEvent{AlertEvent::Disconnected{"HTTP 401 Unauthorized"}}},
       " DISCONNECTED 0s: HTTP 401 Unauthorized - "},
      {"the broker's error, then its Disconnected",
       {connected(), AlertEvent{AlertEvent::Error{"Consumer error: channel closed"}},
        AlertEvent{AlertEvent::Disconnected{"Consumer error: channel closed"}}},
       " DISCONNECTED 0s: Consumer error: channel closed - "},
      {"the server's status report", {connected(), lost()}, " DISCONNECTED 0s - "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> out, err;
    auto display = display_into(out, err);
    display->set_note_colour(false);
    for (AlertEvent e : c.events) apply_event(*display, e);
    display->render();
    ASSERT_FALSE(out.empty());
    EXPECT_NE(out.back().find(c.note), std::string::npos) << out.back();
  }
}

}  // namespace
}  // namespace tallyglass
