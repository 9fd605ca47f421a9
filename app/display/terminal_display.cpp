#include "app/display/terminal_display.h"

#include <fmt/format.h>

#include <chrono>
#include <iterator>
#include <unistd.h>
#include <utility>

#include "app/display/detail/footer.h"
#include "app/display/detail/text.h"

namespace tallyglass {
namespace {

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kGreen = "\x1b[92m";
constexpr std::string_view kRed = "\x1b[91m";
constexpr std::string_view kBlue = "\x1b[94m";
constexpr std::string_view kMagenta = "\x1b[95m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kYellow = "\x1b[93m";

constexpr std::string_view kLineStart = "\r\x1b[K";
constexpr std::string_view kHorizontal = "─";

std::string_view kind_colour(AlertType type) {
  switch (type) {
    case AlertType::HodBreak: return kGreen;
    case AlertType::LodBreak: return kRed;
    case AlertType::VolumeAcceleration: return kBlue;
    case AlertType::TopReversal: return kMagenta;
    case AlertType::BottomReversal: return kCyan;
    case AlertType::Squeeze:
    case AlertType::MicroSqueeze: return kYellow;
  }
  return kReset;
}

std::string_view tier_colour(QualityTier tier) {
  switch (tier) {
    case QualityTier::A: return kGreen;
    case QualityTier::B: return kYellow;
    case QualityTier::C: return kDim;
  }
  return kReset;
}

std::string_view sentiment_colour(std::optional<float> sentiment) {
  if (sentiment && *sentiment >= 0.7f) return kGreen;
  if (sentiment && *sentiment <= -0.7f) return kRed;
  return kYellow;  // neutral, absent or not a number
}

void append_repeated(std::string& out, std::string_view piece, std::size_t times) {
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
}

void append_clock(std::string& out, const LocalTime& t) {
  const auto tod = t.time_of_day();
  fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}", tod.hours().count(),
                 tod.minutes().count(), tod.seconds().count());
}

// The column header between the borders; the same for every frame.
const std::string& column_header() {
  static const std::string header = fmt::format(
      "(ALRT)      T {:6} {:>8} {:>8} {:>14} {:>3} {:>11} {:>5} T {:>8} {:12}", "SYMBOL", "PRICE",
      "MOVE%", "VOLUME", "CTY", "FLOAT", "RS", "BARTIME", "NEWS");
  return header;
}

void append_news_column(std::string& out, const AlertRow& row) {
  if (!row.has_breaking_news || row.breaking_news_keywords.empty()) {
    out.append(12, ' ');
    return;
  }
  std::string joined;
  for (const auto& keyword : row.breaking_news_keywords) {
    if (!joined.empty()) joined.push_back(',');
    joined.append(keyword);
  }
  if (joined.size() <= 12) {  // a byte length, as the column rule names it
    detail::append_left(out, joined, 12);
    return;
  }
  std::string cut{detail::first_chars(joined, 9)};
  cut.append("...");
  detail::append_left(out, detail::first_chars(cut, 12), 12);
}

void append_company_text(std::string& out, const AlertRow& row) {
  std::string text;
  detail::append_cut(text, row.company_name ? std::string_view{*row.company_name} : "--", 30, 27);
  text.append(" | ");
  if (row.sector && row.industry) {
    std::string both = *row.sector;
    both.push_back('/');
    both.append(*row.industry);
    detail::append_cut(text, both, 35, 32);
  } else if (row.sector) {
    text.append(*row.sector);
  } else if (row.industry) {
    text.append(*row.industry);
  } else {
    text.append("--");
  }
  text.append(" | ");
  text.append(row.data_source ? std::string_view{*row.data_source} : "--");
  std::string shown;
  detail::append_cut(shown, text, 85, 82);
  detail::append_left(out, shown, 85);
}

}  // namespace

TerminalDisplay::TerminalDisplay(const DisplayConfig& display, QualityTier min_tier,
                                 std::unique_ptr<OutputSink> out, std::unique_ptr<OutputSink> err,
                                 DisplayClock clock)
    : max_alerts_(display.max_alerts),
      display_lines_(display.display_lines),
      audio_alerts_(display.audio_alerts),
      display_mode_(display.display_mode),
      min_tier_(min_tier),
      out_(std::move(out)),
      err_(std::move(err)),
      clock_(std::move(clock)) {}

