#include "app/display/terminal_display.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>
#include <utility>

#include <unistd.h>

#include "app/display/detail/footer.h"
#include "app/display/detail/text.h"
#include "base/safe_text.h"
#include "rows/kept_text.h"

namespace tallyglass {
namespace {

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kReset = "\x1b[0m";

// kMaxIndexedRows bounds the room reserved up front for the collapse index.
constexpr std::size_t kMaxIndexedRows = 1 << 16;

constexpr std::string_view kLineStart = "\r\x1b[K";
constexpr std::string_view kHorizontal = "─";

using detail::Palette;

std::string_view kind_colour(const Palette& p, AlertType type) {
  switch (type) {
    case AlertType::HodBreak: return p.green();
    case AlertType::LodBreak: return p.red();
    case AlertType::VolumeAcceleration: return p.blue();
    case AlertType::TopReversal: return p.magenta();
    case AlertType::BottomReversal: return p.cyan();
    case AlertType::Squeeze:
    case AlertType::MicroSqueeze: return p.yellow();
  }
  return kReset;
}

std::string_view tier_colour(const Palette& p, QualityTier tier) {
  switch (tier) {
    case QualityTier::A: return p.green();
    case QualityTier::B: return p.yellow();
    case QualityTier::C: return p.dim();
  }
  return kReset;
}

std::string_view sentiment_colour(const Palette& p, std::optional<float> sentiment) {
  if (sentiment && *sentiment >= 0.7f) return p.green();
  if (sentiment && *sentiment <= -0.7f) return p.red();
  return p.yellow();  // neutral, absent or not a number
}

// make_safe_row replaces the unsafe characters of every text of a row (see safe_text.h), the
// texts nothing draws included, so that no field can reach the terminal unfiltered.
void make_safe_row(AlertRow& row) {
  // Every text field of AlertRow is listed here: a field added to the row is added here too.
  const auto text = [](std::string& s) { make_safe(s); };
  const auto optional = [](std::optional<std::string>& s) {
    if (s) make_safe(*s);
  };
  const auto list = [](std::vector<std::string>& texts) {
    for (auto& s : texts) make_safe(s);
  };
  text(row.symbol);
  row.alert_type_code = safe_char(row.alert_type_code);
  text(row.alert_type_display);
  text(row.volume_display);
  text(row.tier_display);
  text(row.details);
  optional(row.country);
  optional(row.float_display);
  optional(row.market_cap_display);
  optional(row.company_name);
  optional(row.sector);
  optional(row.industry);
  optional(row.data_source);
  list(row.reasoning);
  list(row.reversal_signals);
  list(row.breaking_news_keywords);
  optional(row.latest_news_ts);
  optional(row.news_headline);
  optional(row.subscription_type);
}

using Buffer = fmt::memory_buffer;
using detail::append_text;

void append_two_digits(Buffer& out, long value) {
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

// hours:minutes:seconds of the time in its own offset, two digits each.
void append_clock(Buffer& out, const LocalTime& t) {
  const auto tod = t.time_of_day();
  append_two_digits(out, tod.hours().count());
  out.push_back(':');
  append_two_digits(out, tod.minutes().count());
  out.push_back(':');
  append_two_digits(out, tod.seconds().count());
}

// The top border and the column header of the columns drawn, the same in every frame.
std::string box_head(const Palette& p, const BoxColumns& columns) {
  std::string rule;
  for (std::size_t i = 9; i < columns.inner_width; ++i) rule.append(kHorizontal);
  std::string text;
  auto it = std::back_inserter(text);
  fmt::format_to(it, "\r\x1b[K{}┌─ ALERTS {}┐{}\n", p.cyan(), rule, kReset);
  fmt::format_to(it, "\r\x1b[K{}│{} {}(ALRT)      T {:6} {:>8} {:>8}", p.cyan(), kReset, p.dim(), "SYMBOL", "PRICE",
                 "MOVE%");
  if (columns.volume) fmt::format_to(it, " {:>14}", "VOLUME");
  if (columns.country) fmt::format_to(it, " {:>3}", "CTY");
  if (columns.float_shares) fmt::format_to(it, " {:>11}", "FLOAT");
  if (columns.reverse_split) fmt::format_to(it, " {:>5}", "RS");
  text.append(" T");
  if (columns.bar_time) fmt::format_to(it, " {:>8}", "BARTIME");
  if (columns.news) fmt::format_to(it, " {:12}", "NEWS");
  fmt::format_to(it, "{}{}│{}\n", kReset, p.cyan(), kReset);
  return text;
}

// A body line without a row: a cyan line of spaces between two vertical bars (100 in the whole box).
std::string filler_line(const Palette& p, const BoxColumns& columns) {
  return fmt::format("\r\x1b[K{}│{:{}}│{}\n", p.cyan(), "", columns.inner_width, kReset);
}

// The columns of a row line that may be left out, each a space and its width, in the order
// they are dropped from a box too wide for the terminal: bar time first, volume last. What is
// always kept (time, kind, symbol, price, move, tier, with the leading space) takes 41 columns.
constexpr std::size_t kKeptColumns = 41;
constexpr std::pair<bool BoxColumns::*, std::size_t> kDroppedFirstToLast[] = {
    {&BoxColumns::bar_time, 9}, {&BoxColumns::reverse_split, 6}, {&BoxColumns::country, 4},
    {&BoxColumns::float_shares, 12}, {&BoxColumns::news, 13}, {&BoxColumns::volume, 15},
};

// columns_for is the set of columns of a box that fits `columns` terminal columns, its two
// borders included: the whole box when it fits, else the widest that keeps the columns of
// highest priority, at least the ones always kept.
BoxColumns columns_for(std::size_t columns) {
  BoxColumns chosen;
  for (const auto& [column, width] : kDroppedFirstToLast) {
    if (chosen.inner_width + 2 <= columns) break;
    chosen.*column = false;
    chosen.inner_width -= width;
  }
  return chosen;
}
static_assert(kKeptColumns + 9 + 6 + 4 + 12 + 13 + 15 == detail::kBoxInnerWidth);

// The news column: the keywords joined with ",", padded to 12 characters when the joined text
// has at most 12 bytes, else its first 9 characters and "..." in 12 characters.
void append_news_column(Buffer& out, const AlertRow& row) {
  if (!row.has_breaking_news || row.breaking_news_keywords.empty()) {
    detail::append_spaces(out, detail::kNewsColumnBytes);
    return;
  }
  Buffer joined;
  for (const auto& keyword : row.breaking_news_keywords) {
    if (joined.size() > 0) joined.push_back(',');
    append_text(joined, keyword);
  }
  const std::string_view text{joined.data(), joined.size()};
  if (text.size() <= detail::kNewsColumnBytes) {
    detail::append_left(out, text, detail::kNewsColumnBytes);
    return;
  }
  Buffer cut;
  append_text(cut, detail::first_columns(text, 9));
  append_text(cut, "...");
  detail::append_left(out, detail::first_columns({cut.data(), cut.size()}, detail::kNewsColumnBytes),
                      detail::kNewsColumnBytes);
}

// The company text "{name} | {sector part} | {source}", cut to 82 characters and "..." when
// longer than 85, padded to 85.
void append_company_text(Buffer& out, const AlertRow& row) {
  Buffer text;
  detail::append_cut(text, row.company_name ? std::string_view{*row.company_name} : "--", 30, 27);
  append_text(text, " | ");
  if (row.sector && row.industry) {
    Buffer both;
    append_text(both, *row.sector);
    both.push_back('/');
    append_text(both, *row.industry);
    detail::append_cut(text, {both.data(), both.size()}, 35, 32);
  } else if (row.sector) {
    append_text(text, *row.sector);
  } else if (row.industry) {
    append_text(text, *row.industry);
  } else {
    append_text(text, "--");
  }
  append_text(text, " | ");
  append_text(text, row.data_source ? std::string_view{*row.data_source} : "--");
  Buffer shown;
  detail::append_cut(shown, {text.data(), text.size()}, detail::kWidestCutText,
                     detail::kWidestCutText - 3);
  detail::append_left(out, {shown.data(), shown.size()}, detail::kWidestCutText);
}

// The headline of the news line: "Breaking news available" without one, cut to 79 characters
// and "..." when longer than 82, padded to 82.
void append_headline(Buffer& out, const AlertRow& row) {
  Buffer headline;
  detail::append_cut(headline,
                     row.news_headline ? std::string_view{*row.news_headline}
                                       : "Breaking news available",
                     82, 79);
  detail::append_left(out, {headline.data(), headline.size()}, 82);
}

// The symbol column of a collapsed row: the symbol and "×N" in the column's 6 columns, the symbol
// cut to what the count leaves of them (a count wider than the column is written whole).
void append_symbol_with_count(Buffer& out, std::string_view symbol, std::uint32_t repeats) {
  constexpr std::size_t kSymbolColumns = 6;
  Buffer mark;
  fmt::format_to(fmt::appender(mark), "×{}", repeats);
  const std::string_view count{mark.data(), mark.size()};
  const std::size_t count_columns = detail::column_width(count);
  const std::size_t room = count_columns < kSymbolColumns ? kSymbolColumns - count_columns : 0;
  Buffer cell;
  append_text(cell, detail::first_columns(symbol, room));
  append_text(cell, count);
  detail::append_left(out, {cell.data(), cell.size()}, kSymbolColumns);
}

// within_window is true when two instants are at most `window` apart, either way round. The
// distance is taken in unsigned nanoseconds, so that instants at the two ends of the range (1677
// and 2262) are far apart rather than overflowing into a small difference.
bool within_window(Instant a, Instant b, std::chrono::seconds window) {
  const auto x = static_cast<std::uint64_t>(a.time_since_epoch().count());
  const auto y = static_cast<std::uint64_t>(b.time_since_epoch().count());
  const std::uint64_t apart = a >= b ? x - y : y - x;
  // A window longer than the widest distance (about 584 years of nanoseconds) holds any two
  // instants; a shorter one is converted without overflow.
  constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
  if (window.count() <= 0) return apart == 0;
  const auto window_seconds = static_cast<std::uint64_t>(window.count());
  if (window_seconds > std::numeric_limits<std::uint64_t>::max() / kNanosPerSecond) return true;
  return apart <= window_seconds * kNanosPerSecond;
}

// append_symbol appends the symbol column: the symbol padded to 6 columns. A symbol of at most 6
// characters that takes more columns (wide characters) is cut by columns to 6, as the other
// texts of the box are cut, so that it keeps the border in place; a longer symbol is written
// whole.
void append_symbol(Buffer& out, std::string_view symbol) {
  constexpr std::size_t kSymbolColumns = 6;
  std::size_t chars = 0;
  for (const char c : symbol) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  if (chars <= kSymbolColumns && detail::column_width(symbol) > kSymbolColumns) {
    symbol = detail::first_columns(symbol, kSymbolColumns);
  }
  detail::append_left(out, symbol, kSymbolColumns);
}

// A number formatted into a scratch buffer (cleared first); the text is valid until the next use.
template <class... Args>
std::string_view format_number(Buffer& scratch, fmt::format_string<Args...> format,
                               Args&&... args) {
  scratch.clear();
  fmt::format_to(fmt::appender(scratch), format, std::forward<Args>(args)...);
  return {scratch.data(), scratch.size()};
}

}  // namespace

TerminalDisplay::TerminalDisplay(const DisplayConfig& display, QualityTier min_tier,
                                 std::unique_ptr<OutputSink> out, std::unique_ptr<OutputSink> err,
                                 DisplayClock clock, ElapsedClock elapsed)
    : max_alerts_(display.max_alerts),
      display_lines_(display.display_lines),
      audio_alerts_(display.audio_alerts),
      display_mode_(display.display_mode),
      min_tier_(min_tier),
      out_(std::move(out)),
      err_(std::move(err)),
      clock_(std::move(clock)),
      elapsed_(std::move(elapsed)),
      palette_(detail::palette_of(display.theme)),
      // A window past the range of seconds (the settings allow a day) is the longest one.
      collapse_window_(static_cast<std::chrono::seconds::rep>(
          std::min<std::uint64_t>(display.collapse_seconds, std::numeric_limits<std::chrono::seconds::rep>::max()))),
      fit_columns_(display.fit_columns) {
  if (display.show_connection) connection_.emplace();
  if (collapse_window_.count() > 0) newest_of_.reserve(2 * std::min<std::size_t>(max_alerts_, kMaxIndexedRows) + 65);
  const std::string_view cyan = palette_.cyan();
  build_fixed_lines();
  row_start_ = fmt::format("{}{}│{} {}(", kLineStart, cyan, kReset, palette_.dim());
  second_start_ = fmt::format("{}{}│{} ", kLineStart, cyan, kReset);
  row_end_ = fmt::format("{}│{}\n", cyan, kReset);
}

TerminalDisplay::TerminalDisplay(const Config& config)
    : TerminalDisplay(config.display, config.min_quality_tier(),
                      std::make_unique<FdSink>(STDOUT_FILENO),
                      std::make_unique<FdSink>(STDERR_FILENO)) {
  set_filter(config.filter);
}

std::size_t TerminalDisplay::box_height() const {
  const std::size_t body =
      display_mode_ == DisplayMode::Standard ? 2 * display_lines_ : display_lines_;
  return body + 4;
}

std::size_t TerminalDisplay::frame_height() const {
  const std::size_t box = box_height();
  // The line below the footer, where the cursor rests, must stay on the screen too.
  if (!size_ || size_->rows > box) return box;
  return std::max<std::size_t>(4, size_->rows - 1);
}

void TerminalDisplay::set_terminal_size(std::optional<TerminalSize> size) {
  if (size && (size->columns == 0 || size->rows == 0)) size.reset();  // size unknown
  if (size == size_) return;
  size_ = size;
  if (drawn_height_ != 0) moved_ = true;
  if (fit_columns_) {
    const BoxColumns chosen = size_ ? columns_for(size_->columns) : BoxColumns{};
    if (chosen != columns_) {
      columns_ = chosen;
      build_fixed_lines();
    }
  }
}

void TerminalDisplay::build_fixed_lines() {
  head_ = box_head(palette_, columns_);
  filler_ = filler_line(palette_, columns_);
}

void TerminalDisplay::redraw_from_top() {
  if (drawn_height_ != 0) moved_ = true;
  render();
}

void TerminalDisplay::print_header() {
  std::string legend;
  auto it = std::back_inserter(legend);
  const Palette& p = palette_;
  fmt::format_to(it, "{}Tallyglass{}\n", kBold, kReset);
  fmt::format_to(it, "{}Monitoring: quorvanta.alerts.evaluated{}\n", p.dim(), kReset);
  legend.append("\n");
  fmt::format_to(it, "{}Alert Types:{}\n", p.dim(), kReset);
  fmt::format_to(it,
                 "  {}H{} HOD Break  {}L{} LOD Break  {}V{} Vol Accel  {}T{} Top Rev  "
                 "{}B{} Bot Rev  {}S{} Squeeze  {}M{} μSqueeze\n",
                 p.green(), kReset, p.red(), kReset, p.blue(), kReset, p.magenta(), kReset, p.cyan(),
                 kReset, p.yellow(), kReset, p.yellow(), kReset);
  legend.append("\n");
  fmt::format_to(it, "{}Quality Tiers:{}\n", p.dim(), kReset);
  fmt::format_to(it, "  {}A{} High  {}B{} Medium  {}C{} Low\n", p.green(), kReset, p.yellow(), kReset,
                 p.dim(), kReset);
  legend.append("\n");
  fmt::format_to(it, "{}Columns:{}\n", p.dim(), kReset);
  legend.append("  RS = Reverse Split Date (if recent)\n");
  legend.append("  NEWS = Breaking News Keywords\n");
  legend.append("\n");
  err_->write(legend);
  if (line_output_) return;  // no box, so no space to reserve

  drawn_height_ = frame_height();
  moved_ = false;
  out_->write(std::string(drawn_height_, '\n'));
}

void TerminalDisplay::add_alert(AlertRow row) {
  if (rank(row.tier) > rank(min_tier_)) return;
  if (!filter_.admits(row.symbol, row.alert_type)) return;
  make_safe_row(row);
  if (collapse_window_.count() > 0 && collapse(row)) return;
  if (audio_alerts_ && row.tier == QualityTier::A && !line_output_) {
    if (holding_) {
      ++held_bells_;
    } else {
      out_->write("\x07");
    }
  }
  if (paused_) ++new_since_pause_;
  if (holding_) ++held_rows_;
  if (collapse_window_.count() > 0) {
    // Entries of rows dropped since are left behind (a look-up finds them gone); once they are
    // as many as the rows, the index is built again from the rows kept.
    if (newest_of_.size() > 2 * std::min<std::size_t>(max_alerts_, kMaxIndexedRows) + 64) {
      newest_of_.clear();
      for (std::size_t i = alerts_.size(); i-- > 0;) newest_of_[collapse_key(alerts_[i])] = serials_[i];
    }
    newest_of_[collapse_key(row)] = ++serial_;
    serials_.push_front(serial_);
    repeats_.push_front(1);
    run_latest_.push_front(row.timestamp.utc);
    ++represented_;
  }
  alerts_.push_front(std::move(row));
  while (alerts_.size() > max_alerts_) {
    if (!repeats_.empty()) {
      represented_ -= repeats_.back();
      repeats_.pop_back();
      run_latest_.pop_back();
      serials_.pop_back();
    }
    alerts_.pop_back();
  }
  if (line_output_) {
    if (!alerts_.empty() && display_lines_ > 0) {
      std::string line;
      append_plain_row(line, alerts_.front(), repeats_.empty() ? 1 : repeats_.front());
      write_line(line);
    }
    return;
  }
  redraw();
}

std::uint64_t TerminalDisplay::collapse_key(const AlertRow& row) {
  const std::uint64_t symbol = std::hash<std::string_view>{}(row.symbol);
  return symbol ^ (static_cast<std::uint64_t>(rank(row.alert_type)) + 0x9e3779b97f4a7c15ull + (symbol << 6) + (symbol >> 2));
}

// The newest stored row of the symbol and kind stands for the run of its repeats, and the
// window runs from the latest alert time of the run (run_latest_). The alert times are
// compared, not the times of arrival, so that a replayed day, a feed that falls behind or a
// batch that arrives at once collapse as the alerts did when they fired. An alert time before
// the latest of the run (a source that sends out of order) counts as within the window when it
// is no further off, and leaves the window where it was.
//
// The newest row of each symbol and kind is found through newest_of_, by the serial number it got
// when it was put first; serials_ decrease from the front, so its place is found by halving.
bool TerminalDisplay::collapse(AlertRow& row) {
  const auto newest = newest_of_.find(collapse_key(row));
  if (newest == newest_of_.end()) return false;
  const auto found = std::lower_bound(serials_.begin(), serials_.end(), newest->second,
                                      [](std::uint64_t a, std::uint64_t b) { return a > b; });
  if (found == serials_.end() || *found != newest->second) return false;  // dropped since
  const auto at = found - serials_.begin();
  const AlertRow& stored = alerts_[static_cast<std::size_t>(at)];
  // Two symbols and kinds whose keys are the same (a 64-bit hash) are not collapsed together.
  if (stored.alert_type != row.alert_type || stored.symbol != row.symbol) return false;
  // The window counts from the latest alert time of the run, which an alert that arrives out of
  // order does not move back.
  const Instant latest = run_latest_[static_cast<std::size_t>(at)];
  if (!within_window(row.timestamp.utc, latest, collapse_window_)) return false;
  const std::uint32_t repeats = repeats_[static_cast<std::size_t>(at)];
  const Instant run_latest = std::max(latest, row.timestamp.utc);
  alerts_.erase(alerts_.begin() + at);
  repeats_.erase(repeats_.begin() + at);
  run_latest_.erase(run_latest_.begin() + at);
  serials_.erase(found);
  alerts_.push_front(std::move(row));
  run_latest_.push_front(run_latest);
  repeats_.push_front(repeats == UINT32_MAX ? UINT32_MAX : repeats + 1);
  newest->second = ++serial_;
  serials_.push_front(serial_);
  ++represented_;
  if (paused_) ++new_since_pause_;
  // The row moves to the top: like a new row, it may push a row of this run out of the box.
  if (holding_) ++held_rows_;
  if (line_output_) {
    if (display_lines_ > 0) {
      std::string line;
      append_plain_row(line, alerts_.front(), repeats_.front());
      write_line(line);
    }
    return true;
  }
  redraw();
  return true;
}

void TerminalDisplay::update_news_context(std::string_view symbol, std::string_view headline,
                                          std::optional<std::string_view> published_at,
                                          std::optional<float> sentiment,
                                          std::span<const std::string> keywords) {
  // Stored symbols are safe text, so the symbol is compared in its safe form.
  const std::string safe_symbol = safe_copy(symbol);
  std::optional<std::string> safe_headline;
  std::optional<std::string> safe_published_at;
  std::vector<std::string> safe_keywords;
  bool matched = false;
  bool changed = false;  // some row shows other news than before
  for (auto& row : alerts_) {
    if (row.symbol != safe_symbol) continue;
    if (!matched) {
      matched = true;
      safe_headline = safe_copy(headline);
      if (published_at) safe_published_at = safe_copy(*published_at);
      safe_keywords.reserve(keywords.size());
      for (const auto& keyword : keywords) safe_keywords.push_back(safe_copy(keyword));
    }
    changed = changed || !row.has_breaking_news || row.news_headline != safe_headline ||
              row.latest_news_ts != safe_published_at || row.breaking_news_keywords != safe_keywords ||
              (sentiment && row.news_sentiment != sentiment);
    row.has_breaking_news = true;
    row.news_headline = safe_headline;
    row.latest_news_ts = safe_published_at;
    row.breaking_news_keywords = safe_keywords;
    if (sentiment) row.news_sentiment = sentiment;
  }
  if (line_output_) {
    // "NEWS SYMBOL >> headline [keywords]", once for what it changed on the rows.
    if (!changed || display_lines_ == 0) return;
    std::string line = fmt::format("NEWS {} >> {}", safe_symbol, *safe_headline);
    if (!safe_keywords.empty()) fmt::format_to(std::back_inserter(line), " [{}]", fmt::join(safe_keywords, ","));
    line.push_back('\n');
    write_line(line);
    return;
  }
  if (matched) redraw();
}

void TerminalDisplay::write_line(std::string_view line) {
  if (holding_) {
    held_lines_.append(line);
  } else {
    out_->write(line);
  }
}

void TerminalDisplay::append_plain_row(std::string& out, const AlertRow& row, std::uint32_t repeats) {
  Buffer drawn;
  append_row(drawn, row, repeats);
  std::string_view line{drawn.data(), drawn.size()};
  line = line.substr(0, line.find('\n'));  // the main line only
  std::string text;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == '\r') {
      ++i;
    } else if (line[i] == '\x1b') {
      // A CSI sequence of the box's own (SGR, erase line): ESC "[", parameters, a final byte.
      i += 2;
      while (i < line.size() && (static_cast<unsigned char>(line[i]) < 0x40 || static_cast<unsigned char>(line[i]) > 0x7E)) ++i;
      ++i;
    } else {
      text.push_back(line[i++]);
    }
  }
  // Without the borders, the space after the left one and the trailing spaces.
  std::string_view plain = text;
  constexpr std::string_view kLeft = "│ ";
  constexpr std::string_view kRight = "│";
  if (plain.starts_with(kLeft)) plain.remove_prefix(kLeft.size());
  if (plain.ends_with(kRight)) plain.remove_suffix(kRight.size());
  while (!plain.empty() && plain.back() == ' ') plain.remove_suffix(1);
  out.append(plain);
  out.push_back('\n');
}

