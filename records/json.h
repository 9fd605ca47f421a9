// json.h: the JSON reading layer every record reader is built on.
//
// `JsonDocument::parse` tokenises bytes once (RapidJSON SAX, UTF-8 validated, numbers kept as
// their text) into a compact ordered tree: one vector of nodes in document order, every member
// in input order, duplicates included, texts decoded in place in a buffer the document owns.
// Errors carry the line and column of the fault; positions are found again from the text only
// when an error is built, so reading valid input pays nothing for them. `JsonValue` is a cheap
// handle to one value of that tree. The typed readers (`read_json` overloads, `read_struct`
// with a table of `JsonField`s) turn values into records and produce errors whose texts read
//
//   "invalid type: floating point `1000.0`, expected i64 at line 1 column 57"
//   "missing field `lookback_minutes` at line 1 column 120"
//
// A document whose bytes hold a syntax error is still returned: the values before the fault are
// present and reading runs into the syntax error exactly where it lies in the text, so a fault
// that comes earlier in the text (a wrong type, a duplicate field) is the one reported.
//
// Example: read a record given as an object or as an array of its fields.
//
//   struct Point { std::int64_t x = 0; std::optional<double> y; };
//   constexpr std::array<tallyglass::JsonField<Point>, 2> kPointFields{{
//       tallyglass::json_field<&Point::x>("x"),
//       tallyglass::json_field<&Point::y>("y", tallyglass::JsonPresence::Optional),
//   }};
//   auto doc = tallyglass::JsonDocument::parse(R"({"x": 3, "y": null})");
//   tallyglass::JsonResult<Point> point = tallyglass::read_document(doc,
//       [](tallyglass::JsonValue v) { return tallyglass::read_struct(v, "struct Point", kPointFields); });
//   if (!point) std::puts(point.error().what().c_str());
//
// Example: walk an envelope and read its payload in place.
//
//   auto root = doc.root();                      // JsonResult<JsonValue>
//   auto members = root->members();              // JsonMembers cursor (object values only)
//   while (true) {
//     auto next = members.next();                // JsonResult<std::optional<JsonMember>>
//     if (!next) return next.error();            // a syntax error met inside the object
//     if (!*next) break;                         // end of the object
//     auto [key, value] = **next;                // key text, value handle
//   }
//
// Positions follow one rule: the error is reported where it was found, the end of the offending
// value (for a value read by type; for an object or array of the wrong type, just before it),
// the end of the object (for a missing field), the end of the duplicate key, or the place of a
// syntax error. A value can be "pinned" (`JsonValue::pinned`, `pinned_to_end`, `pinned_as`): it
// and everything inside it then report that one position, which is how members that were set
// aside and read after their object ended (the layers of an alert record, a payload met before
// its tag) report the end of the object they came from. A pinned array with surplus elements
// fails with "invalid length {n}, expected {m} elements in sequence" instead of "trailing
// characters".
//
// Record fields with a reader of their own: `JsonField<T>{"name", JsonPresence::Optional,
// &read_my_field}` where `JsonStatus read_my_field(JsonValue, T&)`.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "records/enumerations.h"
#include "records/rfc3339.h"

namespace tallyglass {

// JsonPosition is a 1-based line and the column of a fault: the number of bytes of that line up
// to and including the byte where the fault was found.
struct JsonPosition {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  friend bool operator==(const JsonPosition&, const JsonPosition&) = default;
};

// JsonError is a failed read: its message and the position of the fault.
class JsonError {
 public:
  JsonError(std::string message, JsonPosition position);

  // message is the text without the position, e.g. "missing field `symbol`".
  const std::string& message() const noexcept { return message_; }
  JsonPosition position() const noexcept { return position_; }
  // what is the full text: the message followed by " at line {} column {}".
  std::string what() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;

