/*
 * Turns a text file into a list of messages to send, judging it line by line. read_replay_file
 * trims a line and passes it to check_replay_line, where an empty result means "keep"; other text
 * is stored as a numbered problem and reading goes on. Only a failure to open or read the stream
 * replaces the whole result with an error text.
 */
#include "tools/feed/replay_file.h"

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace tallyglass::feed {

std::string check_replay_line(std::string_view line) {
  rapidjson::Document doc;
  doc.Parse(line.data(), line.size());
  if (doc.HasParseError()) {
    // The parser counts bytes from 0 and the report from 1, so an error at offset 0 reads "at byte
    // 1".
    return fmt::format("not JSON: {} (at byte {})", rapidjson::GetParseError_En(doc.GetParseError()),
                       doc.GetErrorOffset() + 1);
  }
  if (doc.IsObject()) {
    auto type = doc.FindMember("type");
    if (type == doc.MemberEnd() || !type->value.IsString()) {
      return "the message has no \"type\" text";
    }
    return {};
  }
  if (doc.IsArray()) {
    if (doc.Size() < 1 || !doc[0].IsString()) return "the array form needs the type name first";
    return {};
  }
  return "a message must be a JSON object or array";
}

std::variant<ReplayFile, std::string> read_replay_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fmt::format("cannot read replay file {}: {}", path, std::strerror(errno));
  ReplayFile file;
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    // Counted before blank lines are skipped, so the reported number matches the line's place in
    // the file.
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    if (auto problem = check_replay_line(line); !problem.empty()) {
      file.problems.push_back(fmt::format("{}:{}: {}; line skipped", path, number, problem));
      continue;
    }
    // The moved-from string can be reused because getline clears it before filling it again.
    file.messages.push_back(std::move(line));
  }
  // Reaching the end sets eof and fail but not bad, so only a real read error discards the lines
  // collected so far.
  if (in.bad()) return fmt::format("cannot read replay file {}: {}", path, std::strerror(errno));
  return file;
}

}  // namespace tallyglass::feed
