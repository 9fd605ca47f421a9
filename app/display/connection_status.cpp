/*
 * Keeps only a phase and one time, which the event methods update; note() works out the seconds
 * from them at each call, so no timer is needed.
 */
#include "app/display/connection_status.h"

#include <fmt/format.h>

namespace tallyglass {

namespace {

long long whole_seconds(ConnectionStatus::Clock::duration elapsed) {
  if (elapsed.count() < 0) return 0;  // a time handed in out of order
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
}

}  // namespace

void ConnectionStatus::connected(Clock::time_point now) {
  phase_ = Phase::Up;
  since_ = now;
}

void ConnectionStatus::lost(Clock::time_point now) {
  if (phase_ == Phase::Down) return;  // still the same loss: keep counting from its start
  phase_ = Phase::Down;
  since_ = now;
}

void ConnectionStatus::data(Clock::time_point now) {
  // Ignored while down, since moving since_ would restart the loss count.
  if (phase_ == Phase::Up) since_ = now;
}

std::optional<ConnectionStatus::Note> ConnectionStatus::note(Clock::time_point now) const {
  switch (phase_) {
    case Phase::Connecting:
      return Note{"CONNECTING", false};
    case Phase::Down:
      return Note{fmt::format("DISCONNECTED {}s", whole_seconds(now - since_)), true};
    case Phase::Up:
      // Exactly 60 seconds already shows the note.
      if (now - since_ < kNoDataAfter) return std::nullopt;
      return Note{fmt::format("NO DATA {}s", whole_seconds(now - since_)), false};
  }
  return std::nullopt;
}

}  // namespace tallyglass
