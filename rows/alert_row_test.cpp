/*
 * Tests rows read from JSON and rows built from alert records. For JSON, minimal_row and full_row
 * produce an editable JsonObject, a test changes some members, and the text goes through
 * AlertRow::from_json to be compared by value or by error message. For records, enriched_with
 * makes an alert around given details and from_enriched turns it into a row. The fixture
 * AlertRowJson fixes the TZ environment variable around each test, and AlertRowBuild inherits
 * that, because both paths convert times to the local zone.
 */
#include "rows/alert_row.h"

#include "records/testdata/samples.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tallyglass {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Members of a JSON object, raw JSON values in order; edits keep the order.
class JsonObject {
 public:
  // Replaces the first member with this key in place, or appends a new one, so an edited member
  // keeps its position in the text. The result is a reference for chaining; initialising a case
  // from a chain copies the object before the temporary goes away.
  JsonObject& set(const std::string& key, const std::string& raw) {
    for (auto& [k, v] : members_) {
      if (k == key) {
        v = raw;
        return *this;
      }
    }
    members_.emplace_back(key, raw);
    return *this;
  }
  // Appends without looking for the key, which is how the tests get repeated members.
  JsonObject& add(const std::string& key, const std::string& raw) {
    members_.emplace_back(key, raw);
    return *this;
  }
  JsonObject& remove(const std::string& key) {
    // Removes each member with the key, repeated ones included; a key that is not there is no
    // error.
    std::erase_if(members_, [&](const auto& m) { return m.first == key; });
    return *this;
  }
  std::string text() const {
    std::string out = "{";
    for (const auto& [k, v] : members_) {
      // The text is longer than the opening brace once a member has been written, so commas start
      // with the second member and an empty object stays {}.
      if (out.size() > 1) out += ",";
      // Values go in as raw JSON, so a string value has to bring its own quotes, and keys are not
      // escaped.
      out += "\"" + k + "\":" + v;
    }
    return out + "}";
  }

 private:
  // A vector keeps both the order and repeated keys, which a std::map would lose.
  std::vector<std::pair<std::string, std::string>> members_;
};

// The required members only.
JsonObject minimal_row() {
  // These 17 members are the required ones of the row's field table. A new required field has to
  // be added here, or the tests that start from this object fail with a missing field.
  JsonObject o;
  o.set("timestamp", R"("2024-03-15T14:30:05.250Z")")
      .set("symbol", R"("AAPL")")
      .set("alert_type", R"("hod_break")")
      .set("alert_type_code", R"("H")")
      .set("alert_type_display", R"("HOD Break")")
      .set("price", "187.25")
      .set("move_amount", "1.25")
      .set("move_percent", "0.67")
      .set("volume", "1234567")
      .set("volume_display", R"("1.2M")")
      .set("volume_ratio", "3.5")
      .set("tier", R"("A")")
      .set("tier_display", R"("A")")
      .set("details", R"("Lvl: $186.00")")
      .set("recommendation", R"("TAKE")")
      .set("confidence_score", "0.82")
      .set("reasoning", R"(["strong volume"])");
  return o;
}

// Adds the 24 optional members, for 41 in all. They land after the required ones, so bar_timestamp
// comes later in the text than in the field order.
JsonObject full_row() {
  JsonObject o = minimal_row();
  // The float text contains a closing parenthesis followed by a quote, which would end a plain raw
  // string, hence the j delimiter there.
  o.set("bar_timestamp", R"("2024-01-10 09:30:00-05:00")")
      .set("country", R"("US")")
      .set("float_display", R"j("15.2M(12%)")j")
      .set("float_shares", "15200000")
      .set("short_percent", "12.4")
      .set("reverse_split_date", R"("2024-02-01T01:00:00+02:00")")
      .set("market_cap_display", R"("$2.9B")")
      .set("company_name", R"("Apple Inc.")")
      .set("sector", R"("Technology")")
      .set("industry", R"("Consumer Electronics")")
      .set("data_source", R"("polygon")")
      .set("historical_win_rate", "0.61")
      .set("sample_size", "143")
      .set("reversal_signals", R"(["rsi", "wick"])")
      .set("breaking_news_keywords", R"(["FDA"])")
      .set("has_breaking_news", "true")
      .set("news_sentiment", "0.75")
      .set("latest_news_ts", R"("2024-03-15T14:00:00+00:00")")
      .set("news_headline", R"("FDA approves")")
      .set("subscription_type", R"("premium")")
      .set("break_count", "3")
      .set("acceleration_ratio", "2.5")
      .set("break_velocity", "2.0")
      .set("move_from_close", "4.5");
  return o;
}

