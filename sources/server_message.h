// server_message.h: ServerMessage, the JSON message of the WebSocket and QUIC alert servers:
// an envelope with "type" (one of "Alert", "NewsContext", "Status", "Ping") and "data".
//
//   auto message = tallyglass::decode_server_message(R"({"data":{"connected":false},"type":"Status"})");
//   if (!message) log(message.error().what());   // e.g. "unknown variant `Foo`, expected one of
//                                                //  `Alert`, `NewsContext`, `Status`, `Ping` at line 1 column 13"
//   else if (auto* status = std::get_if<tallyglass::StatusReport>(&*message)) ...
//
// Forms accepted: an object whose "type" and "data" come in either order (other keys ignored;
// "data" may be missing or null for "Ping" only), or the array [type, data] (["Ping"] alone
// too). The text is parsed once; the payload is read from the parsed document wherever it
// stands. "Alert" and "Status" payloads must be objects; a "Ping" payload must be null.
#pragma once

#include "records/json.h"
#include "records/news.h"
#include "rows/alert_row.h"

#include <string_view>
#include <variant>

namespace tallyglass {

// StatusReport is the server's view of its own upstream connection.
struct StatusReport {
  bool connected = false;
  friend bool operator==(const StatusReport&, const StatusReport&) = default;
};

// PingRequest asks the client for a pong.
struct PingRequest {
  friend bool operator==(const PingRequest&, const PingRequest&) = default;
};

// ServerMessage is one decoded message: a display row ("Alert"), a news context, a status
// report or a ping.
using ServerMessage = std::variant<AlertRow, NewsContext, StatusReport, PingRequest>;

// decode_server_message reads one message from its complete text.
[[nodiscard]] JsonResult<ServerMessage> decode_server_message(std::string_view text);

// read_server_message reads a message from a value of a parsed document.
[[nodiscard]] JsonResult<ServerMessage> read_server_message(JsonValue value);

}  // namespace tallyglass