// The main line of a row:
//   "\r\x1b[K" CYAN "│" RESET " " row-text CYAN "│" RESET "\n", where row-text is
//   DIM "(" time ")" RESET "  " kind-colour code RESET " " tier-colour symbol:<6 RESET " "
//   price:>8 " " move:>8 " " volume:>14 " " country:>3 " " float:>11 " " rs " "
//   tier-colour tier RESET " " DIM bar-time RESET " " news:12
// and in standard mode the second line, the news headline or the company text.
void TerminalDisplay::append_row(Buffer& out, const AlertRow& row, std::uint32_t repeats) const {
  const std::string_view tier = tier_colour(palette_, row.tier);
  Buffer number;

  append_text(out, row_start_);
  append_clock(out, row.timestamp);
  out.push_back(')');
  append_text(out, kReset);
  append_text(out, "  ");
  append_text(out, kind_colour(palette_, row.alert_type));
  detail::append_utf8(out, row.alert_type_code);
  append_text(out, kReset);
  out.push_back(' ');
  append_text(out, tier);
  if (repeats < 2) {
    append_symbol(out, row.symbol);
  } else {
    append_symbol_with_count(out, row.symbol, repeats);
  }
  append_text(out, kReset);
  out.push_back(' ');
  detail::append_right(out, format_number(number, "${:.2f}", row.price), 8);
  out.push_back(' ');
  detail::append_right(out, format_number(number, "{:+.2f}%", row.move_percent), 8);
  if (columns_.volume) append_volume(out, row);
  if (columns_.country) {
    out.push_back(' ');
    detail::append_right(out, row.country ? std::string_view{*row.country} : "---", 3);
  }
  if (columns_.float_shares) {
    out.push_back(' ');
    detail::append_right(out, row.float_display ? std::string_view{*row.float_display} : "--", 11);
  }
  if (columns_.reverse_split) {
    out.push_back(' ');
    if (row.reverse_split_date) {
      const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(*row.reverse_split_date)};
      append_two_digits(out, static_cast<unsigned>(date.month()));
      out.push_back('/');
      append_two_digits(out, static_cast<unsigned>(date.day()));
    } else {
      detail::append_spaces(out, 5);
    }
  }
  out.push_back(' ');
  append_text(out, tier);
  append_text(out, row.tier_display);
  append_text(out, kReset);
  if (columns_.bar_time) {
    out.push_back(' ');
    append_text(out, palette_.dim());
    if (row.bar_timestamp) {
      append_clock(out, *row.bar_timestamp);
    } else {
      append_text(out, "--------");
    }
    append_text(out, kReset);
  }
  if (columns_.news) {
    out.push_back(' ');
    append_news_column(out, row);
  }
  append_text(out, row_end_);

  if (display_mode_ != DisplayMode::Standard) return;

  append_text(out, second_start_);
  if (columns_.inner_width == detail::kBoxInnerWidth) {
    append_second_text(out, row);
  } else {
    // A narrower box: the second text is cut to its width, with the colour reset where it ends.
    Buffer second;
    append_second_text(second, row);
    const std::string_view text{second.data(), second.size()};
    const std::size_t keep = detail::fitting_prefix(text, columns_.inner_width - 1);
    append_text(out, text.substr(0, keep));
    if (keep < text.size()) append_text(out, kReset);
  }
  append_text(out, row_end_);
}

