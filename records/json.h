// json.h: the JSON reading layer every record reader is built on. It brings together
// json_error.h (JsonError and JsonResult), json_document.h (the parsed document, its handles
// and cursors), json_readers.h (the readers of single values) and json_fields.h (records read
// through a table of their fields).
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

#include "records/json_document.h"
#include "records/json_error.h"
#include "records/json_fields.h"
#include "records/json_readers.h"
