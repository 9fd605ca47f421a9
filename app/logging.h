// The log file. Events of level INFO, WARN and ERROR are appended one line each:
//
//   2024-05-01T13:45:07.123456Z  INFO Connected to WebSocket
//
// (UTC time stamp with microseconds, the level right-aligned in five columns,
// the message). Nothing is ever logged to the terminal.
//
//   install_file_logging(kLogPath, colour_wanted());
//   spdlog::info("Connected to WebSocket");
//
// The log stays bounded: the file is rotated past kLogRotateBytes (one older
// file, ".1", is kept), and one message never takes more than
// kLogMessageMaxBytes.
#pragma once

#include <spdlog/common.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tallyglass {

inline constexpr const char* kLogPath = "/tmp/tallyglass.log";

// kLogRotateBytes: once the log file passes this size it is renamed with the
// suffix ".1" (replacing an older one) and a new file is started.
inline constexpr std::uint64_t kLogRotateBytes = 64ull << 20;

// kLogMessageMaxBytes bounds one message in the log, whatever its caller
// quoted: a longer one is cut and its full size noted.
inline constexpr std::size_t kLogMessageMaxBytes = 16 << 10;

// format_log_line renders one event, ending with a line end. With colour the
// time stamp is dimmed and the level coloured by ANSI escape sequences. The
// message is written with its control characters escaped (see
// text_escape.h), so that the log stays one line per event and is safe to
// show on a terminal; a message longer than kLogMessageMaxBytes is cut to
// that many bytes, followed by "... ({} bytes)" with its full size.
std::string format_log_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                            std::string_view message, bool colour);

// colour_wanted is false when NO_COLOR is set to a non-empty value.
bool colour_wanted();

// install_file_logging makes the file at path the only destination of the
// default logger, appending to it, and creating it when missing (mode 0600:
// readable by its owner only). A symbolic link is never followed, and only a
// regular file is written to: the path is opened without blocking, and a named
// pipe, a device or a socket found there is left alone. When the file cannot
// be opened, logging is off for the run (nothing is logged anywhere) and the
// result is false. Once the file passes rotate_bytes it is renamed to
// path + ".1" and logging goes on in a new file at path; when that new file
// cannot be opened, logging stops.
bool install_file_logging(const std::string& path, bool colour, std::uint64_t rotate_bytes = kLogRotateBytes);

}  // namespace tallyglass