// The volume column: " " and "{:>6}({:>5}x)" with the volume text and the ratio text,
// right-aligned in 14.
void TerminalDisplay::append_volume(fmt::memory_buffer& out, const AlertRow& row) const {
  Buffer number;
  out.push_back(' ');
  Buffer volume;
  detail::append_right(volume, row.volume_display, 6);
  volume.push_back('(');
  if (row.volume_ratio >= 999.95) {
    append_text(volume, " >999");
  } else {
    detail::append_right(volume, format_number(number, "{:.1f}", row.volume_ratio), 5);
  }
  append_text(volume, "x)");
  detail::append_right(out, {volume.data(), volume.size()}, 14);
}

// The second text of a row: the news headline, or the company text.
void TerminalDisplay::append_second_text(fmt::memory_buffer& out, const AlertRow& row) const {
  if (row.has_breaking_news) {
    // "              {}>> {:<82}{}" with the sentiment colour, the headline, RESET
    detail::append_spaces(out, 14);
    append_text(out, sentiment_colour(palette_, row.news_sentiment));
    append_text(out, ">> ");
    append_headline(out, row);
  } else {
    // "{}              {:<85}{}" with DIM, the company text, RESET
    append_text(out, palette_.dim());
    detail::append_spaces(out, 14);
    append_company_text(out, row);
  }
  append_text(out, kReset);
}