TerminalDisplay::TerminalDisplay(const Config& config)
    : TerminalDisplay(config.display, config.min_quality_tier(),
                      std::make_unique<FdSink>(STDOUT_FILENO),
                      std::make_unique<FdSink>(STDERR_FILENO)) {}

std::size_t TerminalDisplay::box_height() const {
  const std::size_t body =
      display_mode_ == DisplayMode::Standard ? 2 * display_lines_ : display_lines_;
  return body + 4;
}

void TerminalDisplay::print_header() {
  std::string legend;
  auto it = std::back_inserter(legend);
  fmt::format_to(it, "{}Tallyglass{}\n", kBold, kReset);
  fmt::format_to(it, "{}Monitoring: quorvanta.alerts.evaluated{}\n", kDim, kReset);
  legend.append("\n");
  fmt::format_to(it, "{}Alert Types:{}\n", kDim, kReset);
  fmt::format_to(it,
                 "  {}H{} HOD Break  {}L{} LOD Break  {}V{} Vol Accel  {}T{} Top Rev  "
                 "{}B{} Bot Rev  {}S{} Squeeze  {}M{} μSqueeze\n",
                 kGreen, kReset, kRed, kReset, kBlue, kReset, kMagenta, kReset, kCyan, kReset,
                 kYellow, kReset, kYellow, kReset);
  legend.append("\n");
  fmt::format_to(it, "{}Quality Tiers:{}\n", kDim, kReset);
  fmt::format_to(it, "  {}A{} High  {}B{} Medium  {}C{} Low\n", kGreen, kReset, kYellow, kReset,
                 kDim, kReset);
  legend.append("\n");
  fmt::format_to(it, "{}Columns:{}\n", kDim, kReset);
  legend.append("  RS = Reverse Split Date (if recent)\n");
  legend.append("  NEWS = Breaking News Keywords\n");
  legend.append("\n");
  err_->write(legend);

  out_->write(std::string(box_height(), '\n'));
}

void TerminalDisplay::add_alert(AlertRow row) {
  if (rank(row.tier) > rank(min_tier_)) return;
  if (audio_alerts_ && row.tier == QualityTier::A) out_->write("\x07");
  alerts_.push_front(std::move(row));
  while (alerts_.size() > max_alerts_) alerts_.pop_back();
  render();
}

void TerminalDisplay::update_news_context(std::string_view symbol, std::string_view headline,
                                          std::optional<std::string_view> published_at,
                                          std::optional<float> sentiment,
                                          std::span<const std::string> keywords) {
  bool matched = false;
  for (auto& row : alerts_) {
    if (row.symbol != symbol) continue;
    matched = true;
    row.has_breaking_news = true;
    row.news_headline = std::string{headline};
    if (published_at) {
      row.latest_news_ts = std::string{*published_at};
    } else {
      row.latest_news_ts.reset();
    }
    row.breaking_news_keywords.assign(keywords.begin(), keywords.end());
    if (sentiment) row.news_sentiment = sentiment;
  }
  if (matched) render();
}

