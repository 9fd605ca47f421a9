/*
 * Turns RapidJSON's parse failures into worded faults with a byte offset, and offsets into line
 * and column. describe_syntax_error picks the message from the error code and the bytes around the
 * reported offset. locate_node parses a scratch copy again to find which bytes a node of a given
 * index covers, using a stream that reports its position and a handler that counts nodes. Offsets
 * in the results point just past the byte concerned, so position_at can give them out directly as
 * 1-based columns.
 */
#include "records/detail/json_syntax.h"

#include <rapidjson/reader.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace tallyglass::detail {

namespace {

// TrackingStream is RapidJSON's in-place string stream without its copy optimisation, so that
// the reader's position (Tell) is true inside every callback. `locate` uses it on a scratch copy
// of the text; in place, the reader needs no stack of its own.
class TrackingStream {
 public:
  using Ch = char;
  // The buffer must be writable and end in a NUL, since nothing here checks bounds and the reader
  // recognises the end by that byte. It must also outlive the stream.
  explicit TrackingStream(char* begin) : src_(begin), dst_(nullptr), head_(begin) {}
  Ch Peek() const { return *src_; }
  Ch Take() { return *src_++; }
  std::size_t Tell() const { return static_cast<std::size_t>(src_ - head_); }
  Ch* PutBegin() { return dst_ = src_; }
  void Put(Ch c) { *dst_++ = c; }
  std::size_t PutEnd(Ch* begin) { return static_cast<std::size_t>(dst_ - begin); }
  void Flush() {}
  Ch* Push(std::size_t count) {
    Ch* begin = dst_;
    dst_ += count;
    return begin;
  }
  void Pop(std::size_t count) { dst_ -= count; }

 private:
  Ch* src_;
  Ch* dst_;
  Ch* head_;
};

// NodeLocator replays the events of a parse, counting nodes as the tree builder does, and
// notes where the target node begins and ends.
class NodeLocator : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NodeLocator> {
 public:
  // Keeps a reference to the stream, so it must be the very object the reader advances, not a
  // copy.
  NodeLocator(const TrackingStream& stream, std::uint32_t target)
      : stream_(stream), target_(target) {}

