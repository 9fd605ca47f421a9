/*
 * Generates synthetic stock alerts and news as JSON text from a seeded random generator. For an
 * alert, a method draws its values into an AlertChoice, and one of two writers turns that choice
 * into text: write_alert wraps it in a type and data envelope, write_evaluated makes a flat record
 * with nested details. News is drawn and written in one method. The methods share random_ and
 * sequence_ without a lock, so calls on one DemoFeed must not overlap, and the order of calls
 * affects what each returns.
 */
#include "tools/feed/demo_feed.h"

#include "records/enumerations.h"
#include "rows/alert_row.h"
#include "rows/value_format.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <array>
#include <cmath>
#include <string_view>

namespace tallyglass::feed {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

struct Company {
  std::string_view symbol;
  std::string_view name;
  std::string_view country;
  std::string_view sector;
  std::string_view industry;
  double base_price;
  std::int64_t float_shares;
};

// The pick_company distributions take their upper bound from the array's size, so a new row needs
// only a larger count. A count above the number of rows would still compile and leave blank
// companies with a price of 0 at the end.
constexpr std::array<Company, 12> kCompanies{{
    {"NVXA", "Novaxa Therapeutics", "US", "Healthcare", "Biotechnology", 3.42, 12'300'000},
    {"QLTR", "Qualtro Energy", "CA", "Energy", "Oil & Gas E&P", 1.87, 45'600'000},
    {"MRDN", "Meridian Robotics", "US", "Technology", "Industrial Automation", 7.15, 8'200'000},
    {"HLXS", "Helixis Genomics", "GB", "Healthcare", "Diagnostics & Research", 2.64, 21'000'000},
    {"SKYF", "Skyforge Aerospace", "US", "Industrials", "Aerospace & Defense", 11.30, 64'500'000},
    {"BRVO", "Bravo Mobility", "CN", "Consumer Cyclical", "Auto Parts", 0.93, 150'000'000},
    {"CYNT", "Cyntra Networks", "IL", "Technology", "Communication Equipment", 4.78, 5'400'000},
    {"LMNR", "Lumenar Solar", "US", "Technology", "Solar", 6.05, 33'300'000},
    {"PXLA", "Pixela Media", "SG", "Communication Services", "Entertainment", 2.11, 2'900'000},
    {"VRDA", "Verida Foods", "US", "Consumer Defensive", "Packaged Foods", 5.56, 18'700'000},
    {"OCTN", "Octane Mining", "AU", "Basic Materials", "Gold", 0.58, 310'000'000},
    {"ZEPH", "Zephyr Biosciences", "US", "Healthcare", "Biotechnology", 9.87, 7'700'000},
}};

// Entry i belongs to headline i in kHeadlines, and the same index picks from both, so the keyword
// really occurs in the headline: index 1 gives "merger" and the merger headline. Change both
// arrays together.
constexpr std::array<std::string_view, 6> kKeywords{"FDA approval", "merger", "offering",
                                                    "contract",     "earnings", "partnership"};

// Each pattern takes the company name in its one {}. They are used through fmt::runtime, which
// skips the compile-time check, so a malformed pattern throws only when it is drawn.
constexpr std::array<std::string_view, 6> kHeadlines{
    "{} receives FDA approval for lead candidate",
    "{} announces merger agreement with industry peer",
    "{} prices registered direct offering",
    "{} wins multi-year government contract",
    "{} reports record quarterly earnings",
    "{} enters strategic partnership with global distributor",
};

// fmt prints a system_clock time in UTC, which is what makes the fixed Z suffix correct.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z",
                     std::chrono::floor<std::chrono::microseconds>(t));
}

// The length is passed explicitly because a string_view need not end in a null character. A value
// must follow before the next key, which is why the helpers below write both together.
void key(Writer& w, std::string_view name) {
  w.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
}
void text(Writer& w, std::string_view name, std::string_view value) {
  key(w, name);
  w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}
