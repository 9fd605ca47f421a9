// message_limit.h: kMaxMessageBytes, the largest message any alert source takes from its peer.
//
// One message is one alert row, news summary or alert record: a few kilobytes. A peer that
// announces more (a WebSocket message, a QUIC stream's length prefix, a broker delivery's body
// size) gets its message dropped without it ever being buffered, so that no peer can make the
// program hold more than this for one message.
//
//   if (announced > tallyglass::kMaxMessageBytes) { /* drop it, log it, go on */ }
#pragma once

#include <cstddef>

namespace tallyglass {

inline constexpr std::size_t kMaxMessageBytes = 1'000'000;

}  // namespace tallyglass
