// json_fields.h: records read through a table of their fields. A record is read from an object
// (members by name, in any order, unknown ones ignored) or from an array of all its fields in
// table order.
//
//   struct Point { std::int64_t x = 0; std::optional<double> y; };
//   constexpr std::array<tallyglass::JsonField<Point>, 2> kPointFields{{
//       tallyglass::json_field<&Point::x>("x"),
//       tallyglass::json_field<&Point::y>("y", tallyglass::JsonPresence::Optional),
//   }};
//   tallyglass::JsonResult<Point> p = tallyglass::read_struct(value, "struct Point", kPointFields);
//
// The loops over members and elements are compiled once, not per record type: they see a
// record's fields through JsonFieldNames (names, signatures, presence) and read each field
// through a JsonFieldTarget. A reader that walks an object itself (the layers of an alert
// record) finds fields with a JsonFieldFinder, sets members aside as JsonFoundFields and reads
// them later with `read_found_fields`.
#pragma once

#include "records/json_document.h"
#include "records/json_readers.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tallyglass {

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

// json_field_signature packs a name's length (modulo 65,536) and its first and last bytes, to
// rule out most names before comparing them.
constexpr std::uint32_t json_field_signature(std::string_view name) {
  if (name.empty()) return 0;
  return static_cast<std::uint32_t>(name.size() & 0xffff) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(name.front())) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(name.back())) << 24;
}

// JsonFieldNames is what the field loops know of a record's fields, in table order: their
// names, the names' signatures and their presence.
struct JsonFieldNames {
  std::span<const std::string_view> names;
  std::span<const std::uint32_t> signatures;
  std::span<const JsonPresence> presence;
};

// JsonFieldIndex<N> holds the JsonFieldNames of N fields.
template <std::size_t N>
struct JsonFieldIndex {
  std::array<std::string_view, N> names{};
  std::array<std::uint32_t, N> signatures{};
  std::array<JsonPresence, N> presence{};

  constexpr JsonFieldNames view() const { return {names, signatures, presence}; }
};

// json_field_index builds the JsonFieldIndex of a table of fields.
template <class T, std::size_t N>
constexpr JsonFieldIndex<N> json_field_index(const std::array<JsonField<T>, N>& fields) {
  JsonFieldIndex<N> index;
  for (std::size_t i = 0; i < N; ++i) {
    index.names[i] = fields[i].name;
    index.signatures[i] = json_field_signature(fields[i].name);
    index.presence[i] = fields[i].presence;
  }
  return index;
}

// JsonFieldFinder finds a member's field: by a linear scan of the signatures for short tables,
// through a small open-addressing hash table of the signatures for longer ones (at most 64
// fields).
class JsonFieldFinder {
 public:
  explicit JsonFieldFinder(const JsonFieldNames& fields)
      : names_(fields.names),
        signatures_(fields.signatures),
        hashed_(fields.signatures.size() > kLinearLimit) {
    if (!hashed_) return;
    std::memset(slots_, kEmpty, sizeof slots_);
    for (std::size_t i = 0; i < signatures_.size(); ++i) {
      std::uint32_t h = slot_of(signatures_[i]);
      while (slots_[h] != kEmpty) h = (h + 1) & (kSlots - 1);
      slots_[h] = static_cast<std::uint8_t>(i);
    }
  }

