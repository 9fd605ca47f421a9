// event_intake.h: how the main loop applies the source's events to the display.
//
// apply_event applies one event as it always has been: a row (or the row built from an
// evaluated alert) goes through the display's tier filter, bell and store, breaking news is
// attached to the stored rows of its symbol, and connection changes feed the footer's note.
//
// take_waiting_events applies, in order, every event that waits in the channel when it is
// called, then draws one frame for all of them: each frame but the last would have been
// overwritten before a terminal could show it, so a burst costs one frame instead of one per
// event, and the screen catches up with the feed at once. A lone event is drawn at once, as
// nothing waits for more to arrive. The run stops early once its rows fill the rows the box
// shows, so that every row is drawn at least once (see TerminalDisplay::frame_full), and when
// `frame_gap` has passed since it began, so that under a flood a frame is still drawn that often
// and the loop's ticks get their turn; what is left waits for the next run.
//
//   while (!quit) {
//     co_await receiver.wait();
//     if (tallyglass::take_waiting_events(display, receiver) == 0 && receiver.at_end()) break;
//   }
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "app/display/terminal_display.h"
#include "sources/event_stream.h"

namespace tallyglass {

// kMaxFrameGap is the longest a run of events may go on before its frame is drawn.
inline constexpr std::chrono::milliseconds kMaxFrameGap{50};

// IntakeClock gives the time that the frame gap is measured by.
using IntakeClock = std::function<std::chrono::steady_clock::time_point()>;

// apply_event applies one event of the source to the display; the display draws (or keeps,
// while its frames are held) what the event changes.
void apply_event(TerminalDisplay& display, AlertEvent& event);

// take_waiting_events applies the events waiting in the channel (at most as many as wait when
// it is called, until the box is full of new rows, and only until `frame_gap` has passed) with
// the display's frames held, then draws the one frame they ask for. Returns how many events it
// took.
std::size_t take_waiting_events(TerminalDisplay& display, EventReceiver& receiver,
                                std::chrono::steady_clock::duration frame_gap = kMaxFrameGap,
                                const IntakeClock& clock = std::chrono::steady_clock::now);

}  // namespace tallyglass
