#include "sources/message_events.h"

#include "sources/server_message.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <type_traits>
#include <variant>

namespace tallyglass {

MessageReply handle_server_text(std::string_view text, std::vector<AlertEvent>& events,
                                const MessageLogLines& lines) {
  auto message = decode_server_message(text);
  if (!message) {
    spdlog::warn(fmt::runtime(lines.parse_failure), message.error().what(), text);
    return MessageReply::None;
  }
  return std::visit(
      [&](auto& payload) -> MessageReply {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, AlertRow>) {
          events.push_back(AlertEvent{AlertEvent::Row{std::move(payload)}});
        } else if constexpr (std::is_same_v<T, NewsContext>) {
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
          static_assert(std::is_same_v<T, PingRequest>);
          if (lines.ping) spdlog::info("{}", *lines.ping);
          return MessageReply::Pong;
        }
        return MessageReply::None;
      },
      *message);
}

}  // namespace tallyglass
