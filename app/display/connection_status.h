// ConnectionStatus: what the footer says about the alert source when it is not in its normal
// state. It follows the source's events with the times they were handled:
//
//   tallyglass::ConnectionStatus status;        // "CONNECTING" until the first event
//   status.connected(now);                      // nothing to say ...
//   status.data(now);                           // ... while messages keep arriving
//   status.lost(now, "HTTP 401 Unauthorized");  // "DISCONNECTED 0s", then 1s, 2s, ...
//   if (auto note = status.note(now)) draw(note->text, note->alarm, note->reason);
//
// Connected but silent for kNoDataAfter: "NO DATA 60s", counting on. A loss counts from the
// first failure after the last connection (the failed attempts that follow do not restart
// it); before any connection was made, the first failed attempt starts the count. A lost
// connection's note carries the reason of the last failure (of the latest attempt), until a
// connection is up again; a loss the server reported itself gives none.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tallyglass {

class ConnectionStatus {
 public:
  using Clock = std::chrono::steady_clock;

  // kNoDataAfter is how long a connection may stay silent before the footer says so.
  static constexpr std::chrono::seconds kNoDataAfter{60};

  // Note is the footer's text; alarm is true for a lost connection (red), false for the
  // states that are only worth a look (yellow); reason is the last failure's text (as it was
  // given: the display makes it safe and cuts it), empty when there is none to show.
  struct Note {
    std::string text;
    bool alarm = false;
    std::string reason;
    friend bool operator==(const Note&, const Note&) = default;
  };

  // connected: a connection is up (the Connected event); the silence count starts now.
  void connected(Clock::time_point now);
  // lost: the connection failed or was lost (the Disconnected and Error events), for the
  // reason given (empty: none known). A later failure's reason replaces the earlier one's.
  void lost(Clock::time_point now, std::string_view reason = {});
  // data: a message arrived (a row, an evaluated alert or a news summary).
  void data(Clock::time_point now);

  // note is the footer's text at now, or nothing in the normal state.
  [[nodiscard]] std::optional<Note> note(Clock::time_point now) const;

 private:
  enum class Phase { Connecting, Up, Down };
  Phase phase_ = Phase::Connecting;
  Clock::time_point since_{};  // Up: the last message or the connection; Down: the loss
  std::string reason_;         // Down: the last failure's reason
};

}  // namespace tallyglass
