/*
 * Turns one parsed JSON value at a time into a C++ scalar, a UTC instant or the rank of an
 * enumeration spelling. Each reader checks the value's kind, converts its text, and writes `out`
 * only once nothing more can fail, so a failed read leaves the caller's variable as it was. Errors
 * are made through the value or member at fault, which supplies the position. The four integer
 * overloads share one template, and `read_enum` in the header casts the rank found here to its
 * enumeration.
 */
#include "records/json_readers.h"

#include "records/detail/json_number.h"

#include <fmt/format.h>

#include <limits>
#include <type_traits>

namespace tallyglass {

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
  out = detail::number_value(value.text());
  return {};
}

JsonStatus read_json(JsonValue value, float& out) {
  const JsonKind k = value.kind();
  if (k != JsonKind::Integer && k != JsonKind::Float) return value.invalid_type("f32");
  out = static_cast<float>(detail::number_value(value.text()));
  return {};
}

namespace {

// read_integer reads an integer within [min, max] (max at most 2^64-1, min at least -2^63).
template <class Int>
JsonStatus read_integer(JsonValue value, Int& out, std::string_view expected) {
  if (value.kind() != JsonKind::Integer) return value.invalid_type(expected);
  const detail::ParsedInteger n = detail::classify_integer(value.text());
  switch (n.cls) {
    // An integer token may still classify as Float, which is a wrong type and not a range error;
    // the tests expect this answer for 18446744073709551616 and -0.
    case detail::ParsedInteger::Float:
      return value.invalid_type(expected);
    case detail::ParsedInteger::Unsigned:
      // The limit is widened to 64 unsigned bits so that nothing is narrowed before the check: for
      // i32, 2147483648 exceeds 2147483647 and fails here.
      if (n.magnitude > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
        return value.invalid_value(expected);
      }
      out = static_cast<Int>(n.magnitude);
      return {};
    case detail::ParsedInteger::Signed:
      if constexpr (std::is_unsigned_v<Int>) {
        return value.invalid_value(expected);
      } else {
        // -magnitude, computed without overflowing at -2^63.
        const std::int64_t v = static_cast<std::int64_t>(0 - n.magnitude);
        // Only the lower bound needs a check, as v is a negated magnitude. For i32, magnitude
        // 2147483649 gives -2147483649, which is below the minimum and fails.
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

// The rank is an index into `spellings`, so the table must list them in the order of the
// enumerators' values. Matching is exact, including case and spaces.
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
      // A second member is requested only to prove there is none; finding one clears `member`, so
      // {} and a two-member object share one error.
      auto second = members.next();
      if (!second) return std::move(second).error();
      if (*second) member.reset();
    }
    if (!member) return value.error("invalid value: map, expected map with a single key");
    const auto rank = lookup(member->key);
    if (!rank) {
      // The error is raised on the key, not the object, so {"D": null} is reported at column 4,
      // where the key ends.
      return member->key_error(
          fmt::format("unknown variant `{}`, expected {}", member->key, expected));
    }
    if (!member->value.is_null()) return member->value.invalid_type("unit");
    return *rank;
  }
  return value.invalid_type("string or map");
}

}  // namespace tallyglass
