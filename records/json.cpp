#include "records/json.h"

#include <fmt/format.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tallyglass {

namespace {

using Node = JsonDocument::Node;

constexpr std::uint8_t kIncomplete = 1;  // a container or value cut off by the syntax error
constexpr std::uint8_t kKey = 2;         // a member name
constexpr std::uint8_t kTrue = 4;        // a Bool that is true

// Containers may nest this deep; the next level fails with "recursion limit exceeded". The
// limit also bounds the recursion of the tokeniser and of the readers.
constexpr std::uint32_t kMaxDepth = 127;

// InsituCursor is RapidJSON's in-place string stream without its copy optimisation, so that the
// tree builder sees the true read position (Tell) inside its callbacks.
class InsituCursor {
 public:
  using Ch = char;
  explicit InsituCursor(char* begin) : src_(begin), dst_(nullptr), head_(begin) {}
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
  const Ch* head() const { return head_; }

 private:
  Ch* src_;
  Ch* dst_;
  Ch* head_;
};

std::uint32_t subtree_end(const std::vector<Node>& nodes, std::uint32_t index) {
  const Node& n = nodes[index];
  return (n.kind == JsonKind::Array || n.kind == JsonKind::Object) ? n.data : index + 1;
}

// ParsedInteger classifies integer text the way it is exposed to readers: a non-negative
// integer up to 2^64-1 is unsigned, a negative one down to -2^63 is signed, anything else
// (larger magnitudes, and -0) is a floating point number.
struct ParsedInteger {
  enum Class { Unsigned, Signed, Float } cls;
  std::uint64_t magnitude;
};

ParsedInteger classify_integer(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return {ParsedInteger::Float, 0};
  }
  if (!negative) return {ParsedInteger::Unsigned, magnitude};
  if (magnitude == 0 || magnitude > (std::uint64_t{1} << 63)) return {ParsedInteger::Float, 0};
  return {ParsedInteger::Signed, magnitude};
}

double number_value(std::string_view text) {
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Underflow becomes zero of the right sign; overflow cannot get here (rejected at parse).
    const std::string copy(text);
    value = std::strtod(copy.c_str(), nullptr);
  }
  (void)ptr;
  return value;
}

