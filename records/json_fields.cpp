/*
 * Fills a record's fields from an object, from members set aside earlier or from array elements,
 * storing each value through the caller's JsonFieldTarget. The two reads by name turn keys into
 * table indexes and mark them in a 64-bit mask, which exposes duplicates and missing fields. The
 * first failure ends a read, and fields already stored stay in the target.
 */
#include "records/json_fields.h"

#include <fmt/format.h>

namespace tallyglass {

namespace {

// error_at builds the error, so each caller picks its position and none is worked out on success.
template <class ErrorAt>
JsonStatus check_missing(std::uint64_t seen, const JsonFieldNames& fields, ErrorAt&& error_at) {
  for (std::size_t i = 0; i < fields.names.size(); ++i) {
    // With seen 0b101 and three required fields, names[1] is reported. The shifted one is 64 bits
    // wide because i may reach 63.
    if (!(seen & (std::uint64_t{1} << i)) && fields.presence[i] == JsonPresence::Required) {
      return error_at(fmt::format("missing field `{}`", fields.names[i]));
    }
  }
  return {};
}

}  // namespace

JsonStatus read_fields_from_object(JsonValue object, const JsonFieldNames& fields,
                                   JsonFieldTarget& target, JsonMemberList* leftover) {
  if (object.kind() != JsonKind::Object) return object.invalid_type("a map");
  const JsonFieldFinder finder(fields);
  std::uint64_t seen = 0;
  auto members = object.members();
  JsonMember member;
  while (members.advance(member)) {
    if (auto i = finder.find(member.key)) {
      const std::uint64_t bit = std::uint64_t{1} << *i;
      // Tested before the read, so a repeated member never overwrites the first value.
      if (seen & bit) return member.key_error(fmt::format("duplicate field `{}`", fields.names[*i]));
      seen |= bit;
      if (auto r = target.read_field(*i, member.value); !r) return r;
    } else {
      if (auto r = member.value.check_complete(); !r) return r;
      if (leftover) leftover->push_back(member);
    }
  }
  // advance also returns false where a syntax error cut the object short; without this test that
  // would pass for a missing field.
  if (auto r = members.finished(); !r) return r;
  return check_missing(seen, fields,
                       [&](std::string message) { return object.error(std::move(message)); });
}

JsonStatus check_missing_fields(std::uint64_t seen, const JsonFieldNames& fields, JsonValue anchor) {
  return check_missing(seen, fields,
                       [&](std::string message) { return anchor.error(std::move(message)); });
}

JsonError duplicate_field_error(JsonValue anchor, std::string_view name) {
  return anchor.error(fmt::format("duplicate field `{}`", name));
}

JsonStatus read_fields_from_members(std::span<const JsonMember> members, JsonValue owner,
                                    const JsonFieldNames& fields, JsonFieldTarget& target,
                                    JsonMemberList* leftover) {
  const JsonFieldFinder finder(fields);
  // Room for the usual number of members on the stack (left uninitialised: each slot is
  // written before it is read).
  constexpr std::size_t kOnStack = 32;
  JsonFoundField on_stack[kOnStack];
  std::vector<JsonFoundField> on_heap;
  JsonFoundField* found = on_stack;
  // From 33 members on the heap is used. One slot per member suffices, as each fills at most one.
  if (members.size() > kOnStack) {
    on_heap.resize(members.size());
    found = on_heap.data();
  }
  std::size_t found_count = 0;
  for (const JsonMember& member : members) {
    if (auto i = finder.find(member.key)) {
      found[found_count++] = JsonFoundField{*i, member.value};
    } else if (leftover) {
      leftover->push_back(member);
    }
  }
  // Duplicates were kept above and are rejected here, after leftover has been filled.
  return read_found_fields(std::span<const JsonFoundField>(found, found_count), 0, owner, fields,
                           target);
}

JsonStatus read_fields_from_elements(JsonValue array, JsonElements& cursor, std::uint32_t skipped,
                                     bool in_sequence, std::string_view expected,
                                     std::size_t field_count, JsonFieldTarget& target) {
  for (std::size_t i = 0; i < field_count; ++i) {
    auto next = cursor.next();
    if (!next) return std::move(next).error();
    // i leaves out skipped elements: three fields with two elements left report length 2.
    if (!*next) {
      return array.error(
          fmt::format("invalid length {}, expected {} with {} elements", i, expected, field_count));
    }
    if (auto r = target.read_field(i, **next); !r) return r;
  }
  auto extra = cursor.next();
  // An array cut off after its last field fails here.
  if (!extra) return std::move(extra).error();
  if (!*extra) return {};
  if (in_sequence) {
    // Size 6 with 1 skipped gives 5, comparable with field_count.
    const std::size_t total = array.size() - skipped;
    return array.error(fmt::format("invalid length {}, expected {} element{} in sequence", total,
                                   field_count, field_count == 1 ? "" : "s"));
  }
  // Read from the text, the array was expected to close after its last field.
  return JsonError("trailing characters", (**extra).first_byte_position());
}

}  // namespace tallyglass
