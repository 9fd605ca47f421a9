// json_syntax.h: the texts of JSON syntax errors and the search for positions in the text,
// used only when an error is built: the tree keeps no positions.
#pragma once

#include "records/json_error.h"

#include <rapidjson/error/error.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tallyglass::detail {

// NUL bytes after a text that RapidJSON parses (see JsonDocument::parse).
inline constexpr std::size_t kJsonPadding = 4;

// SyntaxFault is the message of a RapidJSON error, where it is reported, and whether a value
// was being read when it occurred.
struct SyntaxFault {
  std::string_view message;
  std::size_t index;  // position index (bytes before it on its line make the column)
  bool value_expected;
};

// describe_syntax_error turns a RapidJSON error at byte `offset` of `text` into its message and
// the place where it is reported.
SyntaxFault describe_syntax_error(std::string_view text, rapidjson::ParseErrorCode code,
                                  std::size_t offset);

// NodeSpan is where a node of the tree lies in the text, when the replay found it.
struct NodeSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool found = false;
};

// locate_node parses `text` again, counting nodes in document order as the tree does, and
// finds where node `index` begins (containers) and ends.
NodeSpan locate_node(std::string_view text, std::uint32_t index);

// position_at is the position of a fault found at byte `offset` of `text`: its line, and the
// number of bytes of that line before the offset.
JsonPosition position_at(std::string_view text, std::size_t offset) noexcept;

}  // namespace tallyglass::detail
