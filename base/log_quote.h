// Peer text quoted in a log line. A peer chooses how long its texts are: a message it sent whole
// into the log could add megabytes per line. A quote keeps the first 1 KiB and notes the full
// size; the log sink escapes control characters in every line.
//
//   spdlog::warn("Failed to parse WebSocket message: {} - {}", error, quote_for_log(text));
//   // ... - {"type":"Alert","data":{... (10485760 bytes)
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallyglass {

// kLogQuoteBytes is the most bytes of a peer's text that a log line quotes.
inline constexpr std::size_t kLogQuoteBytes = 1024;

// quote_for_log is text when it is at most kLogQuoteBytes long; otherwise its first
// kLogQuoteBytes bytes (fewer when that would split a UTF-8 character) followed by
// "... ({} bytes)" with the full size.
std::string quote_for_log(std::string_view text);

}  // namespace tallyglass
