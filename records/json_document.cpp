#include "records/json_document.h"

#include "records/detail/json_number.h"
#include "records/detail/json_syntax.h"

#include <fmt/format.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tallyglass {

namespace {

using Node = JsonDocument::Node;

constexpr std::uint8_t kIncomplete = JsonDocumentNode::kIncomplete;
constexpr std::uint8_t kKey = JsonDocumentNode::kKey;
constexpr std::uint8_t kTrue = JsonDocumentNode::kTrue;

// Containers may nest this deep; the next level fails with "recursion limit exceeded". The
// limit also bounds the recursion of the tokeniser and of the readers.
constexpr std::uint32_t kMaxDepth = 127;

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

bool is_ascii(std::string_view text) {
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    high |= word;
  }
  for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
  return (high & 0x8080808080808080ull) == 0;
}

}  // namespace

// ----------------------------------------------------------------------------------------------
// Building the tree

// JsonTreeBuilder receives RapidJSON's SAX events and appends nodes in document order. It
// records no positions: those are found again, only when an error needs one (`locate`).
class JsonTreeBuilder {
 public:
  using Ch = char;

  JsonTreeBuilder(JsonDocument& doc, const char* base) : doc_(doc), base_(base) {}

  bool Null() { return scalar(JsonKind::Null, 0, 0, 0); }
  bool Bool(bool b) { return scalar(JsonKind::Bool, 0, 0, b ? kTrue : 0); }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }

  bool RawNumber(const Ch* str, rapidjson::SizeType length, bool) {
    // In place, a number is not moved: `str` is where it stands in the text.
    const std::string_view text(str, length);
    bool is_float = false;
    bool has_exponent = false;
    for (char c : text) {
      if (c == '.') is_float = true;
      if (c == 'e' || c == 'E') is_float = has_exponent = true;
    }
    // Only an exponent or a very long mantissa can leave the range of a double.
    if ((has_exponent || length > 300) && std::isinf(detail::number_value(text))) {
      pending_ = "number out of range";
      pending_offset_ = static_cast<std::size_t>(str - base_) + length;
      return false;
    }
    return scalar(is_float ? JsonKind::Float : JsonKind::Integer,
                  static_cast<std::uint32_t>(str - base_), length, 0);
  }

  bool String(const Ch* str, rapidjson::SizeType length, bool) {
    return scalar(JsonKind::String, static_cast<std::uint32_t>(str - base_), length, 0);
  }

  bool Key(const Ch* str, rapidjson::SizeType length, bool) {
    doc_.nodes_.push_back(
        Node{static_cast<std::uint32_t>(str - base_), length, JsonKind::String, kKey});
    expecting_value_ = true;
    return true;
  }

  bool StartObject() { return open(JsonKind::Object); }
  bool StartArray() { return open(JsonKind::Array); }
  bool EndObject(rapidjson::SizeType count) { return close(count); }
  bool EndArray(rapidjson::SizeType count) { return close(count); }

  // cut_off marks what the syntax error interrupted: a member or element whose value was
  // expected becomes a Broken value, and every open container is incomplete.
  void cut_off(bool value_expected) {
    if (depth_ > 0) {
      const Node& container = doc_.nodes_[open_[depth_ - 1]];
      const bool in_object = container.kind == JsonKind::Object;
      if ((in_object && expecting_value_) || (!in_object && value_expected)) {
        doc_.nodes_.push_back(Node{0, 0, JsonKind::Broken, kIncomplete});
      }
    }
    // Innermost first, so that each container's children already know where they end.
    while (depth_ > 0) {
      const std::uint32_t index = open_[--depth_];
      Node& n = doc_.nodes_[index];
      n.data = static_cast<std::uint32_t>(doc_.nodes_.size());
      n.flags |= kIncomplete;
      n.size = count_children(index);
    }
  }

  // count_children counts the members or elements read of a container cut off by the error.
  std::uint32_t count_children(std::uint32_t index) const {
    const Node& n = doc_.nodes_[index];
    const std::uint32_t step = n.kind == JsonKind::Object ? 2 : 1;  // a member: name and value
    std::uint32_t count = 0;
    for (std::uint32_t i = index + 1; i < n.data; ++count) {
      for (std::uint32_t k = 0; k < step && i < n.data; ++k) {
        i = detail::subtree_end(doc_.nodes_.data(), i);
      }
    }
    return count;
  }

  const char* pending() const { return pending_; }
  std::size_t pending_offset() const { return pending_offset_; }

 private:
  bool scalar(JsonKind kind, std::uint32_t data, std::uint32_t size, std::uint8_t flags) {
    doc_.nodes_.push_back(Node{data, size, kind, flags});
    expecting_value_ = false;
    return true;
  }

  bool open(JsonKind kind) {
    if (depth_ >= kMaxDepth) {
      pending_ = "recursion limit exceeded";
      return false;
    }
    open_[depth_++] = static_cast<std::uint32_t>(doc_.nodes_.size());
    doc_.nodes_.push_back(Node{0, 0, kind, 0});
    expecting_value_ = false;
    return true;
  }

  bool close(rapidjson::SizeType count) {
    Node& n = doc_.nodes_[open_[--depth_]];
    n.data = static_cast<std::uint32_t>(doc_.nodes_.size());
    n.size = count;
    expecting_value_ = false;
    return true;
  }

  JsonDocument& doc_;
  const char* base_;
  std::uint32_t open_[kMaxDepth + 1] = {};
  std::uint32_t depth_ = 0;
  bool expecting_value_ = false;
  const char* pending_ = nullptr;
  std::size_t pending_offset_ = 0;
};