void TerminalDisplay::render() {
  if (line_output_) return;  // rows and news are written as they come
  frame_.clear();
  Buffer& out = frame_;
  const std::size_t height = frame_height();
  if (moved_) {
    append_text(out, "\x1b[H\x1b[2J");  // from the top of the erased screen
  } else {
    fmt::format_to(fmt::appender(out), "\x1b[{}A", drawn_height_ != 0 ? drawn_height_ : height);
  }
  append_text(out, kLineStart);
  out.push_back('\n');

  append_text(out, head_);

  // The newest rows, as many as the body lines hold.
  const std::size_t body = height - 4;
  const std::size_t lines_per_row = display_mode_ == DisplayMode::Standard ? 2 : 1;
  const std::deque<AlertRow>& rows = paused_ ? frozen_ : alerts_;
  const std::deque<std::uint32_t>& repeats = paused_ ? frozen_repeats_ : repeats_;
  const std::size_t shown = std::min({display_lines_, rows.size(), body / lines_per_row});
  for (std::size_t i = 0; i < shown; ++i) append_row(out, rows[i], repeats.empty() ? 1 : repeats[i]);

  for (std::size_t i = shown * lines_per_row; i < body; ++i) append_text(out, filler_);

  append_footer_line();
  out.push_back('\n');

  drawn_height_ = height;
  moved_ = false;
  out_->write(fit_to_width());
}

