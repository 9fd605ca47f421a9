/*
 * Turns one server text into at most one appended event, with the reply returned rather than sent:
 * delivering the events and any pong is left to the caller. The decoded message is a local
 * variant, so a row or news payload is bounded in place and then moved into its event.
 */
#include "sources/message_events.h"

#include "sources/server_message.h"

#include "base/error.h"
#include "base/log_quote.h"
#include "rows/kept_text.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <type_traits>
#include <variant>

namespace tallyglass {

MessageReply handle_server_text(std::string_view text, std::vector<AlertEvent>& events,
                                const MessageLogLines& lines, MessageJournal* journal) {
  auto message = decode_server_message(text);
  if (!message) {
    const Error failure = message.error().to_error();
    // Peer text is quoted by its first KiB and its size (see log_quote.h).
    spdlog::warn(fmt::runtime(lines.parse_failure), quote_for_log(failure.full_text()), quote_for_log(text));
    return MessageReply::None;
  }
  // Takes the raw text, so the bounding below does not shorten what is recorded.
  if (journal != nullptr) journal->record(text);
  return std::visit(
      [&](auto& payload) -> MessageReply {
        using T = std::decay_t<decltype(payload)>;
        // Queued and kept events hold bounded texts (see kept_text.h).
        if constexpr (std::is_same_v<T, AlertRow>) {
          keep_bounded(payload);
          events.push_back(AlertEvent{AlertEvent::Row{std::move(payload)}});
        } else if constexpr (std::is_same_v<T, NewsContext>) {
          keep_bounded(payload);
          // The symbol must be logged before the next line moves the payload away.
          spdlog::debug(fmt::runtime(lines.news), payload.symbol);
          events.push_back(AlertEvent{AlertEvent::News{std::move(payload)}});
        } else if constexpr (std::is_same_v<T, StatusReport>) {
          spdlog::debug(fmt::runtime(lines.status), payload.connected);
          if (payload.connected) {
            events.push_back(AlertEvent{AlertEvent::Connected{}});
          } else {
            events.push_back(AlertEvent{AlertEvent::Disconnected{}});
          }
        } else {
          // A new message type without a branch of its own stops the build here instead of being
          // answered as a ping.
          static_assert(std::is_same_v<T, PingRequest>);
          if (lines.ping) spdlog::info("{}", *lines.ping);
          // Returned even when the source has no ping line to log.
          return MessageReply::Pong;
        }
        return MessageReply::None;
      },
      *message);
}

}  // namespace tallyglass