 private:
  std::string message_;
  JsonPosition position_;
};

// JsonResult<T> holds a T or the JsonError of a failed read.
template <class T>
class [[nodiscard]] JsonResult {
 public:
  JsonResult(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  JsonResult(JsonError error) : data_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const noexcept { return data_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  JsonError& error() & { return std::get<1>(data_); }
  const JsonError& error() const& { return std::get<1>(data_); }
  JsonError&& error() && { return std::get<1>(std::move(data_)); }

 private:
  std::variant<T, JsonError> data_;
};

// JsonResult<void> is success or a JsonError. It is one pointer wide, so that the readers'
// common case, success, is cheap to return and test.
template <>
class [[nodiscard]] JsonResult<void> {
 public:
  JsonResult() = default;
  JsonResult(JsonError error) : error_(std::make_unique<JsonError>(std::move(error))) {}
  JsonResult(const JsonResult& other)
      : error_(other.error_ ? std::make_unique<JsonError>(*other.error_) : nullptr) {}
  JsonResult(JsonResult&&) noexcept = default;
  JsonResult& operator=(const JsonResult& other) {
    if (this != &other) error_ = other.error_ ? std::make_unique<JsonError>(*other.error_) : nullptr;
    return *this;
  }
  JsonResult& operator=(JsonResult&&) noexcept = default;

  bool has_value() const noexcept { return !error_; }
  explicit operator bool() const noexcept { return has_value(); }
  JsonError& error() & { return *error_; }
  const JsonError& error() const& { return *error_; }
  JsonError&& error() && { return std::move(*error_); }

 private:
  std::unique_ptr<JsonError> error_;
};

using JsonStatus = JsonResult<void>;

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

// ---------------------------------------------------------------------------------------------
// Typed readers. Each `read_json(value, out)` reads one value into `out` or fails with the
// error text of that type. Expectation texts: "a string", "a boolean", "f64", "f32", "i32",
// "i64", "u32", "u64", "a sequence".

JsonStatus read_json(JsonValue value, std::string& out);
JsonStatus read_json(JsonValue value, bool& out);
// f64 takes any number (an integer as its nearest double); f32 narrows the double.
JsonStatus read_json(JsonValue value, double& out);
JsonStatus read_json(JsonValue value, float& out);
// Integers take an integer in range: a fraction or exponent is "invalid type", an integer out of
// range "invalid value".
JsonStatus read_json(JsonValue value, std::int32_t& out);
JsonStatus read_json(JsonValue value, std::int64_t& out);
JsonStatus read_json(JsonValue value, std::uint32_t& out);
JsonStatus read_json(JsonValue value, std::uint64_t& out);
// Instants are RFC 3339 text (see rfc3339.h); the expectation reads "an RFC 3339 formatted date
// and time string" and a text that does not parse fails with the date parser's message.
JsonStatus read_json(JsonValue value, Instant& out);

// read_enum reads a member of E from its spelling, or from the object {"Spelling": null}.
// Errors: "unknown variant `{}`, expected one of ..." and "invalid type: {}, expected string or
// map".
template <JsonEnum E>
JsonResult<E> read_enum(JsonValue value);
template <JsonEnum E>
JsonStatus read_json(JsonValue value, E& out) {
  auto r = read_enum<E>(value);
  if (!r) return std::move(r).error();
  out = *r;
  return {};
}

// read_enum_spelling does the work of read_enum for a table of spellings, giving the rank.
JsonResult<std::size_t> read_enum_spelling(JsonValue value,
                                           std::span<const std::string_view> spellings,
                                           std::string_view expected);

template <JsonEnum E>
JsonResult<E> read_enum(JsonValue value) {
  auto r = read_enum_spelling(value, EnumInfo<E>::spellings, EnumInfo<E>::expected);
  if (!r) return std::move(r).error();
  return static_cast<E>(*r);
}

// An optional value is absent when null (a missing member is left to the record reader).
template <class T>
JsonStatus read_json(JsonValue value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return read_json(value, *out);
}

// A list is a JSON array; each element is read with the element type's reader.
template <class T>
JsonStatus read_json(JsonValue value, std::vector<T>& out) {
  if (value.kind() != JsonKind::Array) return value.invalid_type("a sequence");
  out.clear();
  out.reserve(value.size());
  auto elements = value.elements();
  JsonValue element;
  while (elements.advance(element)) {
    if (auto r = read_json(element, out.emplace_back()); !r) return r;
  }
  return elements.finished();
}

// ---------------------------------------------------------------------------------------------
// Records: a table of JsonFields, read from an object (members by name, in any order, unknown
// ones ignored) or from an array of all fields in table order.

enum class JsonPresence : std::uint8_t {
  Required,  // a missing member fails with "missing field `{}`"
  Optional,  // a missing member leaves the field as constructed (absent, or its default)
};

// JsonField<T> describes one field of record T: its JSON name, its presence and its reader.
template <class T>
struct JsonField {
  std::string_view name;
  JsonPresence presence = JsonPresence::Required;
  JsonStatus (*read)(JsonValue value, T& out) = nullptr;
};

namespace detail {
template <class M>
struct MemberPointer;
template <class C, class F>
struct MemberPointer<F C::*> {
  using Class = C;
  using Field = F;
};
template <auto Member>
JsonStatus read_member(JsonValue value, typename MemberPointer<decltype(Member)>::Class& out) {
  return read_json(value, out.*Member);
}
}  // namespace detail

// json_field<&T::member>(name, presence) reads the member with its type's `read_json`.
template <auto Member>
constexpr JsonField<typename detail::MemberPointer<decltype(Member)>::Class> json_field(
    std::string_view name, JsonPresence presence = JsonPresence::Required) {
  return {name, presence, &detail::read_member<Member>};
}

// JsonMemberList is a list of members set aside for a later reader, in input order.
using JsonMemberList = std::vector<JsonMember>;

namespace detail {
// field_signature packs a name's length and its first and last bytes, to rule out most names
// before comparing bytes.
constexpr std::uint32_t field_signature(std::string_view name) {
  if (name.empty()) return 0;
  return static_cast<std::uint32_t>(name.size() & 0xffff) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(name.front())) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(name.back())) << 24;
}

// JsonFieldFinder finds a member's field: by a linear scan of the signatures for short tables,
// through a small open-addressing hash table of the signatures for longer ones.
class JsonFieldFinder {
 public:
  JsonFieldFinder(std::span<const std::string_view> names, std::span<const std::uint32_t> signatures)
      : names_(names), signatures_(signatures), hashed_(signatures.size() > kLinearLimit) {
    if (!hashed_) return;
    std::memset(slots_, kEmpty, sizeof slots_);
    for (std::size_t i = 0; i < signatures.size(); ++i) {
      std::uint32_t h = slot_of(signatures[i]);
      while (slots_[h] != kEmpty) h = (h + 1) & (kSlots - 1);
      slots_[h] = static_cast<std::uint8_t>(i);
    }
  }