JsonDocument::Span JsonDocument::locate(std::uint32_t index) const {
  const Node& n = nodes_[index];
  if (n.kind == JsonKind::Broken) return {error_offset_, error_offset_};
  if (n.kind == JsonKind::Integer || n.kind == JsonKind::Float) return {n.data, n.data + n.size};
  if (n.kind == JsonKind::String) {
    // From the opening quote to the closing one, passing over escapes.
    std::size_t i = n.data;
    const std::string_view text = this->text();
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    return {n.data - 1, static_cast<std::uint32_t>(std::min(i + 1, text.size()))};
  }
  const detail::NodeSpan span = detail::locate_node(text(), index);
  // A container cut off by the syntax error ends where the error was found.
  const std::size_t end = span.found ? span.end : error_offset_;
  if (n.kind == JsonKind::Null || n.kind == JsonKind::Bool) {
    const std::size_t length = n.kind == JsonKind::Bool && !(n.flags & kTrue) ? 5 : 4;
    return {static_cast<std::uint32_t>(end - length), static_cast<std::uint32_t>(end)};
  }
  return {static_cast<std::uint32_t>(span.begin), static_cast<std::uint32_t>(end)};
}

JsonDocument JsonDocument::parse(std::string_view bytes) {
  JsonDocument doc;
  if (bytes.size() > 0xfffffff0u) {
    // Offsets into the text are 32 bits wide.
    doc.syntax_error_.emplace("input is too large", JsonPosition{1, 0});
    return doc;
  }
  doc.size_ = static_cast<std::uint32_t>(bytes.size());
  // RapidJSON's UTF-8 validation takes all continuation bytes a lead byte announces before it
  // judges them, so a truncated sequence at the end reads up to three bytes past the text: the
  // parsed copy ends in four NUL bytes.
  doc.storage_ = std::make_unique_for_overwrite<char[]>(2 * bytes.size() + 1 + detail::kJsonPadding);
  char* text = doc.storage_.get();
  std::memcpy(text, bytes.data(), bytes.size());
  text[bytes.size()] = '\0';
  std::memcpy(text + bytes.size() + 1, bytes.data(), bytes.size());
  std::memset(text + 2 * bytes.size() + 1, 0, detail::kJsonPadding);
  doc.nodes_.reserve(bytes.size() / 8 + 8);

  char* buffer = text + bytes.size() + 1;
  rapidjson::InsituStringStream stream(buffer);
  JsonTreeBuilder builder(doc, buffer);
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
  // Text made of ASCII bytes only is valid UTF-8 as it stands; other text is validated string
  // by string.
  const rapidjson::ParseResult result =
      is_ascii(bytes) ? reader.Parse<kFlags>(stream, builder)
                      : reader.Parse<kFlags | rapidjson::kParseValidateEncodingFlag>(stream, builder);

  std::optional<detail::SyntaxFault> fault;
  if (result.IsError()) {
    if (builder.pending() != nullptr) {
      const bool depth = std::string_view(builder.pending()) == "recursion limit exceeded";
      // The reader stops after taking the bracket that went too deep.
      const std::size_t offset = depth ? result.Offset() : builder.pending_offset();
      fault = detail::SyntaxFault{builder.pending(), offset, true};
    } else {
      fault = detail::describe_syntax_error(doc.text(), result.Code(), result.Offset());
    }
  } else if (stream.Tell() < bytes.size()) {
    // RapidJSON stops at a NUL byte; anything from there on follows the root value.
    fault = detail::SyntaxFault{"trailing characters", stream.Tell() + 1, false};
  }
  if (fault) {
    const std::size_t index = std::min(fault->index, bytes.size());
    doc.error_offset_ = static_cast<std::uint32_t>(std::min(result.Offset(), bytes.size()));
    builder.cut_off(fault->value_expected);
    doc.syntax_error_.emplace(std::string(fault->message), doc.position_at(index));
  }
  return doc;
}