// Rounds to two decimals: 3.4567 becomes 345.67, then 346, then 3.46. The value must be finite,
// since RapidJSON's default Writer refuses NaN and infinity and the key would be left without a
// value.
void number(Writer& w, std::string_view name, double value) {
  key(w, name);
  w.Double(std::round(value * 100.0) / 100.0);
}
void integer(Writer& w, std::string_view name, std::int64_t value) {
  key(w, name);
  w.Int64(value);
}
// An empty list still writes the key, with [] as its value.
void strings(Writer& w, std::string_view name, std::initializer_list<std::string_view> values) {
  key(w, name);
  w.StartArray();
  for (auto v : values) w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
  w.EndArray();
}

// The cast keeps a single byte, so a code above 0x7F would not come out as UTF-8.
std::string utf8(char32_t code) {
  // The codes are ASCII letters.
  return std::string(1, static_cast<char>(code));
}

// Holds everything that was drawn for one alert. The writers draw nothing themselves, so the same
// choice and the same time give the same text. company points into kCompanies, which lives as long
// as the program.
struct AlertChoice {
  const Company* company;
  AlertType type;
  QualityTier tier;
  double price;
  double move_percent;
  std::int64_t volume;
  double volume_ratio;
  bool breaking;
  std::size_t news_index;
  std::uint32_t break_count;
};

// Fields that are not in the choice are derived from it or fixed, so they agree with each other
// within one message. The text is copied out of buffer on return.
std::string write_alert(const AlertChoice& c, std::chrono::system_clock::time_point now) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  text(w, "type", "Alert");
  key(w, "data");
  w.StartObject();
  text(w, "timestamp", rfc3339(now));
  text(w, "bar_timestamp", rfc3339(std::chrono::floor<std::chrono::minutes>(now)));
  text(w, "symbol", c.company->symbol);
  text(w, "alert_type", to_string(c.type));
  text(w, "alert_type_code", utf8(alert_type_code_of(c.type)));
  text(w, "alert_type_display", alert_type_display_of(c.type));
  number(w, "price", c.price);
  // A price of 4.00 with a move of 5 percent gives 0.20, and the level shown in the details is
  // then 3.80. For a negative move the amount is negative too, which puts the level above the
  // price.
  double move_amount = c.price * c.move_percent / 100.0;
  number(w, "move_amount", move_amount);
  number(w, "move_percent", c.move_percent);
  integer(w, "volume", c.volume);
  text(w, "volume_display", format_volume(c.volume));
  number(w, "volume_ratio", c.volume_ratio);
  text(w, "tier", to_string(c.tier));
  text(w, "tier_display", to_string(c.tier));
  std::string details;
  // Small arithmetic on the drawn values varies the text: a break_count of 5 gives 2 + 5 % 3 = 4
  // signals or an apex of 8 bars, and a volume_ratio of 6.0 gives a spread of 1.0 percent.
  switch (c.type) {
    case AlertType::HodBreak: details = fmt::format("Lvl: ${:.2f}", c.price - move_amount); break;
    case AlertType::LodBreak: details = fmt::format("Lvl: ${:.2f}", c.price - move_amount); break;
    case AlertType::VolumeAcceleration: details = fmt::format("{:.1f}x accel", c.volume_ratio); break;
    case AlertType::TopReversal:
    case AlertType::BottomReversal: details = fmt::format("{} signals", 2 + c.break_count % 3); break;
    case AlertType::Squeeze:
    case AlertType::MicroSqueeze:
      details = fmt::format("apex {}b, {:.1f}% spread", 3 + c.break_count, 0.4 + c.volume_ratio / 10);
      break;
  }
  text(w, "details", details);
  text(w, "country", c.company->country);
  std::int64_t float_shares = c.company->float_shares;
  // Taken from the float instead of drawn, so a company keeps the same figure in every alert. A
  // float of 12,300,000 leaves 7 after division by 17, giving 12 percent; the range is 5 to 21.
  double short_percent = 5.0 + static_cast<double>(float_shares % 17);
  text(w, "float_display", fmt::format("{}({:.0f}%)", format_float(float_shares), short_percent));
  integer(w, "float_shares", float_shares);
  number(w, "short_percent", short_percent);
  text(w, "market_cap_display", format_market_cap(c.price * static_cast<double>(float_shares) * 1.6));
  text(w, "company_name", c.company->name);
  text(w, "sector", c.company->sector);
  text(w, "industry", c.company->industry);
  text(w, "data_source", "demo");
  text(w, "recommendation", c.tier == QualityTier::A ? "TAKE" : c.tier == QualityTier::B ? "CAUTION" : "PASS");
  number(w, "confidence_score", c.tier == QualityTier::A ? 0.82 : c.tier == QualityTier::B ? 0.61 : 0.35);
  number(w, "historical_win_rate", 0.48 + 0.01 * static_cast<double>(c.break_count));
  integer(w, "sample_size", 40 + c.break_count * 7);
  strings(w, "reasoning", {"volume confirms the move", "clean level break"});
  if (c.type == AlertType::TopReversal || c.type == AlertType::BottomReversal) {
    strings(w, "reversal_signals", {"rsi_divergence", "volume_climax", "wick_rejection"});
  } else {
    strings(w, "reversal_signals", {});
  }
  if (c.breaking) {
    // news_index can be larger than the arrays, so it is reduced by their size here and again for
    // the headline. Both arrays have six entries, so the two results match.
    std::string_view keyword = kKeywords[c.news_index % kKeywords.size()];
    strings(w, "breaking_news_keywords", {keyword});
    key(w, "has_breaking_news");
    w.Bool(true);
    number(w, "news_sentiment", 0.35);
    text(w, "latest_news_ts", rfc3339(now - std::chrono::minutes(4)));
    text(w, "news_headline",
         fmt::format(fmt::runtime(kHeadlines[c.news_index % kHeadlines.size()]), c.company->name));
  } else {
    strings(w, "breaking_news_keywords", {});
    key(w, "has_breaking_news");
    w.Bool(false);
  }
  text(w, "subscription_type", "realtime");
  if (c.type == AlertType::HodBreak) {
    integer(w, "break_count", c.break_count);
    number(w, "acceleration_ratio", c.volume_ratio / 2);
    // Left out on a first break; two breaks give 2 / 3, written as 0.67.
    if (c.break_count >= 2) number(w, "break_velocity", c.break_count / 3.0);
    number(w, "move_from_close", c.move_percent * 1.7);
  }
  w.EndObject();
  w.EndObject();
  return buffer.GetString();
}