// The footer: " {} - {} alerts ({}) - q " centred between runs of ─, led by the notes that
// have something to say, each followed by " - ": the pause, the connection, the journal. Each
// note is drawn in its own colour, on its own: the dim of the rest of the status is reset
// before it and taken up again after it.
void TerminalDisplay::append_footer_line() {
  // The status's tail: the clock and the count. With repeats collapsed, each stored row counts
  // the alerts it stands for.
  Buffer tail;
  append_clock(tail, clock_());
  const std::size_t alerts = collapse_window_.count() > 0 ? represented_ : alerts_.size();
  fmt::format_to(fmt::appender(tail), " - {} alerts ({}) - q ", alerts,
                 display_mode_ == DisplayMode::Standard ? "standard" : "compact");

  struct Shown {
    std::string text;
    std::string_view style;
    std::string_view reason;  // safe text, after the text and ": "
  };
  std::vector<Shown> notes;
  std::optional<ConnectionStatus::Note> connection_note;
  if (paused_) notes.push_back({fmt::format("PAUSED +{} new", new_since_pause_), kBold, {}});
  if (connection_) {
    connection_note = connection_->note(elapsed_());
    if (connection_note) {
      notes.push_back({connection_note->text, connection_note->alarm ? palette_.red() : palette_.yellow(),
                       connection_note->reason});
    }
  }
  if (!journal_off_ && journal_turned_off_) journal_off_ = journal_turned_off_();
  if (journal_off_) notes.push_back({"JOURNAL OFF", palette_.red(), {}});

  const detail::FooterStyle style{.inner_width = columns_.inner_width, .border = palette_.cyan(), .dim = palette_.dim()};
  if (notes.empty()) {
    Buffer status;
    status.push_back(' ');
    append_text(status, {tail.data(), tail.size()});
    detail::append_footer(frame_, {status.data(), status.size()}, style);
    return;
  }

  // The texts of the notes and the tail are ASCII; a reason is cut by columns to what the box
  // (and the terminal, when narrower) leaves of the footer's width.
  std::size_t width = 1 + tail.size();
  for (const Shown& note : notes) width += note.text.size() + 3;
  std::size_t room = columns_.inner_width;
  if (size_ && size_->columns < room + 2) room = size_->columns > 2 ? size_->columns - 2 : 0;
  Buffer status;
  status.push_back(' ');
  for (const Shown& note : notes) {
    if (note_colour_) {
      append_text(status, kReset);
      append_text(status, note.style);
    }
    append_text(status, note.text);
    if (!note.reason.empty()) {
      // ": " and the reason, or its first columns and "..." (at least one of them).
      const std::size_t left = room > width + 2 ? room - width - 2 : 0;
      const std::size_t reason_width = detail::column_width(note.reason);
      if (reason_width <= left) {
        append_text(status, ": ");
        append_text(status, note.reason);
        width += 2 + reason_width;
      } else if (left >= 4) {
        const std::string_view kept = detail::first_columns(note.reason, left - 3);
        append_text(status, ": ");
        append_text(status, kept);
        append_text(status, "...");
        width += 2 + detail::column_width(kept) + 3;
      }
    }
    if (note_colour_) {
      append_text(status, kReset);
      append_text(status, palette_.dim());  // the rest of the status stays dim
    }
    append_text(status, " - ");
  }
  append_text(status, {tail.data(), tail.size()});
  if (width > columns_.inner_width) {
    // A box narrowed to the terminal may be narrower than the notes and the tail: the status is
    // cut to the box's width, the notes that lead it kept first, the colours reset where it
    // ends. A character of two columns that does not fit leaves one column to the border.
    const std::string_view whole{status.data(), status.size()};
    const std::size_t keep = detail::fitting_prefix(whole, columns_.inner_width);
    width = detail::fitting_prefix(whole, columns_.inner_width - 1) == keep ? columns_.inner_width - 1
                                                                            : columns_.inner_width;
    status.resize(keep);
    if (note_colour_) {
      append_text(status, kReset);
      append_text(status, palette_.dim());
    }
  }
  const std::string_view text{status.data(), status.size()};
  // On a narrow terminal the status moves left so that its notes, which lead it, stay in sight:
  // "└", the run of ─ and the status within the columns when they can be.
  std::size_t max_left = detail::kBoxInnerWidth;
  if (size_) max_left = size_->columns > width + 1 ? size_->columns - width - 1 : 0;
  detail::append_footer(frame_, text, width, max_left, style);
}

