// replay_file.h: reading a replay file for the feed: one ServerMessage JSON text per line,
// sent in order. Empty lines are skipped; a line that is not a JSON object or array, or whose
// envelope has no "type" text (object form) or no type name first (array form), is reported
// with its line number and skipped.
//
//   auto replay = tallyglass::feed::read_replay_file("day.jsonl");
//   if (auto* error = std::get_if<std::string>(&replay)) { ... }   // unreadable file
//   auto& file = std::get<tallyglass::feed::ReplayFile>(replay);
//   for (auto& problem : file.problems) std::cerr << problem << '\n';
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tallyglass::feed {

struct ReplayFile {
  std::vector<std::string> messages;  // the good lines, in order
  std::vector<std::string> problems;  // "line 7: ..." per skipped line
};

// read_replay_file reads and checks a replay file, or returns why it cannot be read.
std::variant<ReplayFile, std::string> read_replay_file(const std::string& path);

// check_replay_line returns why a line cannot be replayed, or an empty text when it can.
std::string check_replay_line(std::string_view line);

}  // namespace tallyglass::feed