// Rows are read into the local zone: pin it to US Eastern with its daylight-saving rule.
class AlertRowJson : public ::testing::Test {
 protected:
  // The previous value is copied, because the pointer from getenv may be invalid after setenv. The
  // zone is a POSIX rule that needs no zone database: five hours behind UTC, with daylight saving
  // from the second Sunday of March to the first Sunday of November, so 15 March 2024 is at -04:00
  // and 10 January at -05:00. tzset makes the C library read it.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) saved_tz_ = tz;
    ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    ::tzset();
  }
  // Puts the environment back even when a test stops at an ASSERT, since GoogleTest still runs
  // TearDown then. A variable that was unset is removed again, as an empty TZ is not the same as
  // none.
  void TearDown() override {
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Empty when TZ was not set before the test.
  std::optional<std::string> saved_tz_;
};

// Widens the day to nanoseconds before adding, so fractions of a second are kept: 15 March plus
// 14h 30min 5s 250ms is 14:30:05.250Z.
Instant utc(sys_days day, nanoseconds time) { return Instant{day} + time; }

// A new row field needs a member in full_row and a line here, as nothing else in this test would
// notice it.
TEST_F(AlertRowJson, ReadsEveryField) {
  const auto row = AlertRow::from_json(full_row().text());
  // Ends the test before the row is dereferenced if the read failed, and prints the reader's
  // message.
  ASSERT_TRUE(row) << row.error().what();
  // 14:30:05.250Z on 15 March 2024 is in daylight-saving time (-04:00).
  EXPECT_EQ(row->timestamp.utc, utc(2024y / 3 / 15, 14h + 30min + 5s + 250ms));
  EXPECT_EQ(row->timestamp.offset, -4h);
  // The local clock is UTC plus the offset: 14:30 less 4 h is 10:30, so the hour is 10.
  EXPECT_EQ(row->timestamp.time_of_day().hours(), 10h);
  // The bar time in January is in standard time (-05:00); a space may stand for the T.
  ASSERT_TRUE(row->bar_timestamp);
  EXPECT_EQ(row->bar_timestamp->utc, utc(2024y / 1 / 10, 14h + 30min));
  EXPECT_EQ(row->bar_timestamp->offset, -5h);
  EXPECT_EQ(row->symbol, "AAPL");
  EXPECT_EQ(row->alert_type, AlertType::HodBreak);
  EXPECT_EQ(row->alert_type_code, U'H');
  EXPECT_EQ(row->alert_type_display, "HOD Break");
  EXPECT_EQ(row->price, 187.25);
  EXPECT_EQ(row->move_amount, 1.25);
  // Exact comparison: the reader must turn the text 0.67 into the same double as the compiler does
  // for the literal.
  EXPECT_EQ(row->move_percent, 0.67);
  EXPECT_EQ(row->volume, 1234567);
  EXPECT_EQ(row->volume_display, "1.2M");
  EXPECT_EQ(row->volume_ratio, 3.5);
  EXPECT_EQ(row->tier, QualityTier::A);
  EXPECT_EQ(row->tier_display, "A");
  EXPECT_EQ(row->details, "Lvl: $186.00");
  // An optional compared with a plain value is unequal when empty, so this also checks presence.
  EXPECT_EQ(row->country, "US");
  EXPECT_EQ(row->float_display, "15.2M(12%)");
  EXPECT_EQ(row->float_shares, 15200000);
  EXPECT_EQ(row->short_percent, 12.4);
  // Kept in UTC: 01:00 at +02:00 is 23:00 the day before.
  EXPECT_EQ(row->reverse_split_date, utc(2024y / 1 / 31, 23h));
  EXPECT_EQ(row->market_cap_display, "$2.9B");
  EXPECT_EQ(row->company_name, "Apple Inc.");
  EXPECT_EQ(row->sector, "Technology");
  EXPECT_EQ(row->industry, "Consumer Electronics");
  EXPECT_EQ(row->data_source, "polygon");
  EXPECT_EQ(row->recommendation, TradeRecommendation::Take);
  EXPECT_EQ(row->confidence_score, 0.82);
  EXPECT_EQ(row->historical_win_rate, 0.61);
  EXPECT_EQ(row->sample_size, 143);
  EXPECT_EQ(row->reasoning, std::vector<std::string>{"strong volume"});
  EXPECT_EQ(row->reversal_signals, (std::vector<std::string>{"rsi", "wick"}));
  EXPECT_EQ(row->breaking_news_keywords, std::vector<std::string>{"FDA"});
  EXPECT_TRUE(row->has_breaking_news);
  // The field is a float; 0.75 is exact in it, so no rounding enters the comparison.
  EXPECT_EQ(row->news_sentiment, 0.75f);
  // Stays a string, so it keeps its +00:00 and is not moved to the local zone.
  EXPECT_EQ(row->latest_news_ts, "2024-03-15T14:00:00+00:00");
  EXPECT_EQ(row->news_headline, "FDA approves");
  EXPECT_EQ(row->subscription_type, "premium");
  EXPECT_EQ(row->break_count, 3u);
  EXPECT_EQ(row->acceleration_ratio, 2.5);
  EXPECT_EQ(row->break_velocity, 2.0);
  EXPECT_EQ(row->move_from_close, 4.5);
}

