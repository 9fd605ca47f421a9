// message_events.h: what a source does with one ServerMessage text (the WebSocket and QUIC
// sources receive the same messages): decode it, append its event, log what the source's
// lines say, and tell whether the server asked for a pong.
//
//   std::vector<tallyglass::AlertEvent> events;
//   if (tallyglass::handle_server_text(text, events, tallyglass::kWebSocketMessageLines) ==
//       tallyglass::MessageReply::Pong) {
//     send_pong();
//   }
//   sender.send_all(events);
#pragma once

#include "sources/alert_event.h"
#include "sources/message_journal.h"

#include <optional>
#include <string_view>
#include <vector>

namespace tallyglass {

// MessageLogLines are a source's lines for its messages (fmt templates).
struct MessageLogLines {
  std::string_view parse_failure;       // WARN, with the decoder's error and the whole text
  std::string_view news;                // DEBUG, with the context's symbol
  std::string_view status;              // DEBUG, with true or false
  std::optional<std::string_view> ping; // INFO, when a ping asks for a pong; absent: no line
};

inline constexpr MessageLogLines kWebSocketMessageLines{
    .parse_failure = "Failed to parse WebSocket message: {} - {}",
    .news = "Received NewsContext for {}",
    .status = "Received status: connected={}",
    .ping = "Received app-level ping, sending text pong",
};

inline constexpr MessageLogLines kQuicMessageLines{
    .parse_failure = "QUIC alert: failed to parse message: {} - {}",
    .news = "QUIC alert: received NewsContext for {}",
    .status = "QUIC alert: status connected={}",
    .ping = std::nullopt,
};

// MessageReply is what the server expects back for a message.
enum class MessageReply { None, Pong };

// handle_server_text decodes one message and appends its event (Row, News, Connected or
// Disconnected) to `events`; an undecodable text is logged and skipped. Pong for a ping. Every
// text that decodes, pings and status reports included, is handed to the journal when there is
// one.
MessageReply handle_server_text(std::string_view text, std::vector<AlertEvent>& events,
                                const MessageLogLines& lines, MessageJournal* journal = nullptr);

}  // namespace tallyglass
