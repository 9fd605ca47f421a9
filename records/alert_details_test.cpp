/*
 * Feeds short JSON texts to the reader of AlertDetails and checks either the value read or the
 * exact error text. Both tests are tables whose rows go through outcome, which parses the text
 * into a JsonDocument, reads the details from it and returns "ok" or the error message. The
 * accepted rows cover an object form and an array form; the rejected rows check message and
 * position together. That position is expected at the end of the text even when the faulty member
 * stands earlier.
 */
#include "records/alert_details.h"

#include <gtest/gtest.h>

#include <string>

namespace tallyglass {
namespace {

using namespace std::chrono;

// std::get throws if the parse gave something other than an Rfc3339Time, so a mistyped timestamp
// in a table stops the test instead of comparing a wrong instant.
Instant utc(std::string_view text) { return std::get<Rfc3339Time>(parse_rfc3339(text)).utc; }

// Reads into a local value and copies it to out only on success, so the caller's object keeps its
// former content when the text is rejected. out may be null when just the message matters.
std::string outcome(std::string_view text, AlertDetails* out = nullptr) {
  const JsonDocument doc = JsonDocument::parse(text);
  AlertDetails details;
  auto r = read_document(doc, [&](JsonValue v) { return read_json(v, details); });
  if (!r) return r.error().what();
  if (out) *out = details;
  return "ok";
}

// at_end is the position suffix of a fault reported at the end of a one-line text.
std::string at_end(std::string_view text) {
  // Columns count from 1, so the size of a text without newlines is the column of its last byte:
  // `[]` gives column 2.
  return " at line 1 column " + std::to_string(text.size());
}

// Ten members without braces or tag, so the same text serves both squeeze kinds and the tag can be
// put before or after it.
constexpr std::string_view kSqueezeMembers =
    R"("apex_bars":4,"apex_price":3.5,"high_slope":-0.1,"low_slope":0.2,"spread_pct":1.25,"vwap":3.4,"apex_vs_vwap_pct":2.9,"candles_analyzed":30,"shape":"symmetric","message":"m")";

TEST(AlertDetails, ReadsEachAlternative) {
  struct Case {
    std::string text;
    AlertDetails expected;
  };
  // The rows also pin down value rules: an explicit null reads like a missing optional field,
  // early_volume_avg may be negative, and lod_breaks takes 18446744073709551615, which is 2^64-1.
  // In the array form null holds the place of an absent field, because there position alone tells
  // which field is meant.
  const Case cases[] = {
      {.text = R"({"type":"hod_break","previous_hod":10,"percent_above_hod":1.5,"break_count":2,"bar_timestamp":"2024-01-15T14:30:00Z","first_break_ts":"2024-01-15T14:00:00Z","acceleration_ratio":1.2})",
       .expected = HodBreak{.previous_hod = 10, .percent_above_hod = 1.5, .break_count = 2,
                            .bar_timestamp = utc("2024-01-15T14:30:00Z"),
                            .first_break_ts = utc("2024-01-15T14:00:00Z"), .acceleration_ratio = 1.2}},
      // The tag may stand last; optional fields may be missing.
      {.text = R"({"previous_hod":10,"percent_above_hod":1.5,"break_count":2,"type":"hod_break"})",
       .expected = HodBreak{.previous_hod = 10, .percent_above_hod = 1.5, .break_count = 2}},
      {.text = R"({"type":"lod_break","previous_lod":9,"percent_below_lod":0.5,"break_count":1,"first_break_ts":null})",
       .expected = LodBreak{.previous_lod = 9, .percent_below_lod = 0.5, .break_count = 1}},
      {.text = R"({"type":"volume_acceleration","acceleration_ratio":2.5,"early_volume_avg":-1,"recent_volume_avg":300,"recent_volume_total":9000,"window_seconds":60,"price_change_pct":0.4})",
       .expected = VolumeAcceleration{.acceleration_ratio = 2.5, .early_volume_avg = -1,
                                      .recent_volume_avg = 300, .recent_volume_total = 9000,
                                      .window_seconds = 60, .price_change_pct = 0.4}},
      {.text = R"({"type":"top_reversal","tier":"strong","gain_from_recent_low_pct":12,"hod":5.5,"hod_breaks":3,"signals":[],"message":"m"})",
       .expected = TopReversal{.tier = "strong", .gain_from_recent_low_pct = 12, .hod = 5.5,
                               .hod_breaks = 3, .message = "m"}},
      {.text = R"({"type":"bottom_reversal","tier":"weak","decline_from_recent_high_pct":8,"lod":1.5,"lod_breaks":18446744073709551615,"signals":["rsi","wick"],"rsi":28.5,"message":"m"})",
       .expected = BottomReversal{.tier = "weak", .decline_from_recent_high_pct = 8, .lod = 1.5,
                                  .lod_breaks = UINT64_MAX, .signals = {"rsi", "wick"},
                                  .rsi = 28.5, .message = "m"}},
      {.text = "{\"type\":\"squeeze\"," + std::string(kSqueezeMembers) + "}",
       .expected = Squeeze{4, 3.5, -0.1, 0.2, 1.25, 3.4, 2.9, 30, "symmetric", "m"}},
      {.text = "{" + std::string(kSqueezeMembers) + ",\"type\":\"micro_squeeze\"}",
       .expected = MicroSqueeze{4, 3.5, -0.1, 0.2, 1.25, 3.4, 2.9, 30, "symmetric", "m"}},
      // The array form: the tag, then every field in order.
      {.text = R"(["hod_break",10,1.5,2,null,"2024-01-15T14:00:00Z",null])",
       .expected = HodBreak{.previous_hod = 10, .percent_above_hod = 1.5, .break_count = 2,
                            .first_break_ts = utc("2024-01-15T14:00:00Z")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AlertDetails details;
    // Fatal on purpose: after a rejected text details would still be default-made, and the
    // comparisons below would only add noise.
    ASSERT_EQ(outcome(c.text, &details), "ok");
    EXPECT_EQ(details, c.expected);
    // The two squeeze rows hold the same ten values, so the kind is what tells them apart.
    EXPECT_EQ(alert_type_of(details), alert_type_of(c.expected));
  }
}

TEST(AlertDetails, Faults) {
  struct Case {
    std::string text;
    std::string message;  // reported at the end of the details
  };
  // 4294967296 is 2^32, one more than a u32 can hold. Lengths in the array form leave out the tag:
  // `["hod_break",10,1.5,2]` has four elements but reports length 3. Too few elements and too many
  // give different wordings.
  const Case cases[] = {
      {.text = R"({"previous_hod":10,"percent_above_hod":1.5,"break_count":2})",
       .message = "missing field `type`"},
      {.text = R"({"type":"hod_break","previous_hod":10,"percent_above_hod":1.5})",
       .message = "missing field `break_count`"},
      {.text = R"({"type":"top_reversal","tier":"t","gain_from_recent_low_pct":1,"hod":2,"hod_breaks":3,"signals":[]})",
       .message = "missing field `message`"},
      {.text = R"({"type":"top_reversal","tier":"t","gain_from_recent_low_pct":1,"hod":2,"hod_breaks":-1,"signals":[],"message":"m"})",
       .message = "invalid value: integer `-1`, expected u64"},
      {.text = R"({"type":"hod_break","previous_hod":10,"percent_above_hod":1.5,"break_count":4294967296})",
       .message = "invalid value: integer `4294967296`, expected u32"},
      {.text = R"({"type":"hod_break","type":"lod_break"})", .message = "duplicate field `type`"},
      {.text = R"({"type":"hod_break","previous_hod":1,"previous_hod":2})",
       .message = "duplicate field `previous_hod`"},
      {.text = R"({"type":"HodBreak"})",
       .message = "unknown variant `HodBreak`, expected one of `hod_break`, `lod_break`, "
                  "`volume_acceleration`, `top_reversal`, `bottom_reversal`, `squeeze`, "
                  "`micro_squeeze`"},
      {.text = R"({"type":0})", .message = "invalid type: integer `0`, expected variant identifier"},
      {.text = R"({"type":"squeeze","apex_bars":1.5})",
       .message = "invalid type: floating point `1.5`, expected u32"},
      {.text = R"([])", .message = "missing field `type`"},
      {.text = R"(["hod_break",10,1.5,2])",
       .message = "invalid length 3, expected struct variant AlertDetails::HodBreak with 6 elements"},
      {.text = R"(["squeeze"])",
       .message = "invalid length 0, expected struct variant AlertDetails::Squeeze with 10 elements"},
      {.text = R"(["lod_break",10,1.5,2,null,null,7])",
       .message = "invalid length 6, expected 5 elements in sequence"},
      {.text = R"(5)", .message = "invalid type: integer `5`, expected internally tagged enum AlertDetails"},
      // More members than fit aside on the stack.
      {.text = [] {
         std::string t = R"({"type":"lod_break")";
         // The repeated name is unknown to lod_break, so it raises no duplicate fault and the
         // first missing required field is reported.
         for (int i = 0; i < 40; ++i) t += R"(,"x":1)";
         return t + "}";
       }(),
       .message = "missing field `previous_lod`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(c.text), c.message + at_end(c.text));
  }
}

}  // namespace
}  // namespace tallyglass