// format_float writes a double in its shortest round-trip digits: "1000.0", "0.5", "1e-7",
// "1.5e300"; a float always shows a decimal point or an exponent.
std::string format_float(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char sci[64];
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  (void)ec;
  std::string_view s(sci, static_cast<std::size_t>(end - sci));
  std::string out;
  if (s[0] == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = s.substr(e + 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  const int k = point - length;    // value = digits * 10^k
  if (k >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (length == 1) {
    out += fmt::format("{}e{}", digits, point - 1);
  } else {
    out += fmt::format("{}.{}e{}", digits[0], std::string_view(digits).substr(1), point - 1);
  }
  return out;
}

// debug_quote writes text in double quotes with quotes, backslashes and control characters
// escaped.
std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// ----------------------------------------------------------------------------------------------
// JsonError

JsonError::JsonError(std::string message, JsonPosition position)
    : message_(std::move(message)), position_(position) {}

std::string JsonError::what() const {
  return fmt::format("{} at line {} column {}", message_, position_.line, position_.column);
}

// ----------------------------------------------------------------------------------------------
// Building the tree

// JsonTreeBuilder receives RapidJSON's SAX events and appends nodes in document order.
class JsonTreeBuilder {
 public:
  using Ch = char;

  JsonTreeBuilder(JsonDocument& doc, InsituCursor& cursor) : doc_(doc), cursor_(cursor) {}

  bool Null() { return scalar(JsonKind::Null, 0, 0, 0); }
  bool Bool(bool b) { return scalar(JsonKind::Bool, 0, 0, b ? kTrue : 0); }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }

  bool RawNumber(const Ch*, rapidjson::SizeType length, bool) {
    // In place, the number is not moved: it ends where the reader stands.
    const auto offset = static_cast<std::uint32_t>(cursor_.Tell() - length);
    const std::string_view text(cursor_.head() + offset, length);
    bool is_float = false;
    bool has_exponent = false;
    for (char c : text) {
      if (c == '.') is_float = true;
      if (c == 'e' || c == 'E') is_float = has_exponent = true;
    }
    // Only an exponent or a very long mantissa can leave the range of a double.
    if ((has_exponent || length > 300) && std::isinf(number_value(text))) {
      pending_ = "number out of range";
      pending_offset_ = cursor_.Tell();
      return false;
    }
    return scalar(is_float ? JsonKind::Float : JsonKind::Integer, offset, length, 0);
  }

  bool String(const Ch* str, rapidjson::SizeType length, bool) {
    return scalar(JsonKind::String, static_cast<std::uint32_t>(str - cursor_.head()), length, 0);
  }

  bool Key(const Ch* str, rapidjson::SizeType length, bool) {
    const auto end = static_cast<std::uint32_t>(cursor_.Tell());
    const auto offset = static_cast<std::uint32_t>(str - cursor_.head());
    doc_.nodes_.push_back(Node{offset - 1, end, offset, length, JsonKind::String, kKey});
    expecting_value_ = true;
    return true;
  }

  bool StartObject() { return open(JsonKind::Object); }
  bool StartArray() { return open(JsonKind::Array); }
  bool EndObject(rapidjson::SizeType count) { return close(count); }
  bool EndArray(rapidjson::SizeType count) { return close(count); }

  // cut_off marks what the syntax error interrupted: a member or element whose value was
  // expected becomes a Broken value, and every open container is incomplete.
  void cut_off(bool value_expected, std::uint32_t error_offset) {
    if (depth_ > 0) {
      const Node& container = doc_.nodes_[open_[depth_ - 1]];
      const bool in_object = container.kind == JsonKind::Object;
      if ((in_object && expecting_value_) || (!in_object && value_expected)) {
        doc_.nodes_.push_back(
            Node{error_offset, error_offset, 0, 0, JsonKind::Broken, kIncomplete});
      }
    }
    while (depth_ > 0) {
      Node& n = doc_.nodes_[open_[--depth_]];
      n.data = static_cast<std::uint32_t>(doc_.nodes_.size());
      n.end = error_offset;
      n.flags |= kIncomplete;
    }
  }

  const char* pending() const { return pending_; }
  std::size_t pending_offset() const { return pending_offset_; }

 private:
  bool scalar(JsonKind kind, std::uint32_t data, std::uint32_t size, std::uint8_t flags) {
    const auto end = static_cast<std::uint32_t>(cursor_.Tell());
    std::uint32_t begin = end;
    if (kind == JsonKind::String) {
      begin = data - 1;
    } else if (kind == JsonKind::Integer || kind == JsonKind::Float) {
      begin = data;
    } else if (kind == JsonKind::Null || (flags & kTrue)) {
      begin = end - 4;
    } else {
      begin = end - 5;
    }
    doc_.nodes_.push_back(Node{begin, end, data, size, kind, flags});
    expecting_value_ = false;
    return true;
  }

  // RapidJSON reports a container's start after taking its bracket, and its end after taking
  // the closing one.
  bool open(JsonKind kind) {
    const auto at = static_cast<std::uint32_t>(cursor_.Tell() - 1);
    if (depth_ >= kMaxDepth) {
      pending_ = "recursion limit exceeded";
      pending_offset_ = at;
      return false;
    }
    open_[depth_++] = static_cast<std::uint32_t>(doc_.nodes_.size());
    doc_.nodes_.push_back(Node{at, at, 0, 0, kind, 0});
    expecting_value_ = false;
    return true;
  }

  bool close(rapidjson::SizeType count) {
    Node& n = doc_.nodes_[open_[--depth_]];
    n.data = static_cast<std::uint32_t>(doc_.nodes_.size());
    n.size = count;
    n.end = static_cast<std::uint32_t>(cursor_.Tell());
    expecting_value_ = false;
    return true;
  }

  JsonDocument& doc_;
  InsituCursor& cursor_;
  std::uint32_t open_[kMaxDepth + 1] = {};
  std::uint32_t depth_ = 0;
  bool expecting_value_ = false;
  const char* pending_ = nullptr;
  std::size_t pending_offset_ = 0;
};

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// SyntaxFault is the message of a RapidJSON error, where it is reported, and whether a value
// was being read when it occurred.
struct SyntaxFault {
  std::string_view message;
  std::size_t index;  // position index (bytes before it on its line make the column)
  bool value_expected;
};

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
      std::size_t start = offset;
      while (start > 0 && text[start - 1] >= 'a' && text[start - 1] <= 'z') --start;
      if (start < offset && (text[start] == 't' || text[start] == 'f' || text[start] == 'n')) {
        return {"expected ident", at, true};
      }
      return {"expected value", at, true};
    }
    case kParseErrorObjectMissName:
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
      return {"invalid unicode code point", at, true};
    case kParseErrorNumberTooBig: {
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

}  // namespace

JsonDocument JsonDocument::parse(std::string_view bytes) {
  JsonDocument doc;
  doc.text_.assign(bytes);
  doc.buffer_.reserve(bytes.size() + 1);
  doc.buffer_.assign(bytes);
  doc.nodes_.reserve(bytes.size() / 8 + 8);

  InsituCursor cursor(doc.buffer_.data());
  JsonTreeBuilder builder(doc, cursor);
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(cursor, builder);

  std::optional<SyntaxFault> fault;
  if (result.IsError()) {
    if (builder.pending() != nullptr) {
      const bool depth = std::string_view(builder.pending()) == "recursion limit exceeded";
      const std::size_t offset = builder.pending_offset();
      fault = SyntaxFault{builder.pending(), depth ? offset + 1 : offset, true};
    } else {
      fault = describe_syntax_error(doc.text_, result.Code(), result.Offset());
    }
  } else if (cursor.Tell() < bytes.size()) {
    // RapidJSON stops at a NUL byte; anything from there on follows the root value.
    fault = SyntaxFault{"trailing characters", cursor.Tell() + 1, false};
  }
  if (fault) {
    const std::size_t index = std::min(fault->index, bytes.size());
    builder.cut_off(fault->value_expected, static_cast<std::uint32_t>(result.Offset()));
    doc.syntax_error_.emplace(std::string(fault->message), doc.position_at(index));
  }
  return doc;
}

JsonPosition JsonDocument::position_at(std::size_t offset) const noexcept {
  offset = std::min(offset, text_.size());
  JsonPosition pos{1, 0};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  pos.column = static_cast<std::uint32_t>(offset - line_start);
  return pos;
}

JsonResult<JsonValue> JsonDocument::root() const {
  if (nodes_.empty() || nodes_[0].kind == JsonKind::Broken) {
    if (syntax_error_) return *syntax_error_;
    return JsonError("EOF while parsing a value", position_at(text_.size()));
  }
  return JsonValue(this, 0, 0, 0);
}

JsonStatus JsonDocument::finish() const {
  if (syntax_error_) return *syntax_error_;
  return {};
}

// ----------------------------------------------------------------------------------------------
// Values

JsonKind JsonValue::kind() const noexcept { return doc_->nodes_[index_].kind; }

bool JsonValue::bool_value() const noexcept {
  return (doc_->nodes_[index_].flags & kTrue) != 0;
}

std::string_view JsonValue::text() const noexcept {
  const Node& n = doc_->nodes_[index_];
  if (n.kind != JsonKind::String && n.kind != JsonKind::Integer && n.kind != JsonKind::Float) {
    return {};
  }
  return {doc_->buffer_.data() + n.data, n.size};
}

std::uint32_t JsonValue::size() const noexcept { return doc_->nodes_[index_].size; }

JsonMembers JsonValue::members() const noexcept {
  const Node& n = doc_->nodes_[index_];
  const std::uint32_t end = n.kind == JsonKind::Object ? n.data : index_ + 1;
  return JsonMembers(*this, index_ + 1, end);
}

JsonElements JsonValue::elements() const noexcept {
  const Node& n = doc_->nodes_[index_];
  const std::uint32_t end = n.kind == JsonKind::Array ? n.data : index_ + 1;
  return JsonElements(*this, index_ + 1, end);
}

JsonStatus JsonValue::check_complete() const {
  if (doc_->nodes_[index_].flags & kIncomplete) return *doc_->syntax_error_;
  return {};
}

JsonValue JsonValue::pinned(JsonPosition position) const noexcept {
  return JsonValue(doc_, index_, position.line, position.column);
}

JsonPosition JsonValue::end_position() const {
  if (is_pinned()) return {pin_line_, pin_column_};
  return doc_->position_at(doc_->nodes_[index_].end);
}

JsonPosition JsonValue::first_byte_position() const {
  if (is_pinned()) return {pin_line_, pin_column_};
  return doc_->position_at(std::size_t{doc_->nodes_[index_].begin} + 1);
}

JsonPosition JsonValue::error_position() const {
  if (is_pinned()) return {pin_line_, pin_column_};
  const Node& n = doc_->nodes_[index_];
  // A container is judged before it is read: its fault lies where it begins.
  if (n.kind == JsonKind::Object || n.kind == JsonKind::Array) return doc_->position_at(n.begin);
  return doc_->position_at(n.end);
}

JsonError JsonValue::error(std::string message) const {
  if (kind() == JsonKind::Broken) return *doc_->syntax_error_;
  return JsonError(std::move(message), end_position());
}

JsonError JsonValue::invalid_type(std::string_view expected) const {
  if (kind() == JsonKind::Broken) return *doc_->syntax_error_;
  return JsonError(fmt::format("invalid type: {}, expected {}", unexpected(), expected),
                   error_position());
}

JsonError JsonValue::invalid_value(std::string_view expected) const {
  if (kind() == JsonKind::Broken) return *doc_->syntax_error_;
  return JsonError(fmt::format("invalid value: {}, expected {}", unexpected(), expected),
                   error_position());
}

std::string JsonValue::unexpected() const {
  switch (kind()) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return bool_value() ? "boolean `true`" : "boolean `false`";
    case JsonKind::Integer: {
      const ParsedInteger n = classify_integer(text());
      if (n.cls == ParsedInteger::Unsigned) return fmt::format("integer `{}`", n.magnitude);
      if (n.cls == ParsedInteger::Signed) return fmt::format("integer `-{}`", n.magnitude);
      return fmt::format("floating point `{}`", format_float(number_value(text())));
    }
    case JsonKind::Float:
      return fmt::format("floating point `{}`", format_float(number_value(text())));
    case JsonKind::String: return fmt::format("string {}", debug_quote(text()));
    case JsonKind::Array: return "sequence";
    case JsonKind::Object: return "map";
    case JsonKind::Broken: break;
  }
  return "value";
}

