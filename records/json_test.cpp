/*
 * Tests the JSON layer from raw text to typed values, checking both the values and the exact error
 * text with its line and column. Most tests are tables of cases run through `read_root`, for a
 * single type, or `read_point`, for a small record; both parse a text, read it and flatten the
 * outcome to "ok" or the error message. Parsing itself reports nothing to these helpers: syntax
 * errors arrive through `read_document` along with type errors, which is why the order in which
 * faults win is tested too. Two tests walk a document's members directly instead.
 */
#include "base/error.h"
#include "records/json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tallyglass {
namespace {

// read_root reads the whole text as one value of type T and renders the outcome as text: the
// error text, or "ok".
template <class T>
std::string read_root(std::string_view text, T* out = nullptr) {
  // The result of the parse is not checked here because a malformed text still gives a document;
  // its syntax error comes out of `read_document` below.
  const JsonDocument doc = JsonDocument::parse(text);
  T value{};
  auto r = read_document(doc, [&](JsonValue v) -> JsonStatus { return read_json(v, value); });
  if (!r) return r.error().what();
  // The caller's variable is assigned only on success, so a failed read leaves it untouched.
  if (out) *out = value;
  return "ok";
}

// A record with one field of each sort: x must be present, y may be absent or null, and z may be
// absent but not null.
struct Point {
  std::int64_t x = 0;
  std::optional<double> y;
  // The nonzero default shows that an absent z is left alone: a case expecting only {.x = 3} also
  // demands z == 7.
  std::int32_t z = 7;
  friend bool operator==(const Point&, const Point&) = default;
};

// The order of this table is the order of the array form, so [1, 2.5, 3] fills x, y and z.
// `Optional` excuses a field only in the object form; [1, 2] still fails for its length.
constexpr std::array<JsonField<Point>, 3> kPointFields{{
    json_field<&Point::x>("x"),
    json_field<&Point::y>("y", JsonPresence::Optional),
    json_field<&Point::z>("z", JsonPresence::Optional),
}};

std::string read_point(std::string_view text, Point* out = nullptr) {
  const JsonDocument doc = JsonDocument::parse(text);
  // The name given here is what the messages show, as in "expected struct Point". Unlike the
  // callback in `read_root`, this one returns the record itself, so success is read from `*r`.
  auto r = read_document(doc, [](JsonValue v) { return read_struct(v, "struct Point", kPointFields); });
  if (!r) return r.error().what();
  if (out) *out = *r;
  return "ok";
}

// Columns count bytes from 1 within the line. A misplaced byte is reported at its own column, so
// the `}` in {"x":1,} gives 8, while an early end gives the number of bytes on the last line: 0
// for the empty text, and 2 for two spaces after a newline.
TEST(JsonSyntax, ErrorsNameTheFaultAndItsPlace) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Two texts need care when edited. The literal holding \xff is split before "bc" because b and c
  // are hex digits and would otherwise join the escape. The last text has an explicit length of 8
  // because its final NUL byte belongs to the input, and a view built from a plain literal would
  // stop before it.
  const Case cases[] = {
      {.text = "", .error = "EOF while parsing a value at line 1 column 0"},
      {.text = "   \n  ", .error = "EOF while parsing a value at line 2 column 2"},
      {.text = "{", .error = "EOF while parsing an object at line 1 column 1"},
      {.text = R"({"x")", .error = "EOF while parsing an object at line 1 column 4"},
      {.text = R"({"x":)", .error = "EOF while parsing a value at line 1 column 5"},
      {.text = R"({"x":1,)", .error = "EOF while parsing a value at line 1 column 7"},
      {.text = R"({"x":1 "y":2})", .error = "expected `,` or `}` at line 1 column 8"},
      {.text = R"({"x" 1})", .error = "expected `:` at line 1 column 6"},
      {.text = R"({"x":1,})", .error = "trailing comma at line 1 column 8"},
      {.text = R"({1:2})", .error = "key must be a string at line 1 column 2"},
      {.text = "[", .error = "EOF while parsing a list at line 1 column 1"},
      {.text = "[1", .error = "EOF while parsing a list at line 1 column 2"},
      {.text = "[1,]", .error = "trailing comma at line 1 column 4"},
      {.text = "[1 2]", .error = "expected `,` or `]` at line 1 column 4"},
      {.text = "{\"x\":\n  tru}", .error = "expected ident at line 2 column 6"},
      {.text = R"({"x":"abc)", .error = "EOF while parsing a string at line 1 column 9"},
      {.text = R"({"x":"a\qb"})", .error = "invalid escape at line 1 column 9"},
      {.text = R"({"x":"a\u12G4"})", .error = "invalid escape at line 1 column 12"},
      {.text = "{\"x\":\"a\x01\"}", .error =
           "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      // Invalid UTF-8 is reported at the end of its string, unless a fault comes first.
      {.text = "{\"x\":\"a\xff\"}", .error = "invalid unicode code point at line 1 column 9"},
      {.text = "{\"x\":\"a\xff" "bc\\q\"}", .error = "invalid escape at line 1 column 12"},
      // Truncated UTF-8 sequences at the very end of the text.
      {.text = "\"\xf0\"", .error = "invalid unicode code point at line 1 column 3"},
      {.text = "\"\xf0", .error = "EOF while parsing a string at line 1 column 2"},
      {.text = "\"\xe2\x82", .error = "EOF while parsing a string at line 1 column 3"},
      {.text = R"({"x":-})", .error = "invalid number at line 1 column 7"},
      {.text = R"({"x":1.})", .error = "invalid number at line 1 column 8"},
      {.text = R"({"x":1e999})", .error = "number out of range at line 1 column 10"},
      {.text = R"({"x":@})", .error = "expected value at line 1 column 6"},
      {.text = "{\"x\":1}\n\n  x", .error = "trailing characters at line 3 column 3"},
      {.text = std::string_view("{\"x\":1}\0", 8), .error = "trailing characters at line 1 column 8"},
  };
  for (const Case& c : cases) {
    // All cases share one expectation, so the trace is what tells which text failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_point(c.text), c.error);
  }
}

TEST(JsonSyntax, NestingDeeperThan127LevelsFails) {
  // The outer object is one level and the 126 arrays make 127, the deepest accepted. The member
  // "w" is no field of Point, so this also shows that skipped values count towards the depth; x is
  // there to let the record succeed.
  const std::string deep_ok = "{\"w\":" + std::string(126, '[') + std::string(126, ']') + ",\"x\":1}";
  EXPECT_EQ(read_point(deep_ok), "ok");
  // The 127th bracket opens level 128. Five bytes precede the brackets, so it stands at column 5 +
  // 127 = 132. The absent x does not matter, because the depth error comes first.
  const std::string too_deep = "{\"w\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(read_point(too_deep), "recursion limit exceeded at line 1 column 132");
  // Far deeper input fails the same way without exhausting the stack.
  EXPECT_EQ(read_point("{\"w\":" + std::string(100000, '[')),
            "recursion limit exceeded at line 1 column 132");
}

// Faults are reported in the order in which reading the text meets them, whether they concern
// syntax or meaning. A parser that rejected the whole text before any field was read would break
// these cases.
TEST(JsonSyntax, AFaultEarlierInTheTextWinsOverALaterSyntaxError) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // In the first case 1.5 ends at column 8 and is refused as an i64 before the text runs out after
  // "y":. In the fifth, the object closes at column 7 without x, and that is reported although a
  // stray x follows.
  const Case cases[] = {
      // A wrong type before the syntax error is reported.
      {.text = R"({"x":1.5, "y":)", .error =
           "invalid type: floating point `1.5`, expected i64 at line 1 column 8"},
      {.text = R"({"x":1, "x":2, @)", .error = "duplicate field `x` at line 1 column 11"},
      // A skipped member that the syntax error cut off is reported as the syntax error.
      {.text = R"({"w":[1, 2 @ ], "x":1})", .error = "expected `,` or `]` at line 1 column 12"},
      // A missing field is only known at the end of the object, after the syntax error.
      {.text = R"({"y":1.0 "z":2})", .error = "expected `,` or `}` at line 1 column 10"},
      // After a complete value, semantic faults are reported before trailing characters.
      {.text = R"({"y":1} x)", .error = "missing field `x` at line 1 column 7"},
      {.text = R"({"x":"1"} x)", .error =
           "invalid type: string \"1\", expected i64 at line 1 column 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_point(c.text), c.error);
  }
}

// Checks that a record reads the same from an object in any member order and from an array in
// field order, and that unknown members are skipped whatever they contain.
TEST(JsonRecord, ObjectAndArrayForms) {
  struct Case {
    std::string_view text;
    std::string_view outcome;
    // Compared only when the outcome is "ok"; the failing cases leave it at its defaults.
    Point expected{};
  };
  // A null is fine for y, whose type is optional, but not for z, which may only be left out. A
  // short array is reported at its closing bracket, while a surplus element is reported where it
  // starts: the 4 in [1, 2, 3, 4] is at column 11. The nested array in the last case opens at
  // column 4 yet is reported at 3, since a container of the wrong type is placed just before its
  // opening bracket.
  const Case cases[] = {
      {.text = R"({"x": 3})", .outcome = "ok", .expected = {.x = 3}},
      {.text = R"({"y": 2, "x": -3, "z": 4})", .outcome = "ok", .expected = {.x = -3, .y = 2.0, .z = 4}},
      {.text = R"({"x": 3, "y": null})", .outcome = "ok", .expected = {.x = 3}},
      {.text = R"({"x": 3, "other": {"deep": [1, {"x": "no"}]}, "x2": 1})", .outcome = "ok",
       .expected = {.x = 3}},
      {.text = R"([1, 2.5, 3])", .outcome = "ok", .expected = {.x = 1, .y = 2.5, .z = 3}},
      {.text = R"([1, null, 3])", .outcome = "ok", .expected = {.x = 1, .z = 3}},
      {.text = R"({"y": 1})", .outcome = "missing field `x` at line 1 column 8"},
      {.text = "{\"y\": 1,\n \"x\": 2, \"x\": 3}", .outcome = "duplicate field `x` at line 2 column 12"},
      {.text = R"({"x": 1, "z": null})", .outcome = "invalid type: null, expected i32 at line 1 column 18"},
      {.text = R"([1, 2])", .outcome = "invalid length 2, expected struct Point with 3 elements at line 1 column 6"},
      {.text = R"([])", .outcome = "invalid length 0, expected struct Point with 3 elements at line 1 column 2"},
      {.text = R"([1, 2, 3, 4])", .outcome = "trailing characters at line 1 column 11"},
      {.text = R"("x")", .outcome = "invalid type: string \"x\", expected struct Point at line 1 column 3"},
      {.text = R"(  [[1], 2, 3])", .outcome = "invalid type: sequence, expected i64 at line 1 column 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Point p;
    EXPECT_EQ(read_point(c.text, &p), c.outcome);
    if (c.outcome == "ok") {
      EXPECT_EQ(p, c.expected);
    }
  }
}

// long_key returns a key of 65,536 + name.size() bytes that begins and ends like `name`: the
// same first byte, last byte and length modulo 65,536 as the field name, and yet another name.
std::string long_key(std::string_view name) {
  // For "x" this gives 65,537 bytes: an x, 65,535 underscores and another x. The name must not be
  // empty, because front() and back() need a character.
  std::string key(65536 + name.size(), '_');
  key.front() = name.front();
  key.back() = name.back();
  return key;
}

// Guards field lookup against matching on a shortened length plus the end bytes. If the long key
// passed for x, the first case would fail on its string value or as a duplicate.
TEST(JsonRecord, ALongKeyLikeAFieldNameIsAnotherMember) {
  struct Case {
    // An owning string, unlike in the other tables, because these texts are concatenated at run
    // time and a view of the temporary would dangle.
    std::string text;
    std::string_view outcome;
    Point expected{};
  };
  const std::string x = long_key("x");
  const std::string z = long_key("z");
  // The second case expects z to stay 7, so the long z must be ignored as well. In the third, the
  // object's closing brace is byte 65,544: two bytes before the key, 65,537 of key, then a quote,
  // a colon, a space, the 1 and the brace.
  const Case cases[] = {
      {.text = "{\"x\": 3, \"" + x + "\": \"not a number\"}", .outcome = "ok", .expected = {.x = 3}},
      {.text = "{\"" + x + "\": 1, \"" + z + "\": 2, \"x\": 5}", .outcome = "ok", .expected = {.x = 5}},
      {.text = "{\"" + x + "\": 1}", .outcome = "missing field `x` at line 1 column 65544"},
  };
  for (const Case& c : cases) {
    // Only the first 40 bytes are traced, as the whole text would flood a failure message with
    // over 65,000 characters.
    SCOPED_TRACE(c.text.substr(0, 40));
    Point p;
    EXPECT_EQ(read_point(c.text, &p), c.outcome);
    if (c.outcome == "ok") {
      EXPECT_EQ(p, c.expected);
    }
  }
}

// A pinned value reports every fault checked here at the given position instead of its own place
// in the text.
TEST(JsonRecord, PinnedValuesReportThePinnedPosition) {
  const JsonDocument doc = JsonDocument::parse("{\n\"a\": [1, 2, 3, 4],\n\"b\": {\"x\": 1, \"x\": 2}}");
  auto root = doc.root();
  ASSERT_TRUE(root);
  const JsonPosition pin{7, 9};
  auto members = root->members();
  // Members come from a cursor in text order, so "a" must be fetched before "b".
  auto a = members.next();
  auto b = members.next();
  // Each result has two layers: the outer one is false on an error, the inner one is empty at the
  // end of the object. Both must hold before the double dereferences below.
  ASSERT_TRUE(a && *a && b && *b);
  Point p;
  // A surplus element of a pinned array is counted, not reported as trailing characters.
  auto ra = read_struct_into((**a).value.pinned(pin), "struct Point", kPointFields, p);
  ASSERT_FALSE(ra);
  EXPECT_EQ(ra.error().what(), "invalid length 4, expected 3 elements in sequence at line 7 column 9");
  auto rb = read_struct_into((**b).value.pinned(pin), "struct Point", kPointFields, p);
  ASSERT_FALSE(rb);
  // The fault lies in a key inside the object, not in the object as a whole, and the pin still
  // decides its position.
  EXPECT_EQ(rb.error().what(), "duplicate field `x` at line 7 column 9");
  // Unpinned, the same faults are reported where they are.
  rb = read_struct_into((**b).value, "struct Point", kPointFields, p);
  ASSERT_FALSE(rb);
  // Column 17 is the closing quote of the second "x" on the third line, the same place that
  // `read_point` reports for a duplicate key.
  EXPECT_EQ(rb.error().what(), "duplicate field `x` at line 3 column 17");
  // Outside the readers the failure is an Error with the same text.
  EXPECT_EQ(rb.error().to_error(), Error("duplicate field `x` at line 3 column 17"));
}

// Duplicate names are legal at the document level; refusing them is the work of the record reader.
// This walk must therefore see both "b" members, each in its place.
TEST(JsonDocument, KeepsEveryMemberInOrderWithDuplicates) {
  const JsonDocument doc =
      JsonDocument::parse(R"({"b": 1, "a": [true, "s\u00e9", null], "b": -2.5e3, "c": {}})");
  auto root = doc.root();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->kind(), JsonKind::Object);
  // The count includes the repeated "b": b, a, b and c.
  EXPECT_EQ(root->size(), 4u);
  std::vector<std::string> seen;
  auto members = root->members();
  // An error fails the test at the assertion, while an empty inner optional is the normal end and
  // leaves the loop. Testing only the outer layer would dereference nothing after the last member.
  while (true) {
    auto next = members.next();
    ASSERT_TRUE(next);
    if (!*next) break;
    const JsonMember& m = **next;
    std::string line = std::string(m.key) + "=";
    if (m.value.kind() == JsonKind::Array) {
      auto elements = m.value.elements();
      while (true) {
        auto e = elements.next();
        ASSERT_TRUE(e);
        if (!*e) break;
        // `unexpected()` gives the wording that error messages use for a value, so one string
        // records both its kind and its content. Arrays are opened one level to check their
        // elements too.
        line += (**e).unexpected() + ";";
      }
    } else {
      line += m.value.unexpected();
    }
    seen.push_back(line);
  }
  const std::vector<std::string> expected{
      "b=integer `1`", "a=boolean `true`;string \"s\xc3\xa9\";null;",
      "b=floating point `-2500.0`", "c=map"};
  EXPECT_EQ(seen, expected);
}

// Separates the two ways an integer read fails: a whole number outside the target's range is an
// "invalid value", while anything that counts as floating point is an "invalid type", even when it
// is numerically whole, such as 1000.0 or 1e2.
TEST(JsonScalars, NumbersAndTheirRanges) {
  struct Case {
    std::string_view text;
    // The expected outcomes in the order of the positional initialisers below; swapping two of
    // these members would silently swap their columns.
    std::string_view i32, i64, u32, u64, f64;
  };
  // The texts sit on the edges of the types. 2147483648 is one too many for i32 and fits the
  // others; 9223372036854775808 is 2^63 and fits only u64 and f64; 18446744073709551616 is 2^64,
  // too large for any integer type here, so it turns into a floating point number. -0 does so too,
  // since an integer cannot keep its sign.
  const Case cases[] = {
      {"0", "ok", "ok", "ok", "ok", "ok"},
      {"-1", "ok", "ok", "invalid value: integer `-1`, expected u32 at line 1 column 2",
       "invalid value: integer `-1`, expected u64 at line 1 column 2", "ok"},
      {"2147483647", "ok", "ok", "ok", "ok", "ok"},
      {"2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10", "ok",
       "ok", "ok", "ok"},
      {"-2147483648", "ok", "ok", "invalid value: integer `-2147483648`, expected u32 at line 1 column 11",
       "invalid value: integer `-2147483648`, expected u64 at line 1 column 11", "ok"},
      {"-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 11", "ok",
       "invalid value: integer `-2147483649`, expected u32 at line 1 column 11",
       "invalid value: integer `-2147483649`, expected u64 at line 1 column 11", "ok"},
      {"4294967296", "invalid value: integer `4294967296`, expected i32 at line 1 column 10", "ok",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 10", "ok", "ok"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i32 at line 1 column 19",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19",
       "invalid value: integer `9223372036854775808`, expected u32 at line 1 column 19", "ok", "ok"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected i32 at line 1 column 20",
       "ok", "invalid value: integer `-9223372036854775808`, expected u32 at line 1 column 20",
       "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 20", "ok"},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected i32 at line 1 column 20",
       "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 20",
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 20",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20", "ok"},
      {"1000.0", "invalid type: floating point `1000.0`, expected i32 at line 1 column 6",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 6",
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 6",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 6", "ok"},
      {"1e2", "invalid type: floating point `100.0`, expected i32 at line 1 column 3",
       "invalid type: floating point `100.0`, expected i64 at line 1 column 3",
       "invalid type: floating point `100.0`, expected u32 at line 1 column 3",
       "invalid type: floating point `100.0`, expected u64 at line 1 column 3", "ok"},
      {"-0", "invalid type: floating point `-0.0`, expected i32 at line 1 column 2",
       "invalid type: floating point `-0.0`, expected i64 at line 1 column 2",
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 2",
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 2", "ok"},
      {"true", "invalid type: boolean `true`, expected i32 at line 1 column 4",
       "invalid type: boolean `true`, expected i64 at line 1 column 4",
       "invalid type: boolean `true`, expected u32 at line 1 column 4",
       "invalid type: boolean `true`, expected u64 at line 1 column 4",
       "invalid type: boolean `true`, expected f64 at line 1 column 4"},
      {"\"5\"", "invalid type: string \"5\", expected i32 at line 1 column 3",
       "invalid type: string \"5\", expected i64 at line 1 column 3",
       "invalid type: string \"5\", expected u32 at line 1 column 3",
       "invalid type: string \"5\", expected u64 at line 1 column 3",
       "invalid type: string \"5\", expected f64 at line 1 column 3"},
      {"null", "invalid type: null, expected i32 at line 1 column 4",
       "invalid type: null, expected i64 at line 1 column 4",
       "invalid type: null, expected u32 at line 1 column 4",
       "invalid type: null, expected u64 at line 1 column 4",
       "invalid type: null, expected f64 at line 1 column 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No output pointer is passed, so only the outcome is checked here; `ValuesRead` checks the
    // numbers themselves.
    EXPECT_EQ(read_root<std::int32_t>(c.text), c.i32);
    EXPECT_EQ(read_root<std::int64_t>(c.text), c.i64);
    EXPECT_EQ(read_root<std::uint32_t>(c.text), c.u32);
    EXPECT_EQ(read_root<std::uint64_t>(c.text), c.u64);
    EXPECT_EQ(read_root<double>(c.text), c.f64);
  }
}

TEST(JsonScalars, ValuesRead) {
  std::int64_t i64 = 0;
  // The magnitude 2^63 has no positive counterpart in int64, so this text fails or overflows if
  // the sign is applied after a signed conversion.
  ASSERT_EQ(read_root<std::int64_t>("-9223372036854775808", &i64), "ok");
  EXPECT_EQ(i64, INT64_MIN);
  std::uint64_t u64 = 0;
  ASSERT_EQ(read_root<std::uint64_t>("18446744073709551615", &u64), "ok");
  EXPECT_EQ(u64, UINT64_MAX);
  double f = 0;
  ASSERT_EQ(read_root<double>("5", &f), "ok");
  EXPECT_EQ(f, 5.0);
  // Full precision: the nearest double, not an approximation.
  ASSERT_EQ(read_root<double>("2.2250738585072011e-308", &f), "ok");
  // The text lies almost midway between the largest subnormal and the smallest normal double, so a
  // slightly inexact conversion picks the wrong neighbour.
  EXPECT_EQ(f, 2.2250738585072011e-308);
  // Too small a number quietly becomes zero, whereas one that is too large, like 1e999 in the
  // syntax cases, is an error.
  ASSERT_EQ(read_root<double>("0.1e-999", &f), "ok");
  EXPECT_EQ(f, 0.0);
  float f32 = 0;
  ASSERT_EQ(read_root<float>("0.1", &f32), "ok");
  EXPECT_EQ(f32, 0.1f);
  std::string s;
  ASSERT_EQ(read_root<std::string>(R"("a\"b\\c\n\u00e9\ud83d\ude00")", &s), "ok");
  EXPECT_EQ(s, "a\"b\\c\n\xc3\xa9\xf0\x9f\x98\x80");
  // Starts as true so that the false read below is visibly a change; `opt` starts at 4 for the
  // same reason.
  bool b = true;
  ASSERT_EQ(read_root<bool>("false", &b), "ok");
  EXPECT_FALSE(b);
  std::vector<std::string> list;
  ASSERT_EQ(read_root<std::vector<std::string>>(R"(["x", "", "y"])", &list), "ok");
  EXPECT_EQ(list, (std::vector<std::string>{"x", "", "y"}));
  std::optional<std::int32_t> opt = 4;
  ASSERT_EQ(read_root<std::optional<std::int32_t>>("null", &opt), "ok");
  EXPECT_EQ(opt, std::nullopt);
}

TEST(JsonScalars, EveryNumberReadsAsTheNearestDouble) {
  // Texts of many shapes (short and long mantissas, fractions, exponents near and far) read
  // exactly as the standard library's correctly rounded conversion reads them.
  std::uint64_t state = 0x243f6a8885a308d3ull;
  // A linear congruential generator modulo 2^64 with a fixed start, so every run tries the same
  // texts. The shift drops the low 11 bits, which are the least random in such a generator and
  // would show in the small remainders taken below.
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 11;
  };
  for (int n = 0; n < 20000; ++n) {
    std::string text = (next() % 4 == 0) ? "-" : "";
    const int int_digits = 1 + static_cast<int>(next() % 18);
    // The first digit is drawn from 1 to 9 because JSON allows no leading zero before further
    // digits.
    text += std::to_string(1 + next() % 9);
    for (int d = 1; d < int_digits; ++d) text += static_cast<char>('0' + next() % 10);
    if (next() % 2) {
      text += '.';
      // At least one digit must follow the point, or the text would be an invalid number like 1.
      // in the syntax cases.
      const int frac_digits = 1 + static_cast<int>(next() % 12);
      for (int d = 0; d < frac_digits; ++d) text += static_cast<char>('0' + next() % 10);
    }
    // About a third of the texts get an exponent from -30 to 29. With at most 18 integer digits
    // the values stay below 1e47, so none is out of range and "ok" is the right outcome for each.
    if (next() % 3 == 0) text += "e" + std::to_string(static_cast<int>(next() % 60) - 30);
    SCOPED_TRACE(text);
    double expected = 0;
    std::from_chars(text.data(), text.data() + text.size(), expected);
    double got = 0;
    ASSERT_EQ(read_root<double>(text, &got), "ok");
    // Compared exactly, without tolerance, since being one unit off in the last place is the fault
    // looked for. The assertion stops the test at the first mismatch rather than repeating it
    // thousands of times.
    ASSERT_EQ(got, expected);
  }
}

// Checks how each kind of value is described when it is refused. Floating point numbers are
// printed from their double, not copied from the text, so 123456789012345678.0 appears as
// 1.2345678901234568e17.
TEST(JsonScalars, WrongTypesAreRendered) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Scalars are placed at their last byte, so 12 gives column 2. Maps and sequences are placed
  // just before their opening bracket, which gives column 1 after a leading space and column 0 at
  // the very start.
  const Case cases[] = {
      {"12", "invalid type: integer `12`, expected a string at line 1 column 2"},
      {"1.5e-7", "invalid type: floating point `1.5e-7`, expected a string at line 1 column 6"},
      {"1e300", "invalid type: floating point `1e300`, expected a string at line 1 column 5"},
      {"0.0001", "invalid type: floating point `0.0001`, expected a string at line 1 column 6"},
      {"123456789012345678.0",
       "invalid type: floating point `1.2345678901234568e17`, expected a string at line 1 column 20"},
      {"false", "invalid type: boolean `false`, expected a string at line 1 column 5"},
      {" {\"a\":1}", "invalid type: map, expected a string at line 1 column 1"},
      {"[\"a\"]", "invalid type: sequence, expected a string at line 1 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_root<std::string>(c.text), c.error);
  }
  // The fault belongs to the element, so its own position is given, column 7, and the expectation
  // is that of the element type, not of the list.
  EXPECT_EQ(read_root<std::vector<std::string>>("[\"a\", 1]"),
            "invalid type: integer `1`, expected a string at line 1 column 7");
  EXPECT_EQ(read_root<bool>(R"("a\"b\u0001")"),
            "invalid type: string \"a\\\"b\\u{1}\", expected a boolean at line 1 column 12");
  EXPECT_EQ(read_root<std::vector<std::string>>("{}"),
            "invalid type: map, expected a sequence at line 1 column 0");
}

// Covers both accepted forms of an enumeration, the plain string and the object {"Spelling":
// null}, and the different places their errors point to.
TEST(JsonEnums, SpellingsAndTheObjectForm) {
  struct Case {
    std::string_view text;
    std::string_view outcome;
    QualityTier expected = QualityTier::A;
  };
  // An unknown name in the object form is reported at the key's closing quote, column 4, and a
  // value other than null at that value, column 7. An object with no member or with two is
  // reported at its closing brace, columns 2 and 22.
  const Case cases[] = {
      {.text = R"("B")", .outcome = "ok", .expected = QualityTier::B},
      {.text = R"({"C": null})", .outcome = "ok", .expected = QualityTier::C},
      {.text = R"("b")", .outcome = "unknown variant `b`, expected one of `A`, `B`, `C` at line 1 column 3"},
      {.text = R"(" A")", .outcome = "unknown variant ` A`, expected one of `A`, `B`, `C` at line 1 column 4"},
      {.text = R"({"D": null})", .outcome = "unknown variant `D`, expected one of `A`, `B`, `C` at line 1 column 4"},
      {.text = R"({"A": 1})", .outcome = "invalid type: integer `1`, expected unit at line 1 column 7"},
      {.text = R"({})", .outcome = "invalid value: map, expected map with a single key at line 1 column 2"},
      {.text = R"({"A": null, "B": null})", .outcome = "invalid value: map, expected map with a single key at line 1 column 22"},
      {.text = R"(1)", .outcome = "invalid type: integer `1`, expected string or map at line 1 column 1"},
      {.text = R"(null)", .outcome = "invalid type: null, expected string or map at line 1 column 4"},
      {.text = R"(["A"])", .outcome = "invalid type: sequence, expected string or map at line 1 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    QualityTier tier{};
    EXPECT_EQ(read_root<QualityTier>(c.text, &tier), c.outcome);
    if (c.outcome == "ok") {
      EXPECT_EQ(tier, c.expected);
    }
  }
}

TEST(JsonEnums, EveryEnumerationReadsItsOwnSpellings) {
  TradingSession session{};
  // "unknown" is an ordinary spelling in this enumeration's table, not a fallback: "Regular"
  // further down fails instead of becoming Unknown.
  EXPECT_EQ(read_root<TradingSession>(R"("unknown")", &session), "ok");
  EXPECT_EQ(session, TradingSession::Unknown);
  AlertType type{};
  EXPECT_EQ(read_root<AlertType>(R"("micro_squeeze")", &type), "ok");
  EXPECT_EQ(type, AlertType::MicroSqueeze);
  // The message lists the whole table in order, so adding, renaming or moving a spelling of this
  // enumeration changes this text.
  EXPECT_EQ(read_root<AlertType>(R"("microsqueeze")"),
            "unknown variant `microsqueeze`, expected one of `hod_break`, `lod_break`, "
            "`volume_acceleration`, `top_reversal`, `bottom_reversal`, `squeeze`, "
            "`micro_squeeze` at line 1 column 14");
  TradeRecommendation rec{};
  EXPECT_EQ(read_root<TradeRecommendation>(R"("CAUTION")", &rec), "ok");
  EXPECT_EQ(rec, TradeRecommendation::Caution);
  // These spellings are upper case, and no case folding is done, so the lower-case form is
  // refused.
  EXPECT_EQ(read_root<TradeRecommendation>(R"("take")"),
            "unknown variant `take`, expected one of `TAKE`, `CAUTION`, `PASS` at line 1 column 6");
  EXPECT_EQ(read_root<TradingSession>(R"("Regular")"),
            "unknown variant `Regular`, expected one of `premarket`, `regular`, `afterhours`, "
            "`unknown` at line 1 column 9");
}

TEST(JsonInstants, ReadAsUtc) {
  Instant t{};
  // The offset is applied and then dropped: 09:30 at five hours behind UTC is 14:30 UTC, equal to
  // the second text.
  ASSERT_EQ(read_root<Instant>(R"("2024-01-15T09:30:00-05:00")", &t), "ok");
  Instant z{};
  ASSERT_EQ(read_root<Instant>(R"("2024-01-15T14:30:00Z")", &z), "ok");
  EXPECT_EQ(t, z);
  // A date without a time is not enough. The parser's own message is used, placed at the closing
  // quote: ten characters and two quotes make column 12.
  EXPECT_EQ(read_root<Instant>(R"("2024-01-15")"), "premature end of input at line 1 column 12");
  // The number is the same instant in Unix seconds, and it is still refused because only text is
  // accepted.
  EXPECT_EQ(read_root<Instant>(R"(1705329000)"),
            "invalid type: integer `1705329000`, expected an RFC 3339 formatted date and time "
            "string at line 1 column 10");
}

}  // namespace
}  // namespace tallyglass
