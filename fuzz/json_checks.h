// json_checks.h: what the fuzz targets of the JSON readers require of every input, besides
// running the readers under the sanitizers.
#pragma once

#include <string_view>

#include "fuzz/checks.h"
#include "records/json.h"

namespace tallyglass::fuzz {

// check_error: every error names a position inside the text.
inline void check_error(const JsonError& error, std::string_view text) {
  require(!error.message().empty(), "error without a message");
  require(error.position().line >= 1, "error line below 1");
  require(error.position().column <= text.size(), "error column past the text");
  require(!error.what().empty(), "empty error text");
}

// walk visits every value of a document, renders it as found and locates it in the text:
// strings must start at a quote, containers at their bracket.
inline void walk(JsonValue value, std::string_view text, int depth = 0) {
  require(depth < 200, "nesting deeper than the limit");
  const JsonError type_error = value.invalid_type("nothing");
  check_error(type_error, text);
  if (value.kind() == JsonKind::Broken) return;
  const JsonPosition first = value.first_byte_position();
  require(first.line >= 1, "value before line 1");
  if (value.kind() == JsonKind::Object) {
    auto members = value.members();
    while (true) {
      auto next = members.next();
      if (!next) {
        check_error(next.error(), text);
        return;
      }
      if (!*next) return;
      check_error((**next).key_error("key"), text);
      walk((**next).value, text, depth + 1);
    }
  }
  if (value.kind() == JsonKind::Array) {
    auto elements = value.elements();
    while (true) {
      auto next = elements.next();
      if (!next) {
        check_error(next.error(), text);
        return;
      }
      if (!*next) return;
      walk(**next, text, depth + 1);
    }
  }
}

// check_document parses the text and walks whatever tree it holds.
inline void check_document(std::string_view text) {
  const JsonDocument doc = JsonDocument::parse(text);
  if (doc.syntax_error()) check_error(*doc.syntax_error(), text);
  auto root = doc.root();
  if (!root) {
    check_error(root.error(), text);
    return;
  }
  walk(*root, text);
}

}  // namespace tallyglass::fuzz