// write_evaluated writes the choice as an evaluated alert record, the JSON the evaluation stage
// publishes on the broker: one flat object with the kind's details nested under "details".
std::string write_evaluated(const AlertChoice& c, std::chrono::system_clock::time_point now) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  // The price before the move, from which the percentages below are worked back: 4.20 after a move
  // of 5 percent gives 4.00, and percent_above_hod is 5 again. The move must stay above -100
  // percent, or the divisor reaches zero; next_evaluated keeps it within 12.5 either way.
  const double level = c.price / (1.0 + c.move_percent / 100.0);
  const auto bar = std::chrono::floor<std::chrono::minutes>(now);
  w.StartObject();
  text(w, "symbol", c.company->symbol);
  text(w, "timestamp", rfc3339(now));
  text(w, "alert_type", to_string(c.type));
  number(w, "price", c.price);
  integer(w, "volume", c.volume);
  number(w, "volume_ratio", c.volume_ratio);
  text(w, "session", "regular");
  key(w, "details");
  w.StartObject();
  text(w, "type", to_string(c.type));
  switch (c.type) {
    case AlertType::HodBreak:
      number(w, "previous_hod", level);
      number(w, "percent_above_hod", (c.price - level) / level * 100.0);
      integer(w, "break_count", c.break_count);
      text(w, "bar_timestamp", rfc3339(bar));
      // Three minutes for each break, so five breaks place the first one 15 minutes before now.
      text(w, "first_break_ts", rfc3339(now - std::chrono::minutes(3 * c.break_count)));
      number(w, "acceleration_ratio", c.volume_ratio / 2);
      break;
    case AlertType::LodBreak:
      number(w, "previous_lod", level);
      number(w, "percent_below_lod", (level - c.price) / level * 100.0);
      integer(w, "break_count", c.break_count);
      text(w, "bar_timestamp", rfc3339(bar));
      break;
    case AlertType::VolumeAcceleration:
      number(w, "acceleration_ratio", c.volume_ratio);
      // The two averages are kept in the ratio written above: a volume of 600,000 with a ratio of
      // 2.5 gives 10,000 and 25,000. The division is done in integers.
      integer(w, "early_volume_avg", c.volume / 60);
      integer(w, "recent_volume_avg", static_cast<std::int64_t>(static_cast<double>(c.volume / 60) * c.volume_ratio));
      integer(w, "recent_volume_total", c.volume / 4);
      integer(w, "window_seconds", 60);
      number(w, "price_change_pct", c.move_percent);
      text(w, "bar_timestamp", rfc3339(bar));
      break;
    case AlertType::TopReversal:
    case AlertType::BottomReversal: {
      // One case serves both directions: top selects the mirrored key names and puts the extreme 2
      // percent above or below the price. The move goes in without its sign, because the key
      // already tells the direction.
      const bool top = c.type == AlertType::TopReversal;
      text(w, "tier", c.tier == QualityTier::A ? "strong" : "moderate");
      number(w, top ? "gain_from_recent_low_pct" : "decline_from_recent_high_pct", std::abs(c.move_percent) + 4);
      number(w, top ? "hod" : "lod", top ? c.price * 1.02 : c.price * 0.98);
      integer(w, top ? "hod_breaks" : "lod_breaks", c.break_count);
      strings(w, "signals", {"rsi_divergence", "volume_climax", "wick_rejection"});
      number(w, "rsi", top ? 78.4 : 22.6);
      text(w, "message", top ? "Rejected at the high on climax volume" : "Held the low on climax volume");
      break;
    }
    case AlertType::Squeeze:
    case AlertType::MicroSqueeze:
      integer(w, "apex_bars", 3 + c.break_count);
      number(w, "apex_price", c.price * 1.01);
      number(w, "high_slope", -0.012);
      number(w, "low_slope", 0.018);
      number(w, "spread_pct", 0.4 + c.volume_ratio / 10);
      number(w, "vwap", c.price * 0.99);
      number(w, "apex_vs_vwap_pct", 2.0);
      integer(w, "candles_analyzed", c.type == AlertType::Squeeze ? 30 : 12);
      text(w, "shape", "symmetric");
      text(w, "message", c.type == AlertType::Squeeze ? "Range tightening into the apex" : "Tight coil on 1-minute bars");
      break;
  }
  w.EndObject();
  text(w, "data_source", "demo");
  text(w, "quality_tier", to_string(c.tier));
  text(w, "company_name", c.company->name);
  text(w, "industry", c.company->industry);
  text(w, "sector", c.company->sector);
  integer(w, "avg_volume", c.volume / 3 + 1);
  number(w, "gap_percent", c.move_percent / 2);
  number(w, "previous_close", level);
  // Halfway between the level and the price, so the open always lies between the previous close
  // and the current price.
  number(w, "session_open", (level + c.price) / 2);
  const std::int64_t float_shares = c.company->float_shares;
  number(w, "short_percent", 5.0 + static_cast<double>(float_shares % 17));
  number(w, "market_cap", c.price * static_cast<double>(float_shares) * 1.6);
  text(w, "country", c.company->country);
  integer(w, "float_shares", float_shares);
  // break_count doubles as a selector here: it is drawn evenly from 1 to 5, so about one record in
  // five carries this optional field.
  if (c.break_count == 5) text(w, "reverse_split_date", "2024-06-03T00:00:00Z");
  key(w, "has_breaking_news");
  w.Bool(c.breaking);
  // Without breaking news these keys are absent altogether, whereas write_alert still writes an
  // empty keyword list.
  if (c.breaking) {
    strings(w, "breaking_news_keywords", {kKeywords[c.news_index % kKeywords.size()]});
    number(w, "news_sentiment", 0.35);
    text(w, "latest_news_ts", rfc3339(now - std::chrono::minutes(4)));
    text(w, "news_headline",
         fmt::format(fmt::runtime(kHeadlines[c.news_index % kHeadlines.size()]), c.company->name));
  }
  text(w, "subscription_type", "realtime");
  text(w, "recommendation", c.tier == QualityTier::A ? "TAKE" : c.tier == QualityTier::B ? "CAUTION" : "PASS");
  number(w, "confidence_score", c.tier == QualityTier::A ? 0.82 : c.tier == QualityTier::B ? 0.61 : 0.35);
  integer(w, "total_points", 6 + c.break_count * 2);
  number(w, "historical_win_rate", 0.48 + 0.01 * static_cast<double>(c.break_count));
  integer(w, "sample_size", 40 + c.break_count * 7);
  strings(w, "reasoning", {"volume confirms the move", "clean level break"});
  integer(w, "evaluation_latency_us", 900 + c.break_count * 130);
  w.EndObject();
  return buffer.GetString();
}

}  // namespace

