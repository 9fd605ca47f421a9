/*
 * Replays short scripts of events against ConnectionStatus and compares the note it gives at
 * chosen moments. Times are passed in, so minutes of silence are tested without waiting.
 */
#include "app/display/connection_status.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tallyglass {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionStatus::Clock;

// Each case is a list of actions in order; a Look compares the note and the other steps feed an
// event.
TEST(ConnectionStatus, NotesFollowTheEventsAndCountSeconds) {
  enum class Step { Connected, Lost, Data, Look };
  struct Action {
    Step step;
    // Offset from the common start, not from the previous action.
    Clock::duration at;
    std::optional<ConnectionStatus::Note> expected = std::nullopt;  // for Look
  };
  using Note = ConnectionStatus::Note;
  // The expected counts show the rounding and the limit: a loss at 2s seen at 14.9s is 12.9
  // seconds old and reads 12s, and a connection made at 5s is quiet at 64s but noted at 65s.
  const struct {
    const char* name;
    std::vector<Action> actions;
  } cases[] = {
      {"connecting until the first event",
       {{Step::Look, 0s, Note{"CONNECTING", false}}, {Step::Look, 300s, Note{"CONNECTING", false}}}},
      {"a first attempt that fails starts the count",
       {{Step::Lost, 2s}, {Step::Look, 2s, Note{"DISCONNECTED 0s", true}},
        {Step::Look, 14900ms, Note{"DISCONNECTED 12s", true}}}},
      {"later failed attempts do not restart the count",
       {{Step::Connected, 0s}, {Step::Lost, 10s}, {Step::Lost, 15s}, {Step::Lost, 20s},
        {Step::Look, 22s, Note{"DISCONNECTED 12s", true}}}},
      {"a connection that comes back says nothing",
       {{Step::Lost, 0s}, {Step::Connected, 30s}, {Step::Look, 31s, std::nullopt}}},
      {"silence for 60 seconds after connecting",
       {{Step::Connected, 5s}, {Step::Look, 64s, std::nullopt}, {Step::Look, 65s, Note{"NO DATA 60s", false}},
        {Step::Look, 200s, Note{"NO DATA 195s", false}}}},
      {"each message restarts the silence",
       {{Step::Connected, 0s}, {Step::Data, 50s}, {Step::Look, 100s, std::nullopt},
        {Step::Look, 110s, Note{"NO DATA 60s", false}}, {Step::Data, 111s}, {Step::Look, 111s, std::nullopt}}},
      {"a loss while silent is a loss",
       {{Step::Connected, 0s}, {Step::Look, 70s, Note{"NO DATA 70s", false}}, {Step::Lost, 71s},
        {Step::Look, 74s, Note{"DISCONNECTED 3s", true}}}},
      {"a message while lost changes nothing",
       {{Step::Lost, 0s}, {Step::Data, 4s}, {Step::Look, 9s, Note{"DISCONNECTED 9s", true}}}},
      {"a time out of order counts as none",
       {{Step::Lost, 10s}, {Step::Look, 9s, Note{"DISCONNECTED 0s", true}}}},
  };
  // One fixed start keeps the differences exact, however long the loop takes.
  const Clock::time_point start = Clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, so no phase carries over.
    ConnectionStatus status;
    for (const Action& a : c.actions) {
      switch (a.step) {
        case Step::Connected: status.connected(start + a.at); break;
        case Step::Lost: status.lost(start + a.at); break;
        case Step::Data: status.data(start + a.at); break;
        case Step::Look: EXPECT_EQ(status.note(start + a.at), a.expected) << (a.at / 1ms) << " ms"; break;
      }
    }
  }
}

}  // namespace
}  // namespace tallyglass
