// alert_event.h: AlertEvent, what a source sends to the main loop, one of six alternatives:
//
//   Evaluated     an EvaluatedAlert (broker source); the loop builds its row itself
//   Row           a ready-made AlertRow (WebSocket and QUIC sources)
//   News          a NewsContext (WebSocket and QUIC sources)
//   Connected     a connection is up, or the server reports status connected=true
//   Disconnected  a connection was lost (with the reason of the failure that ended it), or the
//                 server reports status connected=false (no reason)
//   Error         the message of a failure, sent just ahead of its Disconnected (broker source)
//
//   sender.send(tallyglass::AlertEvent{tallyglass::AlertEvent::Row{std::move(row)}});
//   if (auto* row = std::get_if<tallyglass::AlertEvent::Row>(&event.value)) add_alert(row->row);
//
// An event carries no sequence number, time stamp or source name; its order on the channel is
// its order of arrival. A source sends rows and news with their texts already bounded
// (rows/kept_text.h's keep_bounded, applied once where the record leaves the source).
#pragma once

#include "records/alert.h"
#include "records/news.h"
#include "rows/alert_row.h"

#include <string>
#include <variant>

namespace tallyglass {

struct AlertEvent {
  struct Evaluated {
    EvaluatedAlert alert;
    friend bool operator==(const Evaluated&, const Evaluated&) = default;
  };
  struct Row {
    AlertRow row;
    friend bool operator==(const Row&, const Row&) = default;
  };
  struct News {
    NewsContext context;
    friend bool operator==(const News&, const News&) = default;
  };
  struct Connected {
    friend bool operator==(const Connected&, const Connected&) = default;
  };
  struct Disconnected {
    // reason is the text of the failure that ended the attempt (the source's error line without
    // its prefix), empty when the server reported the loss itself.
    std::string reason;
    friend bool operator==(const Disconnected&, const Disconnected&) = default;
  };
  struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };

  std::variant<Evaluated, Row, News, Connected, Disconnected, Error> value;

  friend bool operator==(const AlertEvent&, const AlertEvent&) = default;
};

}  // namespace tallyglass
