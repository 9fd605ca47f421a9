// Fuzz target: the row's numbers at the ends of their ranges, through the value texts, the
// local time and the alert box.
//
// Each value is taken from the input, most often one of the edge cases of its type (the
// smallest and largest, zero, infinities and NaN, the steps of the value texts) and otherwise
// its raw bits. The value texts must be printable ASCII; the local time of an instant
// must be a time of day and keep the instant; two rows of one symbol and kind (the second
// possibly collapsing into the first) are shown in an alert box, and every byte written to the
// terminal is checked (checks.h). The local zone is Asia/Tokyo, ahead of UTC, so that the
// latest instants have a local time past the end of the range.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz/checks.h"
#include "fuzz/display_harness.h"
#include "rows/alert_row.h"
#include "rows/kept_text.h"
#include "rows/local_time.h"
#include "rows/value_format.h"

using namespace tallyglass;

namespace {

// Input hands out the input's bytes from the front; zero once it is used up.
class Input {
 public:
  explicit Input(std::string_view bytes) : bytes_(bytes) {}
  std::uint8_t byte() {
    if (bytes_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(bytes_[0]);
    bytes_.remove_prefix(1);
    return b;
  }
  std::uint64_t bits() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
  std::int64_t integer() {
    constexpr std::int64_t edges[] = {
        std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min() + 1,
        std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max() - 1,
        0, 1, -1, 999, 1000, 999'499, 999'500, 999'950, 1'000'000, 999'949'999, 999'950'000,
        1'000'000'000, -999, -1000, -1'000'000, -1'000'000'000,
        std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()};
    const std::uint8_t pick = byte();
    if (pick < std::size(edges)) return edges[pick];
    return static_cast<std::int64_t>(bits());
  }
  double real() {
    constexpr double edges[] = {
        std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
        std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
        0.0, -0.0, 1.0, -1.0, 0.005, 0.015, 999.5, 999'999.5, 999'950'000.0, 1e9, 1e15, 1e18,
        9.2233720368547758e18, -9.2233720368547758e18, 1e300, -1e300, 12345678901234567890.0};
    const std::uint8_t pick = byte();
    if (pick < std::size(edges)) return edges[pick];
    const std::uint64_t raw = bits();
    double d = 0;
    std::memcpy(&d, &raw, sizeof d);
    return d;
  }
  Instant instant() {
    using Rep = Instant::rep;
    constexpr Rep edges[] = {std::numeric_limits<Rep>::min(), std::numeric_limits<Rep>::max(),
                             std::numeric_limits<Rep>::min() + 1, std::numeric_limits<Rep>::max() - 1, 0,
                             -1, 1'700'000'000'000'000'000};
    const std::uint8_t pick = byte();
    if (pick < std::size(edges)) return Instant{Instant::duration{edges[pick]}};
    return Instant{Instant::duration{static_cast<Rep>(bits())}};
  }

 private:
  std::string_view bytes_;
};

void check_value_text(const std::string& text, std::string_view what) {
  fuzz::require(!text.empty(), std::string(what) + ": empty", text);
  for (char c : text) {
    fuzz::require(c > 0x20 && c < 0x7F, std::string(what) + ": not printable ASCII", text);
  }
}

LocalTime checked_local_time(Instant instant) {
  const LocalTime local = to_local_time(instant);
  fuzz::require(local.utc == instant, "the local time moved the instant");
  fuzz::require(std::chrono::abs(local.offset) <= std::chrono::hours(26), "an offset beyond a day");
  const auto time = local.time_of_day();
  fuzz::require(time.hours().count() >= 0 && time.hours().count() < 24 && time.minutes().count() >= 0 &&
                    time.minutes().count() < 60 && time.seconds().count() >= 0 && time.seconds().count() < 60,
                "not a time of day");
  return local;
}

AlertRow extreme_row(Input& in) {
  AlertRow row;
  row.timestamp = checked_local_time(in.instant());
  if (in.byte() & 1) row.bar_timestamp = checked_local_time(in.instant());
  row.symbol = "SYM";
  row.alert_type = static_cast<AlertType>(in.byte() % 7);
  row.alert_type_code = alert_type_code_of(row.alert_type);
  row.alert_type_display = alert_type_display_of(row.alert_type);
  row.price = in.real();
  row.move_amount = in.real();
  row.move_percent = in.real();
  row.volume = in.integer();
  row.volume_display = format_volume(row.volume);
  check_value_text(row.volume_display, "volume");
  row.volume_ratio = in.real();
  row.tier = static_cast<QualityTier>(in.byte() % 3);
  row.tier_display = row.tier == QualityTier::A ? "A" : row.tier == QualityTier::B ? "B" : "C";
  row.float_shares = in.integer();
  row.float_display = format_float(*row.float_shares);
  check_value_text(*row.float_display, "float");
  row.short_percent = in.real();
  row.reverse_split_date = in.instant();
  const double cap = in.real();
  row.market_cap_display = format_market_cap(cap);
  check_value_text(*row.market_cap_display, "market cap");
  row.recommendation = static_cast<TradeRecommendation>(in.byte() % 3);
  row.confidence_score = in.real();
  row.historical_win_rate = in.real();
  row.sample_size = static_cast<std::int32_t>(in.integer());
  row.news_sentiment = static_cast<float>(in.real());
  row.break_count = static_cast<std::uint32_t>(in.integer());
  row.acceleration_ratio = in.real();
  row.break_velocity = in.real();
  row.move_from_close = in.real();
  keep_bounded(row);
  return row;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  fuzz::DisplayHarness harness(fuzz::display_options(bytes.substr(0, std::min(size, fuzz::kOptionBytes))));
  Input in(bytes.substr(std::min(size, fuzz::kOptionBytes)));
  AlertRow first = extreme_row(in);
  AlertRow second = extreme_row(in);
  second.alert_type = first.alert_type;
  second.alert_type_code = first.alert_type_code;
  second.alert_type_display = first.alert_type_display;
  harness.display().add_alert(first);
  harness.display().add_alert(second);
  harness.check();
  return 0;
}
