// json_readers.h: the typed readers of single values: `read_json` for strings, booleans,
// numbers, instants, optionals and lists, and `read_enum` for enumerations.
//
//   std::vector<std::optional<std::int32_t>> out;
//   if (auto r = tallyglass::read_json(value, out); !r) return r;   // [1, null, 3]
#pragma once

#include "records/enumerations.h"
#include "records/json_document.h"
#include "records/rfc3339.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallyglass {

// Each `read_json(value, out)` reads one value into `out` or fails with the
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

}  // namespace tallyglass