  // find gives the index of the field named `key`, if any.
  std::optional<std::size_t> find(std::string_view key) const {
    const std::uint32_t signature = json_field_signature(key);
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

// JsonFieldTarget is the record being read, as the field loops see it: `read_field` reads the
// field at `index` (in table order) from `value`.
class JsonFieldTarget {
 public:
  virtual JsonStatus read_field(std::size_t index, JsonValue value) = 0;

 protected:
  ~JsonFieldTarget() = default;
};

// JsonRecordTarget<T, N> reads the fields of a T with their table.
template <class T, std::size_t N>
class JsonRecordTarget final : public JsonFieldTarget {
 public:
  JsonRecordTarget(const std::array<JsonField<T>, N>& fields, T& out) : fields_(fields), out_(out) {}
  JsonStatus read_field(std::size_t index, JsonValue value) override {
    return fields_[index].read(value, out_);
  }

 private:
  const std::array<JsonField<T>, N>& fields_;
  T& out_;
};

// JsonFoundField is a member set aside with the index of its field (in the finder's table).
struct JsonFoundField {
  std::size_t field;
  JsonValue value;
};

// read_fields_from_object reads the fields from the members of an object. Members whose names
// are not fields go to `leftover` when it is given, else they are skipped (after checking that
// they are complete). Missing fields are reported at the end of the object.
JsonStatus read_fields_from_object(JsonValue object, const JsonFieldNames& fields,
                                   JsonFieldTarget& target, JsonMemberList* leftover);

// check_missing_fields fails with "missing field `{}`" at `anchor` for the first required
// field whose bit is not set in `seen`.
JsonStatus check_missing_fields(std::uint64_t seen, const JsonFieldNames& fields, JsonValue anchor);
// duplicate_field_error is "duplicate field `{name}`" at `anchor`.
JsonError duplicate_field_error(JsonValue anchor, std::string_view name);

// read_found_fields reads the members set aside from `owner` whose field index lies in
// [first, first + fields.names.size()), in their order, then checks that every required field
// was there. Every error is reported at the end of `owner` (or at its pin): the members are
// read after their object ended. `Target` is a JsonFieldTarget; given its final type (a
// JsonRecordTarget), the reads are direct calls.
template <class Target>
JsonStatus read_found_fields(std::span<const JsonFoundField> found, std::size_t first,
                             JsonValue owner, const JsonFieldNames& fields, Target& target) {
  const JsonValue anchor = owner.pinned_to_end();
  const std::size_t count = fields.names.size();
  std::uint64_t seen = 0;
  for (const JsonFoundField& f : found) {
    if (f.field < first || f.field >= first + count) continue;
    const std::size_t i = f.field - first;
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (seen & bit) return duplicate_field_error(anchor, fields.names[i]);
    seen |= bit;
    if (auto r = target.read_field(i, f.value.pinned_as(anchor)); !r) return r;
  }
  return check_missing_fields(seen, fields, anchor);
}

// read_fields_from_members is read_found_fields on members set aside by name: members that
// are not fields go to `leftover` (when given).
JsonStatus read_fields_from_members(std::span<const JsonMember> members, JsonValue owner,
                                    const JsonFieldNames& fields, JsonFieldTarget& target,
                                    JsonMemberList* leftover);

// read_fields_from_elements reads `field_count` fields from the elements left in `cursor`
// (after `skipped` elements that the caller took). With `in_sequence`, surplus elements fail
// with "invalid length {}, expected {} elements in sequence" (values set aside and read later);
// otherwise with "trailing characters" at the first surplus element (values read straight
// from the text). `expected` names the record in "invalid length" errors.
JsonStatus read_fields_from_elements(JsonValue array, JsonElements& cursor, std::uint32_t skipped,
                                     bool in_sequence, std::string_view expected,
                                     std::size_t field_count, JsonFieldTarget& target);

// read_struct_into reads record fields into `out` from an object or an array.
// `expected` names the record ("struct NewsContext"); errors read "invalid type: {}, expected
// struct NewsContext" and "invalid length {}, expected struct NewsContext with 7 elements".
template <class T, std::size_t N>
JsonStatus read_struct_into(JsonValue value, std::string_view expected,
                            const std::array<JsonField<T>, N>& fields, T& out) {
  static_assert(N <= 64, "a record reader tracks at most 64 fields");
  JsonRecordTarget<T, N> target(fields, out);
  if (value.kind() == JsonKind::Object) {
    const auto index = json_field_index(fields);
    return read_fields_from_object(value, index.view(), target, nullptr);
  }
  if (value.kind() == JsonKind::Array) {
    auto cursor = value.elements();
    return read_fields_from_elements(value, cursor, 0, value.is_pinned(), expected, N, target);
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
  JsonRecordTarget<T, N> target(fields, out);
  const auto index = json_field_index(fields);
  return read_fields_from_object(object, index.view(), target, leftover);
}

// read_member_fields reads the fields of `out` from members set aside earlier from `owner`, in
// their order; every error is reported at the end of `owner` (or at its pin). Members that are
// not fields go to `leftover` (when given).
template <class T, std::size_t N>
JsonStatus read_member_fields(std::span<const JsonMember> members, JsonValue owner,
                              const std::array<JsonField<T>, N>& fields, T& out,
                              JsonMemberList* leftover) {
  static_assert(N <= 64, "a record reader tracks at most 64 fields");
  JsonRecordTarget<T, N> target(fields, out);
  const auto index = json_field_index(fields);
  return read_fields_from_members(members, owner, index.view(), target, leftover);
}

// read_element_fields reads the fields of `out` from the elements left in `cursor`, as
// read_fields_from_elements does.
template <class T, std::size_t N>
JsonStatus read_element_fields(JsonValue array, JsonElements& cursor, std::uint32_t skipped,
                               bool in_sequence, std::string_view expected,
                               const std::array<JsonField<T>, N>& fields, T& out) {
  JsonRecordTarget<T, N> target(fields, out);
  return read_fields_from_elements(array, cursor, skipped, in_sequence, expected, N, target);
}

}  // namespace tallyglass