void TerminalDisplay::append_row(const AlertRow& row) {
  std::string& out = frame_;
  auto it = std::back_inserter(out);
  const std::string_view tier = tier_colour(row.tier);

  fmt::format_to(it, "{}{}│{} {}", kLineStart, kCyan, kReset, kDim);
  out.push_back('(');
  append_clock(out, row.timestamp);
  fmt::format_to(it, "){}  {}", kReset, kind_colour(row.alert_type));
  detail::append_utf8(out, row.alert_type_code);
  fmt::format_to(it, "{} {}", kReset, tier);
  detail::append_left(out, row.symbol, 6);
  fmt::format_to(it, "{} ", kReset);

  char number[64];
  auto* end = fmt::format_to(number, "${:.2f}", row.price);
  detail::append_right(out, std::string_view(number, static_cast<std::size_t>(end - number)), 8);
  out.push_back(' ');
  end = fmt::format_to(number, "{:+.2f}%", row.move_percent);
  detail::append_right(out, std::string_view(number, static_cast<std::size_t>(end - number)), 8);
  out.push_back(' ');

  std::string volume;
  detail::append_right(volume, row.volume_display, 6);
  volume.push_back('(');
  if (row.volume_ratio >= 999.95) {
    volume.append(" >999");
  } else {
    end = fmt::format_to(number, "{:>5.1f}", row.volume_ratio);
    volume.append(number, static_cast<std::size_t>(end - number));
  }
  volume.append("x)");
  detail::append_right(out, volume, 14);
  out.push_back(' ');

  detail::append_right(out, row.country ? std::string_view{*row.country} : "---", 3);
  out.push_back(' ');
  detail::append_right(out, row.float_display ? std::string_view{*row.float_display} : "--", 11);
  out.push_back(' ');
  if (row.reverse_split_date) {
    const std::chrono::year_month_day date{
        std::chrono::floor<std::chrono::days>(*row.reverse_split_date)};
    fmt::format_to(it, "{:02}/{:02}", static_cast<unsigned>(date.month()),
                   static_cast<unsigned>(date.day()));
  } else {
    out.append(5, ' ');
  }
  fmt::format_to(it, " {}{}{} {}", tier, row.tier_display, kReset, kDim);
  if (row.bar_timestamp) {
    append_clock(out, *row.bar_timestamp);
  } else {
    out.append("--------");
  }
  fmt::format_to(it, "{} ", kReset);
  append_news_column(out, row);
  fmt::format_to(it, "{}│{}\n", kCyan, kReset);

  if (display_mode_ != DisplayMode::Standard) return;

  fmt::format_to(it, "{}{}│{} ", kLineStart, kCyan, kReset);
  if (row.has_breaking_news) {
    fmt::format_to(it, "              {}>> ", sentiment_colour(row.news_sentiment));
    std::string headline;
    detail::append_cut(headline,
                       row.news_headline ? std::string_view{*row.news_headline}
                                         : "Breaking news available",
                       82, 79);
    detail::append_left(out, headline, 82);
    out.append(kReset);
  } else {
    fmt::format_to(it, "{}              ", kDim);
    append_company_text(out, row);
    out.append(kReset);
  }
  fmt::format_to(it, "{}│{}\n", kCyan, kReset);
}

void TerminalDisplay::render() {
  frame_.clear();
  auto it = std::back_inserter(frame_);
  const std::size_t height = box_height();
  fmt::format_to(it, "\x1b[{}A", height);
  fmt::format_to(it, "{}\n", kLineStart);

  fmt::format_to(it, "{}{}┌─ ALERTS ", kLineStart, kCyan);
  append_repeated(frame_, kHorizontal, 91);
  fmt::format_to(it, "┐{}\n", kReset);

  fmt::format_to(it, "{}{}│{} {}{}{}{}│{}\n", kLineStart, kCyan, kReset, kDim, column_header(),
                 kReset, kCyan, kReset);

  const std::size_t shown = std::min(display_lines_, alerts_.size());
  for (std::size_t i = 0; i < shown; ++i) append_row(alerts_[i]);

  const std::size_t body = height - 4;
  const std::size_t used = display_mode_ == DisplayMode::Standard ? 2 * shown : shown;
  for (std::size_t i = used; i < body; ++i) {
    fmt::format_to(it, "{}{}│", kLineStart, kCyan);
    frame_.append(detail::kBoxInnerWidth, ' ');
    fmt::format_to(it, "│{}\n", kReset);
  }

  std::string status;
  status.push_back(' ');
  append_clock(status, clock_());
  fmt::format_to(std::back_inserter(status), " - {} alerts ({}) - q ", alerts_.size(),
                 display_mode_ == DisplayMode::Standard ? "standard" : "compact");
  detail::append_footer(frame_, status);
  frame_.push_back('\n');

  out_->write(frame_);
}

void TerminalDisplay::clear() {
  const std::size_t height = box_height();
  std::string erase = fmt::format("\x1b[{}A\r", height);
  for (std::size_t i = 0; i < height; ++i) erase.append("\x1b[K\n");
  fmt::format_to(std::back_inserter(erase), "\x1b[{}A\r", height);
  out_->write(erase);
}

}  // namespace tallyglass
