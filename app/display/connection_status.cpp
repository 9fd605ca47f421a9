/*
 * Events set a phase and one time stamp, and note() subtracts that stamp from the time it is
 * given, so the counts advance without further events.
 */
#include "app/display/connection_status.h"

#include <fmt/format.h>

namespace tallyglass {

namespace {

long long whole_seconds(ConnectionStatus::Clock::duration elapsed) {
  if (elapsed.count() < 0) return 0;  // a time handed in out of order
  // The cast drops the fraction: 61.9 s reads as 61.
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
}

}  // namespace

void ConnectionStatus::connected(Clock::time_point now) {
  phase_ = Phase::Up;
  since_ = now;
  reason_.clear();
}

void ConnectionStatus::lost(Clock::time_point now, std::string_view reason) {
  if (phase_ == Phase::Down) {
    // Still the same loss: keep counting from its start, with the latest failure's reason.
    if (!reason.empty()) reason_.assign(reason);
    return;
  }
  phase_ = Phase::Down;
  since_ = now;
  reason_.assign(reason);
}

void ConnectionStatus::data(Clock::time_point now) {
  // While Down, a late message must not move since_, or the loss count would restart.
  if (phase_ == Phase::Up) since_ = now;
}

std::optional<ConnectionStatus::Note> ConnectionStatus::note(Clock::time_point now) const {
  switch (phase_) {
    case Phase::Connecting:
      return Note{"CONNECTING", false};
    case Phase::Down:
      return Note{fmt::format("DISCONNECTED {}s", whole_seconds(now - since_)), true, reason_};
    case Phase::Up:
      // At exactly 60 s the test fails and the note starts at "NO DATA 60s".
      if (now - since_ < kNoDataAfter) return std::nullopt;
      return Note{fmt::format("NO DATA {}s", whole_seconds(now - since_)), false};
  }
  return std::nullopt;
}

}  // namespace tallyglass
