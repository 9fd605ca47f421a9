// json_document.h: JsonDocument, the parsed form of one JSON text, and the handles and cursors
// that walk it (JsonValue, JsonMembers, JsonElements).
//
// `JsonDocument::parse` tokenises bytes once (RapidJSON SAX, UTF-8 validated, numbers kept as
// their text) into a compact ordered tree: one vector of nodes in document order, every member
// in input order, duplicates included, texts decoded in place in a buffer the document owns.
// A syntax error is kept in the document and met by whoever reads the part it cut off. Errors
// built from a value carry its position, found again from the text only then (json.h states
// the rule of positions and pins).
//
//   auto doc = tallyglass::JsonDocument::parse(R"({"x": [1, 2]})");
//   auto root = doc.root();                      // JsonResult<JsonValue>
//   auto members = root->members();
//   tallyglass::JsonMember member;
//   while (members.advance(member)) { ... member.key, member.value ... }
//   if (auto done = members.finished(); !done) return done.error();
#pragma once

#include "records/json_error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallyglass {

// JsonKind is the kind of one value. Numbers are Integer (no fraction, no exponent) or Float;
// both keep their text. Broken stands for a value that a syntax error cut off: every error
// built from it (`error`, `invalid_type`, ...) is that syntax error.
enum class JsonKind : std::uint8_t { Null, Bool, Integer, Float, String, Array, Object, Broken };

class JsonDocument;
struct JsonDocumentNode;
class JsonMembers;
class JsonElements;

// JsonValue is a handle to one value of a JsonDocument; it is valid while the document lives and
// is not moved. Copying a handle is cheap.
class JsonValue {
 public:
  // A handle to be assigned before use (like an int, it is left uninitialised).
  JsonValue() = default;

  JsonKind kind() const noexcept;
  bool is_null() const noexcept { return kind() == JsonKind::Null; }

  // bool_value is the value of a Bool.
  bool bool_value() const noexcept;
  // text is the decoded text of a String, or the number text of an Integer or a Float.
  std::string_view text() const noexcept;

  // members walks an Object's members in input order; elements walks an Array's elements.
  JsonMembers members() const noexcept;
  JsonElements elements() const noexcept;
  // size is the number of members or elements that were read (of an Object or an Array).
  std::uint32_t size() const noexcept;

  // check_complete fails with the document's syntax error when this value, or anything inside
  // it, was cut off by that error. Readers call it on values they skip.
  JsonStatus check_complete() const;

  // pinned returns this value with every error inside it reported at `position`.
  JsonValue pinned(JsonPosition position) const noexcept;
  // pinned_to_end pins this value to its own end (a pinned value keeps its pin).
  JsonValue pinned_to_end() const noexcept;
  // pinned_as gives this value the pin of `other` (none when `other` has none).
  JsonValue pinned_as(JsonValue other) const noexcept;
  bool is_pinned() const noexcept { return pin_a_ != 0 || pin_b_ == kPinNodeEnd; }
  // end_position is the position just past this value (for an Object, its closing brace).
  JsonPosition end_position() const;
  // first_byte_position is the position of the value's first byte (where a value that should
  // not be there is reported).
  JsonPosition first_byte_position() const;

  // error builds an error with `message` at this value's position (see the banner).
  JsonError error(std::string message) const;
  // invalid_type: "invalid type: {found}, expected {expected}".
  JsonError invalid_type(std::string_view expected) const;
  // invalid_value: "invalid value: {found}, expected {expected}".
  JsonError invalid_value(std::string_view expected) const;
  // unexpected renders what this value is: null, boolean `true`, integer `-1`,
  // floating point `1000.0`, string "abc", sequence, map.
  std::string unexpected() const;

  const JsonDocument& document() const noexcept { return *doc_; }