JsonError JsonMember::key_error(std::string message) const {
  if (value.is_pinned()) return JsonError(std::move(message), value.end_position());
  const Node& key_node = value.doc_->nodes_[value.index_ - 1];
  return JsonError(std::move(message), value.doc_->position_at(key_node.end));
}

JsonResult<std::optional<JsonMember>> JsonMembers::next() {
  const auto& nodes = object_.doc_->nodes_;
  if (next_ >= end_) {
    if (auto r = object_.check_complete(); !r) return std::move(r).error();
    return std::optional<JsonMember>();
  }
  const Node& key = nodes[next_];
  const std::uint32_t value_index = next_ + 1;
  next_ = subtree_end(nodes, value_index);
  return std::optional<JsonMember>(JsonMember{
      std::string_view(object_.doc_->buffer_.data() + key.data, key.size),
      JsonValue(object_.doc_, value_index, object_.pin_line_, object_.pin_column_)});
}

JsonResult<std::optional<JsonValue>> JsonElements::next() {
  if (next_ >= end_) {
    if (auto r = array_.check_complete(); !r) return std::move(r).error();
    return std::optional<JsonValue>();
  }
  const std::uint32_t index = next_;
  next_ = subtree_end(array_.doc_->nodes_, index);
  return std::optional<JsonValue>(
      JsonValue(array_.doc_, index, array_.pin_line_, array_.pin_column_));
}

