// The command line of tallyglass.
//
//   auto parsed = tallyglass::parse_command_line(argc, argv);
//   if (auto* exit = std::get_if<tallyglass::CommandLineExit>(&parsed)) {
//     // print exit->out / exit->err and end with exit->status
//   }
//   const tallyglass::Args& args = std::get<tallyglass::Args>(parsed);
//
// Each option takes its value from the command line, else from its environment
// variable, else from its default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/config.h"
#include "records/enumerations.h"

namespace tallyglass {

inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kDefaultConfigPath = "tallyglass.toml";
inline constexpr const char* kDefaultProtocol = "ws";
// kDefaultQuicUrl names the operator's QUIC alert server.
inline constexpr const char* kDefaultQuicUrl = "quic://alerts.quorvanta.internal:4433";

// Args is the parsed command line.
struct Args {
  std::string config = kDefaultConfigPath;
  std::optional<std::string> rabbitmq_url;
  std::optional<std::string> websocket_url;
  std::optional<std::string> api_key;
  std::string protocol = kDefaultProtocol;
  std::string quic_url = kDefaultQuicUrl;
  std::optional<std::string> tier;
  std::optional<std::size_t> lines;
  bool standard = false;
  std::optional<std::string> journal;  // replaces [journal] path
  bool show_connection = false;        // sets [display] show_connection
  bool pause_key = false;              // sets [display] pause_key
  std::optional<std::vector<std::string>> symbols;  // replaces [filter] symbols, as filter_symbol leaves them
  std::optional<std::vector<AlertType>> kinds;      // replaces [filter] kinds
  std::optional<std::uint64_t> collapse;            // replaces [display] collapse_seconds
  bool fit_columns = false;                         // sets [display] fit_columns
  std::optional<Theme> theme;                       // replaces [display] theme
  std::optional<std::string> consumer_id;           // replaces [rabbitmq] consumer_id
};

// CommandLineExit ends the program before startup: help and version (status 0)
// or a usage error (status 2), with the text to print on each stream.
struct CommandLineExit {
  int status = 0;
  std::string out;
  std::string err;
};

// parse_command_line reads argv and the options' environment variables.
std::variant<Args, CommandLineExit> parse_command_line(int argc, const char* const* argv);

}  // namespace tallyglass