 private:
  friend class JsonDocument;
  friend class JsonMembers;
  friend class JsonElements;
  friend struct JsonMember;
  JsonValue(const JsonDocument* doc, std::uint32_t index, std::uint32_t pin_a,
            std::uint32_t pin_b) noexcept
      : doc_(doc), index_(index), pin_a_(pin_a), pin_b_(pin_b) {}
  JsonPosition error_position() const;
  JsonPosition pin_position() const;
  const JsonDocumentNode& node() const noexcept;
  JsonError syntax_error() const;

  // The pin: none (pin_a_ 0), the end of a node, turned into a position only when an error is
  // built (pin_b_ kPinNodeEnd, node index in pin_a_), or a given position (line pin_a_, column
  // pin_b_).
  static constexpr std::uint32_t kPinNodeEnd = 0xffffffff;
  // No default member initialisers: an array of handles costs nothing to set up.
  const JsonDocument* doc_;
  std::uint32_t index_;
  std::uint32_t pin_a_;
  std::uint32_t pin_b_;
};

// JsonMember is one member of an object: its key and its value.
struct JsonMember {
  std::string_view key;
  JsonValue value;
  // key_error builds an error just past the key (or at the pinned position), as used for
  // "duplicate field `{}`".
  JsonError key_error(std::string message) const;
};

// JsonMembers is a cursor over the members of an Object, in input order.
class JsonMembers {
 public:
  // next yields the next member, nothing at the end of the object, or the syntax error that
  // cut the object short.
  JsonResult<std::optional<JsonMember>> next();
  // advance is the lean form of next: it sets `member` and returns true, or returns false at
  // the end of the object; then `finished` tells whether the object was complete.
  bool advance(JsonMember& member) noexcept;
  JsonStatus finished() const { return object_.check_complete(); }

 private:
  friend class JsonValue;
  JsonMembers(JsonValue object, std::uint32_t first, std::uint32_t end) noexcept
      : object_(object), next_(first), end_(end) {}
  JsonValue object_;
  std::uint32_t next_;
  std::uint32_t end_;
};

// JsonElements is a cursor over the elements of an Array, in order.
class JsonElements {
 public:
  // next yields the next element, nothing at the end of the array, or the syntax error that
  // cut the array short.
  JsonResult<std::optional<JsonValue>> next();
  // advance is the lean form of next: it sets `element` and returns true, or returns false at
  // the end of the array; then `finished` tells whether the array was complete.
  bool advance(JsonValue& element) noexcept;
  JsonStatus finished() const { return array_.check_complete(); }

 private:
  friend class JsonValue;
  JsonElements(JsonValue array, std::uint32_t first, std::uint32_t end) noexcept
      : array_(array), next_(first), end_(end) {}
  JsonValue array_;
  std::uint32_t next_;
  std::uint32_t end_;
};

// JsonDocumentNode is one value (or member name) of a JsonDocument, in document order.
// Positions are not stored: they are found again when an error needs one.
struct JsonDocumentNode {
  static constexpr std::uint8_t kIncomplete = 1;  // cut off by the syntax error
  static constexpr std::uint8_t kKey = 2;         // a member name
  static constexpr std::uint8_t kTrue = 4;        // a Bool that is true

  std::uint32_t data;  // String/number: offset of the text in the buffer; container: subtree end
  std::uint32_t size;  // String/number: text length; container: members/elements read
  JsonKind kind;
  std::uint8_t flags;  // incomplete, member name, true
};

// JsonDocument owns the bytes of one JSON text and its tree of values.
class JsonDocument {
 public:
  // parse reads `bytes`; it never fails as such: a syntax error is kept in the document and
  // met by whoever reads the part of the tree it cut off (or by `finish`).
  static JsonDocument parse(std::string_view bytes);

  JsonDocument(JsonDocument&&) noexcept = default;
  JsonDocument& operator=(JsonDocument&&) noexcept = default;
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;

  // root is the top-level value, or the syntax error when the text holds none.
  JsonResult<JsonValue> root() const;
  // finish is called after the root value was read: it fails with the syntax error that remains
  // (for instance "trailing characters" after the root value).
  JsonStatus finish() const;
  // syntax_error is the syntax error of the text, if any.
  const std::optional<JsonError>& syntax_error() const noexcept { return syntax_error_; }