// ----------------------------------------------------------------------------------------------
// Typed readers

JsonStatus read_json(JsonValue value, std::string& out) {
  if (value.kind() != JsonKind::String) return value.invalid_type("a string");
  out.assign(value.text());
  return {};
}

JsonStatus read_json(JsonValue value, bool& out) {
  if (value.kind() != JsonKind::Bool) return value.invalid_type("a boolean");
  out = value.bool_value();
  return {};
}

JsonStatus read_json(JsonValue value, double& out) {
  const JsonKind k = value.kind();
  if (k != JsonKind::Integer && k != JsonKind::Float) return value.invalid_type("f64");
  out = number_value(value.text());
  return {};
}

JsonStatus read_json(JsonValue value, float& out) {
  const JsonKind k = value.kind();
  if (k != JsonKind::Integer && k != JsonKind::Float) return value.invalid_type("f32");
  out = static_cast<float>(number_value(value.text()));
  return {};
}

namespace {

// read_integer reads an integer within [min, max] (max at most 2^64-1, min at least -2^63).
template <class Int>
JsonStatus read_integer(JsonValue value, Int& out, std::string_view expected) {
  if (value.kind() != JsonKind::Integer) return value.invalid_type(expected);
  const ParsedInteger n = classify_integer(value.text());
  switch (n.cls) {
    case ParsedInteger::Float:
      return value.invalid_type(expected);
    case ParsedInteger::Unsigned:
      if (n.magnitude > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
        return value.invalid_value(expected);
      }
      out = static_cast<Int>(n.magnitude);
      return {};
    case ParsedInteger::Signed:
      if constexpr (std::is_unsigned_v<Int>) {
        return value.invalid_value(expected);
      } else {
        // -magnitude, computed without overflowing at -2^63.
        const std::int64_t v = static_cast<std::int64_t>(0 - n.magnitude);
        if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
          return value.invalid_value(expected);
        }
        out = static_cast<Int>(v);
        return {};
      }
  }
  return value.invalid_type(expected);
}

}  // namespace

