// Fuzz target: messages of the WebSocket (and QUIC) alert server, one a line, through the
// source's decoding and the main loop's intake to the alert box on the terminal.
//
// An optional first line "#" and up to eight bytes chooses the box's settings and the terminal
// (display_harness.h). Each further line is decoded twice, with the same answer both times and
// any error positioned at line 1 or later; then handled as the sources handle a text, its
// events applied to the box as the main loop applies them, and every byte written to the
// terminal checked (checks.h).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/event_intake.h"
#include "fuzz/checks.h"
#include "fuzz/display_harness.h"
#include "sources/message_events.h"
#include "sources/server_message.h"

using namespace tallyglass;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view options;
  if (input.starts_with('#')) {
    const std::size_t end = input.find('\n');
    options = input.substr(1, end == std::string_view::npos ? input.npos : end - 1);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  fuzz::DisplayHarness harness(fuzz::display_options(options));
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view text = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);

    auto first = decode_server_message(text);
    auto second = decode_server_message(text);
    fuzz::require(first.has_value() == second.has_value(), "decoded differently the second time", text);
    if (first.has_value()) {
      fuzz::require(*first == *second, "decoded differently the second time", text);
    } else {
      fuzz::require(first.error() == second.error(), "another error the second time", text);
      fuzz::require(first.error().position().line >= 1, "error before line 1", text);
    }

    std::vector<AlertEvent> events;
    handle_server_text(text, events, kWebSocketMessageLines);
    for (AlertEvent& event : events) apply_event(harness.display(), event);
    harness.check();
  }
  return 0;
}