  // position_at is the position of a fault found at byte `offset`, counted as the number of
  // bytes of its line before that offset.
  JsonPosition position_at(std::size_t offset) const noexcept;

  using Node = JsonDocumentNode;
  // Span is where a node lies in the text: its first byte and the byte just past it.
  struct Span {
    std::uint32_t begin;
    std::uint32_t end;
  };
  // locate finds the span of node `index` (by reading the text again, up to that node).
  Span locate(std::uint32_t index) const;

 private:
  friend class JsonValue;
  friend class JsonMembers;
  friend class JsonElements;
  friend struct JsonMember;
  friend class JsonTreeBuilder;
  JsonDocument() = default;

  // The input as given (for positions), a NUL, then a second copy in which RapidJSON decodes the
  // strings in place, and a NUL: one allocation for both.
  std::unique_ptr<char[]> storage_;
  std::uint32_t size_ = 0;
  std::string_view text() const noexcept { return {storage_.get(), size_}; }
  const char* buffer() const noexcept { return storage_.get() + size_ + 1; }
  std::vector<Node> nodes_;
  std::optional<JsonError> syntax_error_;
  std::uint32_t error_offset_ = 0;  // where the tokeniser stopped at the syntax error
};


inline const JsonDocumentNode& JsonValue::node() const noexcept { return doc_->nodes_[index_]; }
inline JsonKind JsonValue::kind() const noexcept { return node().kind; }
inline std::uint32_t JsonValue::size() const noexcept { return node().size; }
inline JsonStatus JsonValue::check_complete() const {
  if (node().flags & JsonDocumentNode::kIncomplete) return syntax_error();
  return {};
}

namespace detail {
inline std::uint32_t subtree_end(const JsonDocumentNode* nodes, std::uint32_t index) {
  const JsonDocumentNode& n = nodes[index];
  return (n.kind == JsonKind::Array || n.kind == JsonKind::Object) ? n.data : index + 1;
}
}  // namespace detail

inline bool JsonMembers::advance(JsonMember& member) noexcept {
  if (next_ >= end_) return false;
  const JsonDocument* doc = object_.doc_;
  const JsonDocumentNode& key = doc->nodes_[next_];
  const std::uint32_t value_index = next_ + 1;
  next_ = detail::subtree_end(doc->nodes_.data(), value_index);
  member.key = std::string_view(doc->buffer() + key.data, key.size);
  member.value = JsonValue(doc, value_index, object_.pin_a_, object_.pin_b_);
  return true;
}

inline JsonResult<std::optional<JsonMember>> JsonMembers::next() {
  JsonMember member;
  if (advance(member)) return std::optional<JsonMember>(member);
  if (auto r = finished(); !r) return std::move(r).error();
  return std::optional<JsonMember>();
}

inline bool JsonElements::advance(JsonValue& element) noexcept {
  if (next_ >= end_) return false;
  const std::uint32_t index = next_;
  next_ = detail::subtree_end(array_.doc_->nodes_.data(), index);
  element = JsonValue(array_.doc_, index, array_.pin_a_, array_.pin_b_);
  return true;
}

inline JsonResult<std::optional<JsonValue>> JsonElements::next() {
  JsonValue element;
  if (advance(element)) return std::optional<JsonValue>(element);
  if (auto r = finished(); !r) return std::move(r).error();
  return std::optional<JsonValue>();
}

// read_document reads the root value of `doc` with `reader` (a callable JsonValue ->
// JsonResult<T>), then checks that nothing but whitespace follows it.
template <class Reader>
auto read_document(const JsonDocument& doc, Reader&& reader)
    -> decltype(reader(std::declval<JsonValue>())) {
  auto root = doc.root();
  if (!root) return std::move(root).error();
  auto value = reader(*root);
  if (!value) return value;
  if (auto done = doc.finish(); !done) return std::move(done).error();
  return value;
}

}  // namespace tallyglass