// Leaving an optional member out and giving it as null must lead to the same empty field, so both
// cases share the expectations. The two lists and the flag are only left out here, because null is
// an error for them.
TEST_F(AlertRowJson, AbsentAndDefaultFields) {
  const struct {
    const char* name;
    JsonObject json;
  } cases[] = {
      {.name = "missing", .json = minimal_row()},
      {.name = "optional fields null",
       .json = minimal_row()
                   .set("bar_timestamp", "null")
                   .set("country", "null")
                   .set("reverse_split_date", "null")
                   .set("news_sentiment", "null")
                   .set("break_count", "null")
                   .set("sample_size", "null")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = AlertRow::from_json(c.json.text());
    ASSERT_TRUE(row) << row.error().what();
    EXPECT_EQ(row->bar_timestamp, std::nullopt);
    EXPECT_EQ(row->country, std::nullopt);
    EXPECT_EQ(row->reverse_split_date, std::nullopt);
    EXPECT_EQ(row->news_sentiment, std::nullopt);
    EXPECT_EQ(row->break_count, std::nullopt);
    EXPECT_EQ(row->sample_size, std::nullopt);
    EXPECT_TRUE(row->reversal_signals.empty());
    EXPECT_TRUE(row->breaking_news_keywords.empty());
    EXPECT_FALSE(row->has_breaking_news);
  }
}

// Inputs that differ from the usual form yet must be read. The code and the price serve as a
// sample that the row was filled from the text.
TEST_F(AlertRowJson, AcceptedVariants) {
  // The code letters take one, two and four bytes in UTF-8. An escape is decoded before the
  // character is read, so the escaped letter arrives as the two bytes C3 A9. The bytes F0 9F 93 88
  // build up six bits at a time: 0, 0x1F, 0x7D3, 0x1F4C8.
  const struct {
    const char* name;
    JsonObject json;
    char32_t code;
    double price;
  } cases[] = {
      {.name = "unknown members ignored",
       .json = minimal_row().add("extra", R"({"a": [1, 2, {"b": null}]})").add("type", "1"),
       .code = U'H', .price = 187.25},
      {.name = "non-ASCII code letter", .json = minimal_row().set("alert_type_code", R"("μ")"),
       .code = U'μ', .price = 187.25},
      {.name = "escaped code letter", .json = minimal_row().set("alert_type_code", R"("\u00e9")"),
       .code = U'é', .price = 187.25},
      {.name = "four-byte code letter",
       .json = minimal_row().set("alert_type_code", "\"\xF0\x9F\x93\x88\""),
       .code = U'\U0001F4C8', .price = 187.25},
      {.name = "integer price", .json = minimal_row().set("price", "5"), .code = U'H', .price = 5.0},
      {.name = "members in another order",
       .json = JsonObject{}.set("price", "7").set("timestamp", R"("2024-03-15T14:30:05Z")")
                   .set("symbol", R"("X")").set("alert_type", R"("squeeze")")
                   .set("alert_type_code", R"("S")").set("alert_type_display", R"("Squeeze")")
                   .set("move_amount", "0").set("move_percent", "0").set("volume", "0")
                   .set("volume_display", R"("0")").set("volume_ratio", "0").set("tier", R"("C")")
                   .set("tier_display", R"("C")").set("details", R"("")")
                   .set("recommendation", R"("PASS")").set("confidence_score", "0")
                   .set("reasoning", "[]"),
       .code = U'S', .price = 7.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = AlertRow::from_json(c.json.text());
    ASSERT_TRUE(row) << row.error().what();
    EXPECT_EQ(row->alert_type_code, c.code);
    EXPECT_EQ(row->price, c.price);
  }
}

TEST_F(AlertRowJson, Errors) {
  // The case with two missing fields expects symbol, which comes before reasoning in the field
  // table. The repeated default list is added twice, since minimal_row has none. 2147483648 is one
  // more than the largest signed 32-bit integer. The null cases concern fields that have a default
  // but are not std::optional.
  const struct {
    const char* name;
    std::string json;
    std::string message;
  } cases[] = {
      {.name = "two-character code",
       .json = minimal_row().set("alert_type_code", R"("HL")").text(),
       .message = R"(invalid value: string "HL", expected a character)"},
      {.name = "empty code",
       .json = minimal_row().set("alert_type_code", R"("")").text(),
       .message = R"(invalid value: string "", expected a character)"},
      {.name = "two non-ASCII characters",
       .json = minimal_row().set("alert_type_code", R"("μμ")").text(),
       .message = R"(invalid value: string "μμ", expected a character)"},
      {.name = "code as a number",
       .json = minimal_row().set("alert_type_code", "7").text(),
       .message = "invalid type: integer `7`, expected a character"},
      {.name = "first missing field in field order",
       .json = minimal_row().remove("reasoning").remove("symbol").text(),
       .message = "missing field `symbol`"},
      {.name = "missing timestamp",
       .json = minimal_row().remove("timestamp").text(),
       .message = "missing field `timestamp`"},
      {.name = "duplicate member",
       .json = minimal_row().add("price", "1").text(),
       .message = "duplicate field `price`"},
      {.name = "duplicate default member",
       .json = minimal_row().add("reversal_signals", "[]").add("reversal_signals", "[]").text(),
       .message = "duplicate field `reversal_signals`"},
      {.name = "unknown tier",
       .json = minimal_row().set("tier", R"("a")").text(),
       .message = "unknown variant `a`, expected one of `A`, `B`, `C`"},
      {.name = "volume with a fraction",
       .json = minimal_row().set("volume", "1000.0").text(),
       .message = "invalid type: floating point `1000.0`, expected i64"},
      {.name = "sample size out of range",
       .json = minimal_row().set("sample_size", "2147483648").text(),
       .message = "invalid value: integer `2147483648`, expected i32"},
      {.name = "negative break count",
       .json = minimal_row().set("break_count", "-1").text(),
       .message = "invalid value: integer `-1`, expected u32"},
      {.name = "default list given as null",
       .json = minimal_row().set("reversal_signals", "null").text(),
       .message = "invalid type: null, expected a sequence"},
      {.name = "default flag given as null",
       .json = minimal_row().set("has_breaking_news", "null").text(),
       .message = "invalid type: null, expected a boolean"},
      {.name = "array form",
       .json = "[]",
       .message = "invalid type: sequence, expected struct AlertRow"},
      {.name = "trailing text",
       .json = minimal_row().text() + " x",
       .message = "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = AlertRow::from_json(c.json);
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().message(), c.message);
    // The full text is the message followed by its position. rfind with start 0 can match only at
    // the very beginning, so this is a prefix check that leaves the column open; the line is 1
    // because JsonObject writes no line breaks.
    EXPECT_EQ(row.error().what().rfind(c.message + " at line 1 column ", 0), 0u) << row.error().what();
  }
}

// A date without a time of day ends too early for the RFC 3339 parser, and its message must come
// through the JSON reader unchanged, for both local times and for the date kept in UTC.
TEST_F(AlertRowJson, UnparsableInstantFailsTheRow) {
  for (const char* field : {"timestamp", "bar_timestamp", "reverse_split_date"}) {
    SCOPED_TRACE(field);
    const auto row = AlertRow::from_json(minimal_row().set(field, R"("2024-03-15")").text());
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().message(), "premature end of input");
  }
}

}  // namespace
}  // namespace tallyglass