JsonPosition JsonDocument::position_at(std::size_t offset) const noexcept {
  return detail::position_at(text(), offset);
}

JsonResult<JsonValue> JsonDocument::root() const {
  if (nodes_.empty() || nodes_[0].kind == JsonKind::Broken) {
    if (syntax_error_) return *syntax_error_;
    return JsonError("EOF while parsing a value", position_at(size_));
  }
  return JsonValue(this, 0, 0, 0);
}

JsonStatus JsonDocument::finish() const {
  if (syntax_error_) return *syntax_error_;
  return {};
}

// ----------------------------------------------------------------------------------------------
// Values


bool JsonValue::bool_value() const noexcept {
  return (doc_->nodes_[index_].flags & kTrue) != 0;
}

std::string_view JsonValue::text() const noexcept {
  const Node& n = doc_->nodes_[index_];
  if (n.kind != JsonKind::String && n.kind != JsonKind::Integer && n.kind != JsonKind::Float) {
    return {};
  }
  return {doc_->buffer() + n.data, n.size};
}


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


JsonError JsonValue::syntax_error() const { return *doc_->syntax_error_; }

JsonValue JsonValue::pinned(JsonPosition position) const noexcept {
  return JsonValue(doc_, index_, std::max<std::uint32_t>(position.line, 1), position.column);
}

JsonValue JsonValue::pinned_to_end() const noexcept {
  if (is_pinned()) return *this;
  return JsonValue(doc_, index_, index_, kPinNodeEnd);
}

JsonValue JsonValue::pinned_as(JsonValue other) const noexcept {
  return JsonValue(doc_, index_, other.pin_a_, other.pin_b_);
}

JsonPosition JsonValue::pin_position() const {
  if (pin_b_ == kPinNodeEnd) return doc_->position_at(doc_->locate(pin_a_).end);
  return {pin_a_, pin_b_};
}

JsonPosition JsonValue::end_position() const {
  if (is_pinned()) return pin_position();
  return doc_->position_at(doc_->locate(index_).end);
}

JsonPosition JsonValue::first_byte_position() const {
  if (is_pinned()) return pin_position();
  return doc_->position_at(std::size_t{doc_->locate(index_).begin} + 1);
}

JsonPosition JsonValue::error_position() const {
  if (is_pinned()) return pin_position();
  const Node& n = doc_->nodes_[index_];
  // A container is judged before it is read: its fault lies where it begins.
  const JsonDocument::Span span = doc_->locate(index_);
  if (n.kind == JsonKind::Object || n.kind == JsonKind::Array) return doc_->position_at(span.begin);
  return doc_->position_at(span.end);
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
      const detail::ParsedInteger n = detail::classify_integer(text());
      if (n.cls == detail::ParsedInteger::Unsigned) return fmt::format("integer `{}`", n.magnitude);
      if (n.cls == detail::ParsedInteger::Signed) return fmt::format("integer `-{}`", n.magnitude);
      return fmt::format("floating point `{}`",
                         detail::shortest_float_text(detail::number_value(text())));
    }
    case JsonKind::Float:
      return fmt::format("floating point `{}`",
                         detail::shortest_float_text(detail::number_value(text())));
    case JsonKind::String: return fmt::format("string {}", debug_quote(text()));
    case JsonKind::Array: return "sequence";
    case JsonKind::Object: return "map";
    case JsonKind::Broken: break;
  }
  return "value";
}

JsonError JsonMember::key_error(std::string message) const {
  if (value.is_pinned()) return JsonError(std::move(message), value.end_position());
  return JsonError(std::move(message),
                   value.doc_->position_at(value.doc_->locate(value.index_ - 1).end));
}

}  // namespace tallyglass
