#include "rows/alert_row.h"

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
  JsonObject& add(const std::string& key, const std::string& raw) {
    members_.emplace_back(key, raw);
    return *this;
  }
  JsonObject& remove(const std::string& key) {
    std::erase_if(members_, [&](const auto& m) { return m.first == key; });
    return *this;
  }
  std::string text() const {
    std::string out = "{";
    for (const auto& [k, v] : members_) {
      if (out.size() > 1) out += ",";
      out += "\"" + k + "\":" + v;
    }
    return out + "}";
  }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

// The required members only.
JsonObject minimal_row() {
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

JsonObject full_row() {
  JsonObject o = minimal_row();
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
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) saved_tz_ = tz;
    ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_tz_;
};

Instant utc(sys_days day, nanoseconds time) { return Instant{day} + time; }

TEST_F(AlertRowJson, ReadsEveryField) {
  const auto row = AlertRow::from_json(full_row().text());
  ASSERT_TRUE(row) << row.error().what();
  // 14:30:05.250Z on 15 March 2024 is in daylight-saving time (-04:00).
  EXPECT_EQ(row->timestamp.utc, utc(2024y / 3 / 15, 14h + 30min + 5s + 250ms));
  EXPECT_EQ(row->timestamp.offset, -4h);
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
  EXPECT_EQ(row->move_percent, 0.67);
  EXPECT_EQ(row->volume, 1234567);
  EXPECT_EQ(row->volume_display, "1.2M");
  EXPECT_EQ(row->volume_ratio, 3.5);
  EXPECT_EQ(row->tier, QualityTier::A);
  EXPECT_EQ(row->tier_display, "A");
  EXPECT_EQ(row->details, "Lvl: $186.00");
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
  EXPECT_EQ(row->news_sentiment, 0.75f);
  EXPECT_EQ(row->latest_news_ts, "2024-03-15T14:00:00+00:00");
  EXPECT_EQ(row->news_headline, "FDA approves");
  EXPECT_EQ(row->subscription_type, "premium");
  EXPECT_EQ(row->break_count, 3u);
  EXPECT_EQ(row->acceleration_ratio, 2.5);
  EXPECT_EQ(row->break_velocity, 2.0);
  EXPECT_EQ(row->move_from_close, 4.5);
}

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

TEST_F(AlertRowJson, AcceptedVariants) {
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
    EXPECT_EQ(row.error().what().rfind(c.message + " at line 1 column ", 0), 0u) << row.error().what();
  }
}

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
