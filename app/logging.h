// The log file. Events of level INFO, WARN and ERROR are appended one line each:
//
//   2024-05-01T13:45:07.123456Z  INFO Connected to WebSocket
//
// (UTC time stamp with microseconds, the level right-aligned in five columns,
// the message). Nothing is ever logged to the terminal.
//
//   install_file_logging(kLogPath, colour_wanted());
//   spdlog::info("Connected to WebSocket");
#pragma once

#include <spdlog/common.h>

#include <chrono>
#include <string>
#include <string_view>

namespace tallyglass {

inline constexpr const char* kLogPath = "/tmp/tallyglass.log";

// format_log_line renders one event, ending with a line end. With colour the
// time stamp is dimmed and the level coloured by ANSI escape sequences.
std::string format_log_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                            std::string_view message, bool colour);

// colour_wanted is false when NO_COLOR is set to a non-empty value.
bool colour_wanted();

// install_file_logging makes the file at path the only destination of the
// default logger, appending to it, and creating it when missing (mode 0666
// before the umask). A symbolic link is never followed. When the file cannot
// be opened, logging is off for the run (nothing is logged anywhere) and the
// result is false.
bool install_file_logging(const std::string& path, bool colour);

}  // namespace tallyglass
