/*
 * Checks how a whole EvaluatedAlert is read from JSON bytes: the values of a typical and a minimal
 * message, and the exact text and position of errors. Most inputs are made by edit, which changes
 * one place of the minimal sample, so each row differs from a good message only where it means to.
 * The evaluation, enriched and alert layers share one flat JSON object, and the expectations fix
 * which layer's fault wins. Evaluation faults are expected at the offending bytes, enriched and
 * alert faults at the closing brace; at_end and after compute those two positions.
 */
#include "records/alert.h"

#include <gtest/gtest.h>

#include <string>

#include "records/testdata/samples.h"

namespace tallyglass {
namespace {

using namespace std::chrono;

// A text that does not parse to an Rfc3339Time makes std::get throw, so a bad expected timestamp
// cannot pass unnoticed.
Instant utc(std::string_view text) { return std::get<Rfc3339Time>(parse_rfc3339(text)).utc; }

// Returns "ok" or the full error text including its position. out is written only on success, so
// after a failure it still holds what the caller put there.
std::string outcome(std::string_view text, EvaluatedAlert* out = nullptr) {
  auto r = EvaluatedAlert::from_json_bytes(text);
  if (!r) return r.error().what();
  if (out) *out = *r;
  return "ok";
}

// edit returns the minimal message with `from` replaced by `to` (`from` must occur once).
std::string edit(std::string_view from, std::string_view to) {
  std::string text(samples::kMinimalEvaluatedAlert);
  const auto at = text.find(from);
  // EXPECT is used because ASSERT needs a function returning void. If from is absent, the replace
  // below gets npos and throws std::out_of_range, so the test still ends here.
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
  text.replace(at, from.size(), to);
  return text;
}

// at_end: the position of the closing brace of a one-line message.
std::string at_end(std::string_view text) {
  // The size equals the 1-based column of the last byte, provided the message holds no newline.
  return " at line 1 column " + std::to_string(text.size());
}

// after: the position of the last byte of `value`, the first occurrence of it after `key`.
std::string after(std::string_view text, std::string_view key, std::string_view value) {
  // The search starts at the key itself, so an equal value earlier in the message is skipped. In
  // `{"a":-1}` with key `a` and value `-1`, the value is found at offset 5 and the result is 5 + 2
  // = column 7, its last byte.
  const auto at = text.find(value, text.find(key));
  return " at line 1 column " + std::to_string(at + value.size());
}

TEST(EvaluatedAlert, ReadsTheTypicalMessage) {
  EvaluatedAlert e;
  ASSERT_EQ(outcome(samples::kEvaluatedAlert, &e), "ok");
  const EnrichedAlert& en = e.enriched;
  const Alert& a = en.alert;
  EXPECT_EQ(a.symbol, "NVAX");
  EXPECT_EQ(a.timestamp, utc("2024-03-15T18:31:07.250Z"));
  EXPECT_EQ(a.alert_type, AlertType::HodBreak);
  // Exact comparison of doubles works here because the literal and the JSON text are both
  // converted to the nearest double.
  EXPECT_EQ(a.price, 12.47);
  EXPECT_EQ(a.volume, 4829310);
  EXPECT_EQ(a.volume_ratio, 3.82);
  EXPECT_EQ(a.session, TradingSession::Regular);
  EXPECT_EQ(a.details, AlertDetails(HodBreak{.previous_hod = 12.31,
                                             .percent_above_hod = 1.2997562956945574,
                                             .break_count = 3,
                                             .bar_timestamp = utc("2024-03-15T18:31:00Z"),
                                             .first_break_ts = utc("2024-03-15T18:02:45.125Z"),
                                             .acceleration_ratio = 1.74}));
  EXPECT_EQ(a.data_source, "polygon-websocket");
  EXPECT_EQ(en.quality_tier, QualityTier::A);
  EXPECT_EQ(en.company_name, "Novavax, Inc.");
  EXPECT_EQ(en.sector, "Health Care");
  EXPECT_EQ(en.avg_volume, 1264532);
  EXPECT_EQ(en.previous_close, 11.5);
  EXPECT_EQ(en.market_cap, 1741209331.55);
  EXPECT_EQ(en.country, "United States");
  EXPECT_EQ(en.float_shares, 139662000);
  EXPECT_EQ(en.reverse_split_date, utc("2019-05-10T00:00:00Z"));
  EXPECT_EQ(en.is_etf, false);
  EXPECT_EQ(en.shortable_indicator, 3.0);
  EXPECT_EQ(en.has_breaking_news, true);
  EXPECT_EQ(en.breaking_news_keywords,
            (std::vector<std::string>{"FDA", "approval", "vaccine", "emergency use"}));
  // The literal is a float: 0.82 as a double would differ from the stored float value and the
  // comparison would fail.
  EXPECT_EQ(en.news_sentiment, 0.82f);
  EXPECT_EQ(en.latest_news_ts, utc("2024-03-15T13:58:12Z"));
  EXPECT_EQ(en.is_contract_news, false);
  EXPECT_EQ(en.subscription_type, "premium");
  EXPECT_EQ(e.recommendation, TradeRecommendation::Take);
  EXPECT_EQ(e.confidence_score, 0.8731);
  EXPECT_EQ(e.total_points, 17);
  EXPECT_EQ(e.historical_win_rate, 0.6412);
  EXPECT_EQ(e.sample_size, 214);
  // Only the number of reasons is checked, not their wording.
  EXPECT_EQ(e.reasoning.size(), 5u);
  EXPECT_EQ(e.evaluation_latency_us, 1843u);
}

TEST(EvaluatedAlert, TheSmallestMessageLeavesEveryOptionalFieldAbsent) {
  EvaluatedAlert e;
  ASSERT_EQ(outcome(samples::kMinimalEvaluatedAlert, &e), "ok");
  // Starts from a default-made record and sets only what the message contains, so a field that the
  // reader fills without cause makes the comparison below fail.
  EvaluatedAlert expected;
  expected.enriched.alert = Alert{
      .symbol = "AAPL",
      .timestamp = utc("2024-01-15T14:30:00Z"),
      .alert_type = AlertType::HodBreak,
      .price = 5.0,
      .volume = 100,
      .volume_ratio = 1.5,
      .session = TradingSession::Regular,
      .details = HodBreak{.previous_hod = 4.9, .percent_above_hod = 2.0, .break_count = 1},
  };
  expected.enriched.quality_tier = QualityTier::B;
  expected.recommendation = TradeRecommendation::Pass;
  expected.confidence_score = 0.5;
  expected.evaluation_latency_us = 12;
  EXPECT_EQ(e, expected);
  // total_points may be missing and then reads as 0; an explicit null is a fault, as the edge
  // cases show.
  EXPECT_EQ(e.total_points, 0);
}

// A key of 65,536 + name.size() bytes with the first and last bytes of `name` is another
// member than `name`, in every layer and in the details: the record reads as without it.
TEST(EvaluatedAlert, LongKeysLikeFieldNamesAreOtherMembers) {
  // For `symbol` the key has 65,542 bytes, and its low 16 length bits are 6, the length of
  // `symbol`. A comparison of truncated length plus first and last byte would confuse the two, so
  // the full length and content must count.
  auto long_key = [](std::string_view name) {
    std::string key(65536 + name.size(), '_');
    key.front() = name.front();
    key.back() = name.back();
    return key;
  };
  EvaluatedAlert plain;
  ASSERT_EQ(outcome(samples::kMinimalEvaluatedAlert, &plain), "ok");
  for (std::string_view name : {"reasoning", "quality_tier", "symbol", "previous_hod"}) {
    SCOPED_TRACE(name);
    // The value is an object, which suits none of the four fields, so a false match would show up
    // as an error.
    const std::string member = "\"" + long_key(name) + "\":{\"x\":1},";
    // previous_hod belongs to the details and must be inserted there; the other names are looked
    // up in the outer object, which the three layers share.
    const std::string text = name == "previous_hod"
                                 ? edit(R"("details":{)", R"("details":{)" + member)
                                 : edit(R"({"symbol")", "{" + member + R"("symbol")");
    EvaluatedAlert e;
    EXPECT_EQ(outcome(text, &e), "ok");
    EXPECT_EQ(e, plain);
  }
}

// Pins the order in which faults win: syntax errors inside the object, then the evaluation layer,
// the enriched layer, the alert layer, and last any text after the object. Changing how members
// are set aside or when a layer is read can alter these results even if good messages still read
// correctly.
TEST(EvaluatedAlert, EdgeCases) {
  struct Case {
    std::string name;
    std::string text;
    std::string outcome;  // "ok", or the full error text
  };
  const std::string min(samples::kMinimalEvaluatedAlert);
  const std::string null_points = edit(R"("reasoning":[])", R"("total_points":null,"reasoning":[])");
  // 1000.0 is a whole number in value, but the decimal point makes it a floating point number,
  // which an i64 field refuses.
  const std::string fractional_volume = edit(R"("volume":100)", R"("volume":1000.0)");
  const std::string negative_latency = edit(R"("evaluation_latency_us":12)", R"("evaluation_latency_us":-1)");
  const std::string no_tier_no_symbol = edit(R"("symbol":"AAPL",)", "");
  // edit starts afresh from the minimal message on every call, so a second change has to be made
  // by hand on the result of the first.
  const std::string no_tier_no_symbol2 = [&] {
    std::string t = no_tier_no_symbol;
    const std::string_view tier = R"("quality_tier":"B",)";
    t.replace(t.find(tier), tier.size(), "");
    return t;
  }();
  // Both layers are faulty here: tiers are case-sensitive, so `b` is unknown, and the price is a
  // string. The enriched fault is the one expected.
  const std::string bad_tier_bad_price = [&] {
    std::string t = edit(R"("quality_tier":"B")", R"("quality_tier":"b")");
    const std::string_view price = R"("price":5)";
    t.replace(t.find(price), price.size(), R"("price":"5")");
    return t;
  }();
  // Pairs a fault of the alert layer with one of the evaluation layer; the latter must win and
  // keep its own position.
  const std::string bad_price_bad_confidence = [&] {
    std::string t = edit(R"("price":5)", R"("price":"5")");
    const std::string_view confidence = R"("confidence_score":0.5)";
    t.replace(t.find(confidence), confidence.size(), R"("confidence_score":true)");
    return t;
  }();
  const std::string duplicate_symbol = edit(R"("symbol":"AAPL")", R"("symbol":"AAPL","symbol":"MSFT")");
  const std::string duplicate_reasoning = edit(R"("reasoning":[])", R"("reasoning":[],"reasoning":[])");
  const std::string bad_details = edit(R"("break_count":1)", R"("break_count":-1)");
  // The alert says squeeze while its details are tagged hod_break; the reader accepts the
  // mismatch, so code using the record cannot rely on the two agreeing.
  const std::string squeeze_with_hod_details = edit(R"("alert_type":"hod_break")", R"("alert_type":"squeeze")");
  // Two positions are worked out by hand. With ` {}` appended, the stray brace is the second byte
  // after the message, hence min.size() + 2. In the syntax error row a comma replaces the closing
  // brace, so the size stays that of fractional_volume, and the bad volume goes unreported because
  // the object never ends.
  const Case cases[] = {
      {.name = "total_points null", .text = null_points,
       .outcome = "invalid type: null, expected i32" + after(null_points, "total_points", "null")},
      {.name = "company_name null", .text = edit(R"("quality_tier":"B")", R"("quality_tier":"B","company_name":null)"),
       .outcome = "ok"},
      {.name = "volume with a fraction", .text = fractional_volume,
       .outcome = "invalid type: floating point `1000.0`, expected i64" + at_end(fractional_volume)},
      {.name = "negative latency", .text = negative_latency,
       .outcome = "invalid value: integer `-1`, expected u64" + after(negative_latency, "evaluation_latency_us", "-1")},
      {.name = "enriched layer checked before the alert layer", .text = no_tier_no_symbol2,
       .outcome = "missing field `quality_tier`" + at_end(no_tier_no_symbol2)},
      {.name = "alert layer missing field", .text = no_tier_no_symbol,
       .outcome = "missing field `symbol`" + at_end(no_tier_no_symbol)},
      {.name = "enriched fault before alert fault", .text = bad_tier_bad_price,
       .outcome = "unknown variant `b`, expected one of `A`, `B`, `C`" + at_end(bad_tier_bad_price)},
      {.name = "evaluation fault before alert fault", .text = bad_price_bad_confidence,
       .outcome = "invalid type: boolean `true`, expected f64" +
                  after(bad_price_bad_confidence, "confidence_score", "true")},
      {.name = "duplicate alert member", .text = duplicate_symbol,
       .outcome = "duplicate field `symbol`" + at_end(duplicate_symbol)},
      {.name = "duplicate evaluation member", .text = duplicate_reasoning,
       .outcome = "duplicate field `reasoning`" + after(duplicate_reasoning, "reasoning\":[]", "\"reasoning\"")},
      {.name = "fault inside details", .text = bad_details,
       .outcome = "invalid value: integer `-1`, expected u32" + at_end(bad_details)},
      {.name = "kind and details are not compared", .text = squeeze_with_hod_details, .outcome = "ok"},
      {.name = "unknown members ignored",
       .text = edit(R"("symbol":"AAPL")", R"("x":{"symbol":1},"symbol":"AAPL","type":[null],"tier":7)"),
       .outcome = "ok"},
      {.name = "price 5 is a float", .text = min, .outcome = "ok"},
      {.name = "whitespace after the object", .text = min + " \r\n\t", .outcome = "ok"},
      {.name = "text after the object", .text = min + " {}",
       .outcome = "trailing characters at line 1 column " + std::to_string(min.size() + 2)},
      {.name = "a fault of any layer comes before trailing text", .text = fractional_volume + "x",
       .outcome = "invalid type: floating point `1000.0`, expected i64" + at_end(fractional_volume)},
      {.name = "syntax error before the alert layer is read", .text = fractional_volume.substr(0, fractional_volume.size() - 1) + ",",
       .outcome = "EOF while parsing a value at line 1 column " + std::to_string(fractional_volume.size())},
      {.name = "many members set aside before a syntax error",
       .text = [] {
         std::string t = "{";
         // Each round adds 28 bytes, so with the opening brace the text has 1 + 100 * 28 = 2801
         // bytes, the column expected below. The repeated symbol is no duplicate fault here, since
         // the syntax error comes first.
         for (int i = 0; i < 100; ++i) t += R"("symbol":"A","country":"US",)";
         return t;
       }(),
       .outcome = "EOF while parsing a value at line 1 column 2801"},
      {.name = "not an object", .text = "[" + min + "]",
       .outcome = "invalid type: sequence, expected struct EvaluatedAlert at line 1 column 0"},
      {.name = "empty", .text = "", .outcome = "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.text);
    EXPECT_EQ(outcome(c.text), c.outcome);
  }
}

TEST(EvaluatedAlert, EveryAlertFieldIsRequiredButDataSource) {
  const std::string_view required[] = {"symbol", "timestamp", "alert_type", "price", "volume",
                                       "volume_ratio", "session", "details"};
  // The quotes and colon in the search text keep `volume` from matching `volume_ratio`, which edit
  // would otherwise report as a second occurrence.
  for (std::string_view name : required) {
    SCOPED_TRACE(name);
    // Renaming the member makes it unknown, hence missing.
    const std::string text = edit("\"" + std::string(name) + "\":", "\"x_" + std::string(name) + "\":");
    // The position is taken from the edited text, which is two bytes longer than the sample
    // because of the `x_` prefix.
    EXPECT_EQ(outcome(text), "missing field `" + std::string(name) + "`" + at_end(text));
  }
}

}  // namespace
}  // namespace tallyglass