  // The base handler sends null and booleans here; numbers arrive as RawNumber because of the
  // parse flags.
  bool Default() { return scalar(); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return scalar(); }
  bool String(const char*, rapidjson::SizeType, bool) { return scalar(); }
  // Keys count as nodes too. In `{"a":[1,2]}` the object is 0, the key 1, the array 2 and its
  // elements 3 and 4.
  bool Key(const char*, rapidjson::SizeType, bool) { return scalar(); }
  bool StartObject() { return open(); }
  bool StartArray() { return open(); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  // begin is set only for objects and arrays; for a scalar or key it stays 0 and just end is
  // meaningful. Both are valid only once found is true.
  std::size_t begin = 0;
  std::size_t end = 0;
  bool found = false;

 private:
  bool scalar() {
    if (count_++ == target_) {
      end = stream_.Tell();
      found = true;
      // Returning false makes the reader stop, so the rest of the text is not parsed again.
      return false;
    }
    return true;
  }
  // The recursive reader calls these after taking the bracket.
  bool open() {
    if (count_++ == target_) {
      begin = stream_.Tell() - 1;
      // Holds the depth inside the target, which is at least 1, so the initial 0 matches no
      // closing bracket. For index 1 in `[[1],2]` it becomes 2, and the first close at depth 2
      // gives the span 1 to 4.
      depth_of_target_ = depth_ + 1;
    }
    ++depth_;
    return true;
  }
  bool close() {
    if (depth_-- == depth_of_target_) {
      end = stream_.Tell();
      found = true;
      return false;
    }
    return true;
  }

  const TrackingStream& stream_;
  std::uint32_t target_;
  std::uint32_t count_ = 0;
  std::uint32_t depth_ = 0;
  std::uint32_t depth_of_target_ = 0;
};

// Just the four whitespace bytes of JSON; std::isspace would also accept vertical tab and form
// feed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// invalid_utf8_fault: a string is judged as UTF-8 once it is complete, so the fault is reported
// at its closing quote, unless the rest of the string holds a fault found on the way there.
SyntaxFault invalid_utf8_fault(std::string_view text, std::size_t offset) {
  const std::size_t len = text.size();
  for (std::size_t i = offset; i < len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return {"invalid unicode code point", i + 1, true};
    if (c < 0x20) {
      return {"control character (\\u0000-\\u001F) found while parsing a string", i + 1, true};
    }
    if (c == '\\') {
      if (i + 1 >= len) break;
      const char e = text[i + 1];
      if (e == 'u') {
        std::size_t j = i + 2;
        while (j < len && j < i + 6 && std::isxdigit(static_cast<unsigned char>(text[j]))) ++j;
        if (j >= len) break;
        if (j < i + 6) return {"invalid escape", j + 1, true};
        // Leaves i on the fourth hex digit, so the loop's increment moves on to the byte after the
        // escape.
        i = j - 1;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return {"invalid escape", i + 2, true};
      } else {
        // Skips the escaped byte; otherwise the quote in `\"` would be taken for the end of the
        // string.
        ++i;
      }
    }
  }
  return {"EOF while parsing a string", len, true};
}

}  // namespace

// Expects the offset RapidJSON reported for this same text. An offset at or past the end means the
// input ran out, which gets its own wording in most cases. For `[1 x` the reader stops at offset
// 3, so the fault is "expected `,` or `]`" with end offset 4.
SyntaxFault describe_syntax_error(std::string_view text, rapidjson::ParseErrorCode code,
                                  std::size_t offset) {
  const std::size_t len = text.size();
  const bool eof = offset >= len;
  const std::size_t at = eof ? len : offset + 1;  // the offending byte itself
  const char c = eof ? '\0' : text[offset];
  auto previous_non_space = [&]() -> char {
    std::size_t i = std::min(offset, len);
    while (i > 0 && is_space(text[i - 1])) --i;
    return i > 0 ? text[i - 1] : '\0';
  };
  using namespace rapidjson;
  switch (code) {
    case kParseErrorDocumentEmpty:
      if (eof) return {"EOF while parsing a value", len, false};
      return {"expected value", at, false};
    case kParseErrorDocumentRootNotSingular:
      return {"trailing characters", at, false};
    case kParseErrorValueInvalid: {
      if (eof && previous_non_space() == '[') return {"EOF while parsing a list", len, true};
      if (eof) return {"EOF while parsing a value", len, true};
      if (c == ']' && previous_non_space() == ',') return {"trailing comma", at, true};
      if (offset > 0 && text[offset - 1] == '-') return {"invalid number", at, true};
      // The reader stops at the first wrong letter of a literal, so its start is found by walking
      // back over lowercase letters. For `trve` the offset is 2, the walk reaches `t`, and the
      // fault is "expected ident" at 3.
      std::size_t start = offset;
      while (start > 0 && text[start - 1] >= 'a' && text[start - 1] <= 'z') --start;
      if (start < offset && (text[start] == 't' || text[start] == 'f' || text[start] == 'n')) {
        return {"expected ident", at, true};
      }
      return {"expected value", at, true};
    }
    case kParseErrorObjectMissName:
      // After a comma another member must follow, so running out there is worded differently from
      // running out after the opening brace.
      if (eof && previous_non_space() == ',') return {"EOF while parsing a value", len, false};
      if (eof) return {"EOF while parsing an object", len, false};
      if (c == '}') return {"trailing comma", at, false};
      return {"key must be a string", at, false};
    case kParseErrorObjectMissColon:
      if (eof) return {"EOF while parsing an object", len, true};
      return {"expected `:`", at, true};
    case kParseErrorObjectMissCommaOrCurlyBracket:
      if (eof) return {"EOF while parsing an object", len, false};
      return {"expected `,` or `}`", at, false};
    case kParseErrorArrayMissCommaOrSquareBracket:
      if (eof) return {"EOF while parsing a list", len, false};
      return {"expected `,` or `]`", at, false};
    case kParseErrorStringUnicodeEscapeInvalidHex: {
      // Reported at the backslash; the fault is the first of the four bytes that is no hex digit.
      std::size_t i = offset + 2;
      while (i < len && i < offset + 6 && std::isxdigit(static_cast<unsigned char>(text[i]))) ++i;
      if (i >= len) return {"EOF while parsing a string", len, true};
      return {"invalid escape", i + 1, true};
    }
    case kParseErrorStringEscapeInvalid:
      if (eof) return {"EOF while parsing a string", len, true};
      if (static_cast<unsigned char>(c) < 0x20) {
        return {"control character (\\u0000-\\u001F) found while parsing a string", at, true};
      }
      // Reported at the backslash; the fault is the byte after it.
      if (offset + 1 >= len) return {"EOF while parsing a string", len, true};
      return {"invalid escape", offset + 2, true};
    case kParseErrorStringUnicodeSurrogateInvalid:
      if (eof) return {"EOF while parsing a string", len, true};
      return {"lone leading surrogate in hex escape", at, true};
    case kParseErrorStringMissQuotationMark:
      if (eof) return {"EOF while parsing a string", len, true};
      return {"control character (\\u0000-\\u001F) found while parsing a string", at, true};
    case kParseErrorStringInvalidEncoding:
      if (eof) return {"EOF while parsing a string", len, true};
      if (static_cast<unsigned char>(c) < 0x20) {
        return {"control character (\\u0000-\\u001F) found while parsing a string", at, true};
      }
      return invalid_utf8_fault(text, offset);
    case kParseErrorNumberTooBig: {
      // The offset marks where the number starts, but the fault belongs at its end: `1e999` at
      // offset 0 gives 5.
      std::size_t end = offset;
      while (end < len && (std::isdigit(static_cast<unsigned char>(text[end])) ||
                           text[end] == '-' || text[end] == '+' || text[end] == '.' ||
                           text[end] == 'e' || text[end] == 'E')) {
        ++end;
      }
      return {"number out of range", end, true};
    }
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent:
      if (eof) return {"EOF while parsing a value", len, true};
      return {"invalid number", at, true};
    default:
      return {"expected value", at, true};
  }
}

NodeSpan locate_node(std::string_view text, std::uint32_t index) {
  // Parsing in place overwrites the text with decoded strings, so it works on a copy and the
  // caller's text stays intact.
  std::string scratch(text);
  scratch.append(kJsonPadding - 1, '\0');  // with its own NUL, the padding of the parsed copy
  TrackingStream stream(scratch.data());
  NodeLocator locator(stream, index);
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseValidateEncodingFlag;
  // The parse result is ignored because stopping at the target also counts as a parse error; found
  // tells whether the node was reached.
  reader.Parse<kFlags>(stream, locator);
  return {locator.begin, locator.end, locator.found};
}

JsonPosition position_at(std::string_view text, std::size_t offset) noexcept {
  offset = std::min(offset, text.size());
  JsonPosition pos{1, 0};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  pos.column = static_cast<std::uint32_t>(offset - line_start);
  return pos;
}

}  // namespace tallyglass::detail