// The seed fixes the sequence of draws, but the timestamps come from the clock, so two runs with
// one seed still differ in their times.
DemoFeed::DemoFeed(std::uint32_t seed) : random_(seed) {}

std::string DemoFeed::next() {
  // Counted before the test, so a feed whose count starts at 0 gives five alerts and then a news
  // message. next_alert and next_news read the count but do not advance it.
  ++sequence_;
  auto now = std::chrono::system_clock::now();
  if (sequence_ % 6 == 0) return next_news(now);
  return next_alert(now);
}

// The order of the draws below is part of the result: adding, removing or moving one changes every
// later value for the same seed.
std::string DemoFeed::next_alert(std::chrono::system_clock::time_point now) {
  std::uniform_int_distribution<std::size_t> pick_company(0, kCompanies.size() - 1);
  std::uniform_int_distribution<int> pick_type(0, 6);
  // The weights add up to 10, so tier value 0 comes up in 20 percent of alerts and values 1 and 2
  // in 40 percent each.
  std::discrete_distribution<int> pick_tier({2, 4, 4});
  std::uniform_real_distribution<double> jitter(-0.08, 0.12);
  std::uniform_int_distribution<std::int64_t> volume(20'000, 9'000'000);
  std::uniform_real_distribution<double> ratio(1.2, 9.5);
  std::bernoulli_distribution breaking(0.2);
  std::uniform_int_distribution<std::uint32_t> breaks(1, 5);

  AlertChoice c{};
  c.company = &kCompanies[pick_company(random_)];
  // The cast relies on AlertType having its seven kinds at the values 0 to 6; a new kind needs a
  // wider range here and a larger modulus in next_evaluated.
  c.type = static_cast<AlertType>(pick_type(random_));
  c.tier = static_cast<QualityTier>(pick_tier(random_));
  c.price = c.company->base_price * (1.0 + jitter(random_));
  // A second draw from the same range, independent of the price: the move lies between -8 and 12
  // percent.
  c.move_percent = jitter(random_) * 100.0;
  // The two downward kinds must not show a gain, so a drawn 5 becomes -5 and a drawn -5 stays.
  if (c.type == AlertType::LodBreak || c.type == AlertType::BottomReversal) {
    c.move_percent = -std::abs(c.move_percent);
  }
  c.volume = volume(random_);
  c.volume_ratio = ratio(random_);
  c.breaking = breaking(random_);
  c.news_index = static_cast<std::size_t>(sequence_ + random_() % 7);
  c.break_count = breaks(random_);
  return write_alert(c, now);
}

// Draws like next_alert, except that kind and tier come from the count and not from random_.
std::string DemoFeed::next_evaluated(std::chrono::system_clock::time_point now) {
  // Kinds and tiers in turn, so that a short run already shows every kind and tier.
  const std::uint64_t turn = sequence_++;
  std::uniform_int_distribution<std::size_t> pick_company(0, kCompanies.size() - 1);
  std::uniform_real_distribution<double> jitter(-0.08, 0.12);
  std::uniform_int_distribution<std::int64_t> volume(20'000, 9'000'000);
  std::uniform_real_distribution<double> ratio(1.2, 9.5);
  std::bernoulli_distribution breaking(0.2);
  std::uniform_int_distribution<std::uint32_t> breaks(1, 5);

  AlertChoice c{};
  c.company = &kCompanies[pick_company(random_)];
  c.type = static_cast<AlertType>(turn % 7);
  // Any 21 turns in a row pair each kind with each tier once. Kind 0, for example, gets tier 0 at
  // turn 0, tier (7 + 1) % 3 = 2 at turn 7 and tier (14 + 2) % 3 = 1 at turn 14.
  c.tier = static_cast<QualityTier>((turn + turn / 7) % 3);
  c.price = c.company->base_price * (1.0 + jitter(random_));
  // The size lies between 0.5 and 12.5 percent and is never zero, so a high break stands above its
  // previous high once the sign is settled on the next line.
  c.move_percent = std::abs(jitter(random_) * 100.0) + 0.5;
  if (c.type == AlertType::LodBreak || c.type == AlertType::BottomReversal) c.move_percent = -c.move_percent;
  c.volume = volume(random_);
  c.volume_ratio = ratio(random_);
  c.breaking = breaking(random_);
  c.news_index = static_cast<std::size_t>(turn + random_() % 7);
  c.break_count = breaks(random_);
  return write_evaluated(c, now);
}

// Picks a company and, in about 60 percent of calls, gives it one article. A single index chooses
// both keyword and headline, so they match.
std::string DemoFeed::next_news(std::chrono::system_clock::time_point now) {
  std::uniform_int_distribution<std::size_t> pick_company(0, kCompanies.size() - 1);
  std::bernoulli_distribution breaking(0.6);
  const Company& company = kCompanies[pick_company(random_)];
  bool has_breaking = breaking(random_);
  std::size_t index = static_cast<std::size_t>(random_() % kKeywords.size());

  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  text(w, "type", "NewsContext");
  key(w, "data");
  w.StartObject();
  text(w, "symbol", company.symbol);
  text(w, "timestamp", rfc3339(now));
  key(w, "has_breaking_news");
  w.Bool(has_breaking);
  key(w, "articles");
  w.StartArray();
  if (has_breaking) {
    w.StartObject();
    text(w, "provider", "demo-wire");
    // sequence_ makes the id differ from one next() call to the following one; calling this method
    // directly twice would repeat it.
    text(w, "article_id", fmt::format("demo-{}", sequence_));
    text(w, "headline", fmt::format(fmt::runtime(kHeadlines[index]), company.name));
    text(w, "article_time", rfc3339(now - std::chrono::minutes(2)));
    strings(w, "matched_keywords", {kKeywords[index]});
    w.EndObject();
  }
  w.EndArray();
  integer(w, "lookback_minutes", 60);
  // The same keys are written in both cases; without news the list is empty and the sentiment is
  // null.
  if (has_breaking) {
    strings(w, "keywords", {kKeywords[index]});
    number(w, "news_sentiment", 0.4);
  } else {
    strings(w, "keywords", {});
    key(w, "news_sentiment");
    w.Null();
  }
  w.EndObject();
  w.EndObject();
  return buffer.GetString();
}

std::string status_message(bool connected) {
  return connected ? R"({"type":"Status","data":{"connected":true}})"
                   : R"({"type":"Status","data":{"connected":false}})";
}

std::string ping_message() { return R"({"type":"Ping"})"; }

// Makes an alert of exactly size bytes. One that is already that long or longer is returned as it
// is, so size is a minimum and not a limit.
std::string padded_alert_message(std::size_t size, std::uint32_t seed) {
  DemoFeed demo(seed);
  auto now = std::chrono::system_clock::now();
  std::string message = demo.next_alert(now);
  if (message.size() >= size) return message;
  // Lengthen the details text by exactly the missing bytes.
  std::string marker = "\"details\":\"";
  std::size_t at = message.find(marker);
  if (at == std::string::npos) return message;
  // Finds the closing quote of the details text. This works because the texts write_alert puts
  // there contain no quotes. A dot takes one byte and needs no escape, so an alert of 1,400 bytes
  // gets 100 dots to reach 1,500 and stays valid JSON.
  std::size_t insert = message.find('"', at + marker.size());
  message.insert(insert, std::string(size - message.size(), '.'));
  return message;
}

}  // namespace tallyglass::feed