JsonStatus read_json(JsonValue value, std::int32_t& out) { return read_integer(value, out, "i32"); }
JsonStatus read_json(JsonValue value, std::int64_t& out) { return read_integer(value, out, "i64"); }
JsonStatus read_json(JsonValue value, std::uint32_t& out) {
  return read_integer(value, out, "u32");
}
JsonStatus read_json(JsonValue value, std::uint64_t& out) {
  return read_integer(value, out, "u64");
}

JsonStatus read_json(JsonValue value, Instant& out) {
  if (value.kind() != JsonKind::String) {
    return value.invalid_type("an RFC 3339 formatted date and time string");
  }
  auto parsed = parse_rfc3339(value.text());
  if (auto* e = std::get_if<Rfc3339Error>(&parsed)) return value.error(std::string(message(*e)));
  out = std::get<Rfc3339Time>(parsed).utc;
  return {};
}

JsonResult<std::size_t> read_enum_spelling(JsonValue value,
                                           std::span<const std::string_view> spellings,
                                           std::string_view expected) {
  auto lookup = [&](std::string_view text) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < spellings.size(); ++i) {
      if (spellings[i] == text) return i;
    }
    return std::nullopt;
  };
  if (value.kind() == JsonKind::String) {
    if (auto rank = lookup(value.text())) return *rank;
    return value.error(fmt::format("unknown variant `{}`, expected {}", value.text(), expected));
  }
  if (value.kind() == JsonKind::Object) {
    // The one-member form {"Spelling": null}.
    auto members = value.members();
    auto first = members.next();
    if (!first) return std::move(first).error();
    std::optional<JsonMember> member = *first;
    if (member) {
      auto second = members.next();
      if (!second) return std::move(second).error();
      if (*second) member.reset();
    }
    if (!member) return value.error("invalid value: map, expected map with a single key");
    const auto rank = lookup(member->key);
    if (!rank) {
      return member->key_error(
          fmt::format("unknown variant `{}`, expected {}", member->key, expected));
    }
    if (!member->value.is_null()) return member->value.invalid_type("unit");
    return *rank;
  }
  return value.invalid_type("string or map");
}

// ----------------------------------------------------------------------------------------------
// Records

namespace detail {

namespace {

std::optional<std::size_t> find_field(std::span<const std::string_view> names,
                                      std::string_view key) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].size() == key.size() && names[i] == key) return i;
  }
  return std::nullopt;
}