void TerminalDisplay::connection_up() {
  if (connection_) connection_->connected(elapsed_());
}

void TerminalDisplay::connection_lost(std::string_view reason) {
  if (!connection_) return;
  // The reason comes from a peer or the network: kept bounded and made safe before it is kept.
  std::string safe = safe_copy(reason);
  keep_prefix(safe);
  connection_->lost(elapsed_(), safe);
}

void TerminalDisplay::data_arrived() {
  if (connection_) connection_->data(elapsed_());
}

void TerminalDisplay::toggle_pause() {
  if (paused_) {
    paused_ = false;
    frozen_.clear();
    frozen_repeats_.clear();
  } else {
    paused_ = true;
    new_since_pause_ = 0;
    // Only the rows a frame can show are kept aside; the newest first, as they are drawn.
    const std::size_t keep = std::min(display_lines_, alerts_.size());
    frozen_.assign(alerts_.begin(), alerts_.begin() + static_cast<std::ptrdiff_t>(keep));
    if (!repeats_.empty()) {
      frozen_repeats_.assign(repeats_.begin(), repeats_.begin() + static_cast<std::ptrdiff_t>(keep));
    }
  }
  redraw();
}

void TerminalDisplay::redraw() {
  if (line_output_) return;
  if (holding_) {
    frame_held_ = true;
  } else {
    render();
  }
}