namespace tallyglass {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The alert fired at 18:31:07Z on 15 March 2024 (14:31:07 in New York, daylight-saving time).
const Instant kAlertTime = Instant{sys_days{2024y / 3 / 15}} + 18h + 31min + 7s;

// The kind and the details are given separately, so a test can pair a kind with details of
// another. previous_close is set here, so an empty move_from_close in the row shows that the
// details' branch does not fill it.
EnrichedAlert enriched_with(AlertDetails details, AlertType type) {
  EnrichedAlert e;
  e.alert.symbol = "NVAX";
  e.alert.timestamp = kAlertTime;
  e.alert.alert_type = type;
  e.alert.price = 12.47;
  e.alert.volume = 4'829'310;
  e.alert.volume_ratio = 3.82;
  e.alert.session = TradingSession::Regular;
  e.alert.details = std::move(details);
  e.alert.data_source = "polygon";
  e.quality_tier = QualityTier::B;
  e.previous_close = 11.5;
  return e;
}

// Inherits the pinned time zone, which from_enriched needs for the alert and bar times.
class AlertRowBuild : public AlertRowJson {};

TEST_F(AlertRowBuild, KindSpecificFields) {
  const Instant bar = kAlertTime - 7s;
  // An optional or list that a case leaves out is empty, and the row field must then be empty too.
  // For the velocity, three breaks in 90 s give 3 / 1.5 = 2.0, 999 ms count as zero whole seconds
  // and give none, and the span of centuries would overflow as a nanosecond difference. In the
  // texts, 4.25 and 1.25 are exact ties and round to the even digit, 4.2 and 1.2, while 0.35 is
  // stored slightly below its value and becomes 0.3.
  const struct {
    const char* name;
    AlertDetails details;
    AlertType type;
    std::string code;
    std::string display;
    std::string text;
    double move_amount;
    double move_percent;
    std::optional<Instant> bar_time;
    std::optional<std::uint32_t> break_count;
    std::optional<double> acceleration;
    std::optional<double> velocity;
    std::optional<double> from_close;
    std::vector<std::string> signals;
  } cases[] = {
      {.name = "high of day, three breaks in 90 s",
       .details = HodBreak{.previous_hod = 12.31, .percent_above_hod = 1.3, .break_count = 3,
                           .bar_timestamp = bar, .first_break_ts = kAlertTime - 90s,
                           .acceleration_ratio = 1.74},
       .type = AlertType::HodBreak, .code = "H", .display = "HOD Break",
       .text = "Lvl: $12.31", .move_amount = 12.47 - 12.31, .move_percent = 1.3,
       .bar_time = bar, .break_count = 3, .acceleration = 1.74, .velocity = 2.0,
       .from_close = (12.47 - 11.5) / 11.5 * 100.0},
      {.name = "high of day, one break has no velocity",
       .details = HodBreak{.previous_hod = 12.0, .percent_above_hod = 3.9, .break_count = 1,
                           .first_break_ts = kAlertTime - 90s},
       .type = AlertType::HodBreak, .code = "H", .display = "HOD Break",
       .text = "Lvl: $12.00", .move_amount = 12.47 - 12.0, .move_percent = 3.9,
       .break_count = 1, .from_close = (12.47 - 11.5) / 11.5 * 100.0},
      {.name = "high of day, first break after the alert",
       .details = HodBreak{.previous_hod = 12.0, .percent_above_hod = 3.9, .break_count = 4,
                           .first_break_ts = kAlertTime + 30s},
       .type = AlertType::HodBreak, .code = "H", .display = "HOD Break",
       .text = "Lvl: $12.00", .move_amount = 12.47 - 12.0, .move_percent = 3.9,
       .break_count = 4, .from_close = (12.47 - 11.5) / 11.5 * 100.0},
      {.name = "high of day, under a second elapsed",
       .details = HodBreak{.previous_hod = 12.0, .percent_above_hod = 3.9, .break_count = 2,
                           .first_break_ts = kAlertTime - 999ms},
       .type = AlertType::HodBreak, .code = "H", .display = "HOD Break",
       .text = "Lvl: $12.00", .move_amount = 12.47 - 12.0, .move_percent = 3.9,
       .break_count = 2, .from_close = (12.47 - 11.5) / 11.5 * 100.0},
      {.name = "high of day, 59.5 s counts as 59 s",
       .details = HodBreak{.previous_hod = 12.0, .percent_above_hod = 3.9, .break_count = 2,
                           .first_break_ts = kAlertTime - 59s - 500ms},
       .type = AlertType::HodBreak, .code = "H", .display = "HOD Break",
       .text = "Lvl: $12.00", .move_amount = 12.47 - 12.0, .move_percent = 3.9,
       .break_count = 2, .velocity = 2.0 / (59 / 60.0),
       .from_close = (12.47 - 11.5) / 11.5 * 100.0},
      {.name = "high of day, first break centuries apart",
       .details = HodBreak{.previous_hod = 12.0, .percent_above_hod = 3.9, .break_count = 2,
                           .first_break_ts = Instant{Instant::duration::min() + 1s}},
       .type = AlertType::HodBreak, .code = "H", .display = "HOD Break",
       .text = "Lvl: $12.00", .move_amount = 12.47 - 12.0, .move_percent = 3.9,
       .break_count = 2,
       .velocity = 2.0 / (static_cast<double>(duration_cast<seconds>(kAlertTime.time_since_epoch()).count() -
                                              duration_cast<seconds>(Instant::duration::min() + 1s).count()) /
                          60.0),
       .from_close = (12.47 - 11.5) / 11.5 * 100.0},
      {.name = "low of day never has break fields",
       .details = LodBreak{.previous_lod = 12.9, .percent_below_lod = 3.3, .break_count = 5,
                           .bar_timestamp = bar, .first_break_ts = kAlertTime - 90s},
       .type = AlertType::LodBreak, .code = "L", .display = "LOD Break",
       .text = "Lvl: $12.90", .move_amount = -(12.9 - 12.47), .move_percent = -3.3,
       .bar_time = bar},
      {.name = "volume acceleration without price change",
       .details = VolumeAcceleration{.acceleration_ratio = 4.25, .early_volume_avg = 1,
                                     .recent_volume_avg = 2, .recent_volume_total = 3,
                                     .window_seconds = 60, .bar_timestamp = bar},
       .type = AlertType::VolumeAcceleration, .code = "V", .display = "Volume Accel",
       .text = "4.2x accel", .move_amount = 0.0, .move_percent = 0.0, .bar_time = bar},
      {.name = "volume acceleration with price change",
       .details = VolumeAcceleration{.acceleration_ratio = 2.0, .price_change_pct = 1.5},
       .type = AlertType::VolumeAcceleration, .code = "V", .display = "Volume Accel",
       .text = "2.0x accel", .move_amount = 0.0, .move_percent = 1.5},
      {.name = "top reversal",
       .details = TopReversal{.tier = "strong", .gain_from_recent_low_pct = 8.5, .hod = 13.1,
                              .hod_breaks = 2, .signals = {"rsi", "wick", "volume"},
                              .message = "m"},
       .type = AlertType::TopReversal, .code = "T", .display = "Top Reversal",
       .text = "3 signals", .move_amount = 12.47 - 13.1, .move_percent = 8.5,
       .signals = {"rsi", "wick", "volume"}},
      {.name = "bottom reversal without signals",
       .details = BottomReversal{.tier = "weak", .decline_from_recent_high_pct = 6.0,
                                 .lod = 11.9, .lod_breaks = 1, .message = "m"},
       .type = AlertType::BottomReversal, .code = "B", .display = "Bottom Reversal",
       .text = "0 signals", .move_amount = 11.9 - 12.47, .move_percent = -6.0},
      {.name = "squeeze",
       .details = Squeeze{.apex_bars = 4, .apex_price = 12.8, .spread_pct = 0.35,
                          .apex_vs_vwap_pct = 2.1},
       .type = AlertType::Squeeze, .code = "S", .display = "Squeeze",
       .text = "apex 4b, 0.3% spread", .move_amount = 12.8 - 12.47, .move_percent = 2.1},
      {.name = "micro squeeze",
       .details = MicroSqueeze{.apex_bars = 12, .apex_price = 12.0, .spread_pct = 1.25,
                               .apex_vs_vwap_pct = -0.4},
       .type = AlertType::MicroSqueeze, .code = "M", .display = "Micro Squeeze",
       .text = "apex 12b, 1.2% spread", .move_amount = 12.0 - 12.47, .move_percent = -0.4},
      {.name = "kind from the alert, fields from the details",
       .details = HodBreak{.previous_hod = 12.31, .percent_above_hod = 1.3, .break_count = 1},
       .type = AlertType::Squeeze, .code = "S", .display = "Squeeze",
       .text = "Lvl: $12.31", .move_amount = 12.47 - 12.31, .move_percent = 1.3,
       .break_count = 1, .from_close = (12.47 - 11.5) / 11.5 * 100.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EnrichedAlert e = enriched_with(c.details, c.type);
    const AlertRow row = AlertRow::from_enriched(e);
    EXPECT_EQ(row.alert_type, c.type);
    EXPECT_EQ(row.alert_type_code, static_cast<char32_t>(c.code[0]));
    EXPECT_EQ(row.alert_type_display, c.display);
    EXPECT_EQ(row.details, c.text);
    // Tolerates a few units in the last place, so the result does not hang on the order of the
    // floating-point operations.
    EXPECT_DOUBLE_EQ(row.move_amount, c.move_amount);
    EXPECT_DOUBLE_EQ(row.move_percent, c.move_percent);
    if (c.bar_time) {
      ASSERT_TRUE(row.bar_timestamp);
      EXPECT_EQ(row.bar_timestamp->utc, *c.bar_time);
      EXPECT_EQ(row.bar_timestamp->offset, -4h);
    } else {
      EXPECT_EQ(row.bar_timestamp, std::nullopt);
    }
    // Two optionals are equal when both are empty or both hold the same value, so absence is
    // tested here too.
    EXPECT_EQ(row.break_count, c.break_count);
    EXPECT_EQ(row.acceleration_ratio, c.acceleration);
    // Presence is compared first and ends the test on a mismatch, so that the dereference below is
    // not made on an empty optional.
    ASSERT_EQ(row.break_velocity.has_value(), c.velocity.has_value());
    if (c.velocity) {
      EXPECT_DOUBLE_EQ(*row.break_velocity, *c.velocity);
    }
    ASSERT_EQ(row.move_from_close.has_value(), c.from_close.has_value());
    if (c.from_close) {
      EXPECT_DOUBLE_EQ(*row.move_from_close, *c.from_close);
    }
    // Kinds without signals expect an empty list, the vector's default in both the case and the
    // row.
    EXPECT_EQ(row.reversal_signals, c.signals);
  }
}

// Changes one alert step by step and builds a new row after each step; e carries its earlier
// values forward, so the order of the steps matters.
TEST_F(AlertRowBuild, CommonFields) {
  EnrichedAlert e = enriched_with(HodBreak{.previous_hod = 12.0, .break_count = 1},
                                  AlertType::HodBreak);
  // Little more than the alert, tier and previous close is given, so the optional texts are
  // absent, the news fields are at their defaults and the evaluation fields are placeholders.
  const AlertRow bare = AlertRow::from_enriched(e);
  EXPECT_EQ(bare.timestamp.utc, kAlertTime);
  EXPECT_EQ(bare.timestamp.offset, -4h);
  EXPECT_EQ(bare.symbol, "NVAX");
  EXPECT_EQ(bare.price, 12.47);
  EXPECT_EQ(bare.volume, 4'829'310);
  EXPECT_EQ(bare.volume_display, "4.8M");
  EXPECT_EQ(bare.volume_ratio, 3.82);
  EXPECT_EQ(bare.tier, QualityTier::B);
  EXPECT_EQ(bare.tier_display, "B");
  EXPECT_EQ(bare.data_source, "polygon");
  EXPECT_EQ(bare.float_display, std::nullopt);
  EXPECT_EQ(bare.market_cap_display, std::nullopt);
  EXPECT_FALSE(bare.has_breaking_news);
  EXPECT_TRUE(bare.breaking_news_keywords.empty());
  EXPECT_EQ(bare.latest_news_ts, std::nullopt);
  EXPECT_EQ(bare.recommendation, TradeRecommendation::Caution);
  EXPECT_EQ(bare.confidence_score, 0.0);
  EXPECT_EQ(bare.historical_win_rate, std::nullopt);
  EXPECT_EQ(bare.sample_size, std::nullopt);
  EXPECT_TRUE(bare.reasoning.empty());

  e.float_shares = 12'300'000;
  e.short_percent = 15.0;
  e.market_cap = 1.5e6;
  e.country = "US";
  e.company_name = "Novavax, Inc.";
  e.sector = "Health Care";
  e.industry = "Biotechnology";
  e.reverse_split_date = Instant{sys_days{2019y / 5 / 10}};
  e.has_breaking_news = true;
  e.breaking_news_keywords = std::vector<std::string>{"FDA", "vaccine"};
  e.news_sentiment = 0.82f;
  e.news_headline = "Novavax receives FDA authorization";
  e.subscription_type = "premium";
  const AlertRow full = AlertRow::from_enriched(e);
  // Float and short percentage are joined: 12,300,000 and 15.0 give 12.3M(15%).
  EXPECT_EQ(full.float_display, "12.3M(15%)");
  EXPECT_EQ(full.float_shares, 12'300'000);
  EXPECT_EQ(full.short_percent, 15.0);
  // 1.5 million shows in whole millions, rounded to 2.
  EXPECT_EQ(full.market_cap_display, "$2M");
  EXPECT_EQ(full.country, "US");
  EXPECT_EQ(full.company_name, "Novavax, Inc.");
  EXPECT_EQ(full.sector, "Health Care");
  EXPECT_EQ(full.industry, "Biotechnology");
  EXPECT_EQ(full.reverse_split_date, Instant{sys_days{2019y / 5 / 10}});
  EXPECT_TRUE(full.has_breaking_news);
  EXPECT_EQ(full.breaking_news_keywords, (std::vector<std::string>{"FDA", "vaccine"}));
  EXPECT_EQ(full.news_sentiment, 0.82f);
  EXPECT_EQ(full.news_headline, "Novavax receives FDA authorization");
  EXPECT_EQ(full.subscription_type, "premium");

  // Without a short percentage the parentheses go as well. Clearing the flag must not clear the
  // keywords, which are copied on their own.
  e.short_percent.reset();
  e.has_breaking_news = false;
  const AlertRow no_short = AlertRow::from_enriched(e);
  EXPECT_EQ(no_short.float_display, "12.3M");
  EXPECT_FALSE(no_short.has_breaking_news);
  EXPECT_EQ(no_short.breaking_news_keywords, (std::vector<std::string>{"FDA", "vaccine"}));

  // A zero close would be a zero divisor and a missing one leaves nothing to compare with; in both
  // cases the change is absent, though the details are still a high-of-day break.
  e.previous_close = 0.0;
  EXPECT_EQ(AlertRow::from_enriched(e).move_from_close, std::nullopt);
  e.previous_close.reset();
  EXPECT_EQ(AlertRow::from_enriched(e).move_from_close, std::nullopt);
}

TEST_F(AlertRowBuild, NewsTimeAsText) {
  const Instant base = Instant{sys_days{2024y / 3 / 15}} + 13h + 58min + 12s;
  // The fraction has 0, 3, 6 or 9 digits, the shortest of these that holds the value exactly: 250
  // ms needs three, 1 us six and 7 ns nine.
  const struct {
    Instant time;
    std::string text;
  } cases[] = {
      {.time = base, .text = "2024-03-15T13:58:12+00:00"},
      {.time = base + 250ms, .text = "2024-03-15T13:58:12.250+00:00"},
      {.time = base + 1us, .text = "2024-03-15T13:58:12.000001+00:00"},
      {.time = base + 7ns, .text = "2024-03-15T13:58:12.000000007+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EnrichedAlert e = enriched_with(HodBreak{}, AlertType::HodBreak);
    // The text is in UTC although the test runs in the Eastern zone, unlike the row's two local
    // times.
    e.latest_news_ts = c.time;
    EXPECT_EQ(AlertRow::from_enriched(e).latest_news_ts, c.text);
  }
}

TEST_F(AlertRowBuild, FromEvaluatedFillsTheEvaluation) {
  const auto evaluated = EvaluatedAlert::from_json_bytes(samples::kEvaluatedAlert);
  ASSERT_TRUE(evaluated) << evaluated.error().what();
  const AlertRow row = AlertRow::from_evaluated(*evaluated);
  // Starts from the row of the enriched part and changes just the five evaluation fields, so
  // equality of the whole rows shows that from_evaluated alters nothing else.
  AlertRow expected = AlertRow::from_enriched(evaluated->enriched);
  expected.recommendation = TradeRecommendation::Take;
  expected.confidence_score = 0.8731;
  expected.historical_win_rate = 0.6412;
  expected.sample_size = 214;
  expected.reasoning = evaluated->reasoning;
  EXPECT_EQ(row, expected);
  // Ties the reasons to the sample itself, since the expected row took them from the same parsed
  // alert.
  ASSERT_EQ(row.reasoning.size(), 5u);

  // The sample's own values, end to end.
  EXPECT_EQ(row.symbol, "NVAX");
  EXPECT_EQ(row.timestamp.utc, kAlertTime + 250ms);
  EXPECT_EQ(row.timestamp.time_of_day().hours(), 14h);
  EXPECT_EQ(row.details, "Lvl: $12.31");
  EXPECT_EQ(row.volume_display, "4.8M");
  EXPECT_EQ(row.float_display, "139.7M(23%)");
  EXPECT_EQ(row.market_cap_display, "$1.7B");
  EXPECT_EQ(row.break_count, 3u);
  // First break 18:02:45.125, alert 18:31:07.250: 1702 whole seconds.
  ASSERT_TRUE(row.break_velocity);
  // 1702 s are about 28.37 minutes, so three breaks give about 0.106 a minute.
  EXPECT_DOUBLE_EQ(*row.break_velocity, 3.0 / (1702 / 60.0));
  EXPECT_EQ(row.latest_news_ts, "2024-03-15T13:58:12+00:00");
  EXPECT_EQ(row.breaking_news_keywords.size(), 4u);
}

}  // namespace
}  // namespace tallyglass