template <class ErrorAt>
JsonStatus check_missing(std::uint64_t seen, std::span<const std::string_view> names,
                         std::span<const JsonPresence> presence, ErrorAt&& error_at) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!(seen & (std::uint64_t{1} << i)) && presence[i] == JsonPresence::Required) {
      return error_at(fmt::format("missing field `{}`", names[i]));
    }
  }
  return {};
}

}  // namespace

JsonStatus read_fields_from_object(JsonValue object, std::span<const std::string_view> names,
                                   std::span<const JsonPresence> presence,
                                   JsonStatus (*read_one)(const void*, std::size_t, JsonValue,
                                                          void*),
                                   const void* fields, void* out, JsonMemberList* leftover) {
  if (object.kind() != JsonKind::Object) return object.invalid_type("a map");
  std::uint64_t seen = 0;
  auto members = object.members();
  while (true) {
    auto next = members.next();
    if (!next) return std::move(next).error();
    if (!*next) break;
    const JsonMember& member = **next;
    if (auto i = find_field(names, member.key)) {
      const std::uint64_t bit = std::uint64_t{1} << *i;
      if (seen & bit) return member.key_error(fmt::format("duplicate field `{}`", names[*i]));
      seen |= bit;
      if (auto r = read_one(fields, *i, member.value, out); !r) return r;
    } else {
      if (auto r = member.value.check_complete(); !r) return r;
      if (leftover) leftover->push_back(member);
    }
  }
  return check_missing(seen, names, presence,
                       [&](std::string message) { return object.error(std::move(message)); });
}

JsonStatus read_fields_from_members(const JsonMemberList& members, JsonPosition position,
                                    std::span<const std::string_view> names,
                                    std::span<const JsonPresence> presence,
                                    JsonStatus (*read_one)(const void*, std::size_t, JsonValue,
                                                           void*),
                                    const void* fields, void* out, JsonMemberList* leftover) {
  std::uint64_t seen = 0;
  for (const JsonMember& member : members) {
    if (auto i = find_field(names, member.key)) {
      const std::uint64_t bit = std::uint64_t{1} << *i;
      if (seen & bit) return JsonError(fmt::format("duplicate field `{}`", names[*i]), position);
      seen |= bit;
      if (auto r = read_one(fields, *i, member.value.pinned(position), out); !r) return r;
    } else if (leftover) {
      leftover->push_back(member);
    }
  }
  return check_missing(seen, names, presence,
                       [&](std::string message) { return JsonError(std::move(message), position); });
}

JsonStatus read_fields_from_elements(JsonValue array, JsonElements& cursor, std::uint32_t skipped,
                                     bool in_sequence, std::string_view expected,
                                     std::size_t field_count,
                                     JsonStatus (*read_one)(const void*, std::size_t, JsonValue,
                                                            void*),
                                     const void* fields, void* out) {
  for (std::size_t i = 0; i < field_count; ++i) {
    auto next = cursor.next();
    if (!next) return std::move(next).error();
    if (!*next) {
      return array.error(
          fmt::format("invalid length {}, expected {} with {} elements", i, expected, field_count));
    }
    if (auto r = read_one(fields, i, **next, out); !r) return r;
  }
  auto extra = cursor.next();
  if (!extra) return std::move(extra).error();
  if (!*extra) return {};
  if (in_sequence) {
    const std::size_t total = array.size() - skipped;
    return array.error(fmt::format("invalid length {}, expected {} element{} in sequence", total,
                                   field_count, field_count == 1 ? "" : "s"));
  }
  // Read from the text, the array was expected to close after its last field.
  return JsonError("trailing characters", (**extra).first_byte_position());
}

JsonStatus read_fields_from_array(JsonValue array, std::string_view expected,
                                  std::size_t field_count,
                                  JsonStatus (*read_one)(const void*, std::size_t, JsonValue,
                                                         void*),
                                  const void* fields, void* out) {
  auto cursor = array.elements();
  return read_fields_from_elements(array, cursor, 0, array.is_pinned(), expected, field_count,
                                   read_one, fields, out);
}

}  // namespace detail

}  // namespace tallyglass