void TerminalDisplay::hold_frames() {
  holding_ = true;
  held_rows_ = 0;
}

bool TerminalDisplay::frame_full() const {
  if (line_output_) return false;  // every row is written, whatever comes after it
  const std::size_t lines_per_row = display_mode_ == DisplayMode::Standard ? 2 : 1;
  const std::size_t shown = std::min(display_lines_, (frame_height() - 4) / lines_per_row);
  return holding_ && shown != 0 && held_rows_ >= shown;
}

void TerminalDisplay::draw_held_frame() {
  holding_ = false;
  if (held_bells_ != 0) out_->write(std::string(held_bells_, '\x07'));
  held_bells_ = 0;
  if (frame_held_) render();
  frame_held_ = false;
  if (!held_lines_.empty()) {
    out_->write(held_lines_);
    held_lines_.clear();
  }
  held_rows_ = 0;
}

std::string_view TerminalDisplay::fit_to_width() {
  const std::string_view frame{frame_.data(), frame_.size()};
  if (!size_) return frame;
  const std::size_t columns = size_->columns;
  bool cut = false;
  std::size_t start = 0;
  while (start < frame.size()) {
    const std::size_t newline = frame.find('\n', start);
    const std::size_t end = newline == std::string_view::npos ? frame.size() : newline + 1;
    const std::string_view line = frame.substr(start, end - start);
    start = end;
    // No character takes more columns than it has bytes: a line of few bytes always fits.
    const std::size_t keep = line.size() <= columns ? line.size() : detail::fitting_prefix(line, columns);
    if (keep == line.size()) {
      if (cut) append_text(fitted_, line);
      continue;
    }
    if (!cut) {
      cut = true;
      fitted_.clear();
      append_text(fitted_, frame.substr(0, start - line.size()));
    }
    append_text(fitted_, line.substr(0, keep));
    append_text(fitted_, kReset);
    if (line.back() == '\n') fitted_.push_back('\n');
  }
  return cut ? std::string_view{fitted_.data(), fitted_.size()} : frame;
}

void TerminalDisplay::clear() {
  if (line_output_) return;  // nothing to erase
  Buffer erase;
  if (moved_) {
    // The terminal changed size since the last frame: the box is no longer where it was drawn.
    append_text(erase, "\x1b[H\x1b[2J");
    out_->write({erase.data(), erase.size()});
    return;
  }
  const std::size_t height = drawn_height_ != 0 ? drawn_height_ : frame_height();
  fmt::format_to(fmt::appender(erase), "\x1b[{}A\r", height);
  for (std::size_t i = 0; i < height; ++i) append_text(erase, "\x1b[K\n");
  fmt::format_to(fmt::appender(erase), "\x1b[{}A\r", height);
  out_->write({erase.data(), erase.size()});
}

}  // namespace tallyglass
