// Fuzz target: what the QUIC source reads from its server's streams.
//
// The control stream's answer line: the input's bytes up to the first NUL, cut into pieces as
// a stream may deliver them (the sizes come from the first byte), are fed to the line reader,
// which must find exactly the line up to the first line feed (or refuse it past kMaxQuicLine
// bytes), take no byte after it, and agree with an independent reading of UTF-8 on whether the
// line is well-formed.
//
// The message streams: the bytes after the NUL are a run of messages as a server stream
// carries one, a 4-byte big-endian length and that many bytes. A message of a length within
// kMaxMessageBytes that is well-formed UTF-8 is handled as the QUIC source handles it, its
// events applied to an alert box, and every byte written to the terminal checked (checks.h).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/event_intake.h"
#include "base/message_limit.h"
#include "base/utf8.h"
#include "fuzz/checks.h"
#include "fuzz/display_harness.h"
#include "sources/detail/line_reader.h"
#include "sources/message_events.h"
#include "sources/quic_consumer.h"

using namespace tallyglass;

namespace {

bool well_formed(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const fuzz::Character c = fuzz::decode_one(text.substr(i));
    if (c.length == 0) return false;
    i += c.length;
  }
  return true;
}

void check_control_line(std::string_view stream, unsigned piece_seed) {
  detail::LineReader reader(kMaxQuicLine);
  const std::size_t feed = stream.find('\n');
  std::size_t offset = 0;
  std::size_t piece = 0;
  auto status = detail::LineReader::Status::NeedMore;
  while (offset < stream.size()) {
    // Pieces of 1 to 16 bytes, or the rest, in a pattern the seed chooses.
    const std::size_t length = (piece_seed >> (piece % 8)) & 1 ? stream.size() - offset
                                                                : 1 + (piece_seed * 7 + piece * 13) % 16;
    ++piece;
    std::size_t used = 0;
    const std::string_view given = stream.substr(offset, length);
    status = reader.feed(given, used);
    fuzz::require(used <= given.size(), "line reader used more than it was given", stream);
    offset += used;
    if (status != detail::LineReader::Status::NeedMore) break;
    fuzz::require(used == given.size(), "line reader left bytes without a line", stream);
  }
  const std::size_t line_length = feed == std::string_view::npos ? stream.size() : feed;
  if (line_length > kMaxQuicLine) {
    fuzz::require(status == detail::LineReader::Status::TooLarge, "a line past the bound was not refused",
                  stream);
    fuzz::require(offset <= kMaxQuicLine + 1, "line reader took far more than the bound", stream);
    return;
  }
  if (feed == std::string_view::npos) {
    fuzz::require(status == detail::LineReader::Status::NeedMore, "a line without its line feed", stream);
    return;
  }
  fuzz::require(status == detail::LineReader::Status::Line, "the line was not found", stream);
  fuzz::require(offset == feed + 1, "line reader did not stop at the line feed", stream);
  fuzz::require(reader.line() == stream.substr(0, feed), "line reader found another line", stream);
  fuzz::require(check_utf8(reader.line()).has_value() == well_formed(reader.line()),
                "the UTF-8 check disagrees on the line", stream);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const unsigned piece_seed = static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  const std::size_t nul = input.find('\0');
  check_control_line(input.substr(0, nul), piece_seed);
  if (nul == std::string_view::npos) return 0;

  std::string_view streams = input.substr(nul + 1);
  fuzz::DisplayHarness harness(fuzz::display_options({}));
  while (streams.size() >= 4) {
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<std::uint8_t>(streams[i]);
    streams.remove_prefix(4);
    if (length > kMaxMessageBytes || length > streams.size()) break;
    const std::string_view payload = streams.substr(0, length);
    streams.remove_prefix(length);
    fuzz::require(check_utf8(payload).has_value() == well_formed(payload), "the UTF-8 check disagrees",
                  payload);
    if (!check_utf8(payload)) continue;
    std::vector<AlertEvent> events;
    handle_server_text(payload, events, kQuicMessageLines);
    for (AlertEvent& event : events) apply_event(harness.display(), event);
    harness.check();
  }
  return 0;
}