  // find gives the index of the field named `key`, if any.
  std::optional<std::size_t> find(std::string_view key) const {
    const std::uint32_t signature = field_signature(key);
    if (!hashed_) {
      for (std::size_t i = 0; i < signatures_.size(); ++i) {
        if (signatures_[i] == signature && matches(i, key)) return i;
      }
      return std::nullopt;
    }
    for (std::uint32_t h = slot_of(signature); slots_[h] != kEmpty; h = (h + 1) & (kSlots - 1)) {
      const std::size_t i = slots_[h];
      if (signatures_[i] == signature && matches(i, key)) return i;
    }
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kLinearLimit = 8;
  static constexpr std::uint32_t kSlots = 128;  // at least twice the 64 fields a table may hold
  static constexpr std::uint8_t kEmpty = 0xff;
  static std::uint32_t slot_of(std::uint32_t signature) {
    return (signature * 0x9e3779b1u) >> 25;  // the top 7 bits: 0..127
  }
  // The signature holds the length only modulo 65,536: the sizes are compared in full before
  // any byte is.
  bool matches(std::size_t i, std::string_view key) const {
    return names_[i].size() == key.size() &&
           std::memcmp(names_[i].data(), key.data(), key.size()) == 0;
  }

  std::span<const std::string_view> names_;
  std::span<const std::uint32_t> signatures_;
  bool hashed_;
  std::uint8_t slots_[kSlots];
};

// Reads `fields` of `out` from the members of an object. Members whose names are not fields go
// to `leftover` when it is given, else they are skipped (after checking that they are complete).
// `missing_at` is where missing-field errors are reported.
JsonStatus read_fields_from_object(JsonValue object, std::span<const std::string_view> names,
                                   std::span<const std::uint32_t> signatures,
                                   std::span<const JsonPresence> presence,
                                   JsonStatus (*read_one)(const void* fields, std::size_t i,
                                                          JsonValue value, void* out),
                                   const void* fields, void* out, JsonMemberList* leftover);
JsonStatus read_fields_from_members(std::span<const JsonMember> members, JsonValue owner,
                                    std::span<const std::string_view> names,
                                    std::span<const std::uint32_t> signatures,
                                    std::span<const JsonPresence> presence,
                                    JsonStatus (*read_one)(const void* fields, std::size_t i,
                                                           JsonValue value, void* out),
                                    const void* fields, void* out, JsonMemberList* leftover);
// Reads `field_count` fields from the elements left in `cursor` (after `skipped` elements that
// the caller took). With `in_sequence`, surplus elements fail with "invalid length {}, expected
// {} elements in sequence" (values set aside and read later); otherwise with "trailing
// characters" at the first surplus element (values read straight from the text).
JsonStatus read_fields_from_elements(JsonValue array, JsonElements& cursor,
                                     std::uint32_t skipped, bool in_sequence,
                                     std::string_view expected, std::size_t field_count,
                                     JsonStatus (*read_one)(const void* fields, std::size_t i,
                                                            JsonValue value, void* out),
                                     const void* fields, void* out);
JsonStatus read_fields_from_array(JsonValue array, std::string_view expected,
                                  std::size_t field_count,
                                  JsonStatus (*read_one)(const void* fields, std::size_t i,
                                                         JsonValue value, void* out),
                                  const void* fields, void* out);

template <class T, std::size_t N>
struct FieldTable {
  std::array<std::string_view, N> names;
  std::array<std::uint32_t, N> signatures;
  std::array<JsonPresence, N> presence;
};

template <class T, std::size_t N>
constexpr FieldTable<T, N> field_table(const std::array<JsonField<T>, N>& fields) {
  FieldTable<T, N> table{};
  for (std::size_t i = 0; i < N; ++i) {
    table.names[i] = fields[i].name;
    table.signatures[i] = field_signature(fields[i].name);
    table.presence[i] = fields[i].presence;
  }
  return table;
}

template <class T, std::size_t N>
JsonStatus read_one_field(const void* fields, std::size_t i, JsonValue value, void* out) {
  const auto& table = *static_cast<const std::array<JsonField<T>, N>*>(fields);
  return table[i].read(value, *static_cast<T*>(out));
}
}  // namespace detail

// read_struct_into reads record fields into `out` from an object or an array.
// `expected` names the record ("struct NewsContext"); errors read "invalid type: {}, expected
// struct NewsContext" and "invalid length {}, expected struct NewsContext with 7 elements".
template <class T, std::size_t N>
JsonStatus read_struct_into(JsonValue value, std::string_view expected,
                            const std::array<JsonField<T>, N>& fields, T& out) {
  static_assert(N <= 64, "a record reader tracks at most 64 fields");
  if (value.kind() == JsonKind::Object) {
    const auto table = detail::field_table(fields);
    return detail::read_fields_from_object(value, table.names, table.signatures, table.presence,
                                           &detail::read_one_field<T, N>, &fields, &out, nullptr);
  }
  if (value.kind() == JsonKind::Array) {
    return detail::read_fields_from_array(value, expected, N, &detail::read_one_field<T, N>,
                                          &fields, &out);
  }
  return value.invalid_type(expected);
}

// read_struct is read_struct_into on a default-constructed T.
template <class T, std::size_t N>
JsonResult<T> read_struct(JsonValue value, std::string_view expected,
                          const std::array<JsonField<T>, N>& fields) {
  T out{};
  if (auto r = read_struct_into(value, expected, fields, out); !r) return std::move(r).error();
  return out;
}

// read_object_fields reads the fields of `out` from an object only (no array form), passing
// members that are not fields to `leftover` (when given) in input order.
template <class T, std::size_t N>
JsonStatus read_object_fields(JsonValue object, const std::array<JsonField<T>, N>& fields, T& out,
                              JsonMemberList* leftover) {
  static_assert(N <= 64, "a record reader tracks at most 64 fields");
  const auto table = detail::field_table(fields);
  return detail::read_fields_from_object(object, table.names, table.signatures, table.presence,
                                         &detail::read_one_field<T, N>, &fields, &out, leftover);
}

// read_member_fields reads the fields of `out` from members set aside earlier from `owner`, in
// their order; every error is reported at the end of `owner` (or at its pin). Members that are
// not fields go to `leftover` (when given).
template <class T, std::size_t N>
JsonStatus read_member_fields(std::span<const JsonMember> members, JsonValue owner,
                              const std::array<JsonField<T>, N>& fields, T& out,
                              JsonMemberList* leftover) {
  static_assert(N <= 64, "a record reader tracks at most 64 fields");
  const auto table = detail::field_table(fields);
  return detail::read_fields_from_members(members, owner, table.names, table.signatures,
                                          table.presence, &detail::read_one_field<T, N>, &fields,
                                          &out, leftover);
}

}  // namespace tallyglass
