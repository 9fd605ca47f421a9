/*
 * Checks the display by comparing the bytes it writes with bytes built here by hand. A test fills
 * a row, passes it to a display whose two sinks are pipes, drains the pipes and compares the
 * result with text put together from the line helpers, which share one box geometry: 100 columns
 * between the borders, 102 with them. Both clocks are handed in, one fixed for the time in the
 * footer and one that the tests move for the seconds its notes count, so no result depends on when
 * a test runs. A drain consumes what it returns, so the tests also use it to throw away earlier
 * frames before the one they look at. The later parts cover filters, themes, the collapse of
 * repeats, columns dropped on narrow terminals, and output as plain lines, and they build on the
 * same sample row.
 */
#include "app/display/terminal_display.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/display/detail/footer.h"
#include "app/display/detail/palette.h"
#include "app/display/detail/text.h"
#include "rows/kept_text.h"

namespace tallyglass {
namespace {

using namespace std::chrono_literals;

// Colours and line pieces exactly as the screen templates name them.
const std::string BOLD = "\x1b[1m";
const std::string DIM = "\x1b[2m";
const std::string RESET = "\x1b[0m";
// Green, red, blue, magenta and yellow are taken from the bright range (91 to 95), while cyan is
// the ordinary 36. The light theme test depends on this difference: it compares against palette
// index 10 for green but index 6 for cyan.
const std::string GREEN = "\x1b[92m";
const std::string RED = "\x1b[91m";
const std::string BLUE = "\x1b[94m";
const std::string MAGENTA = "\x1b[95m";
const std::string CYAN = "\x1b[36m";
const std::string YELLOW = "\x1b[93m";

// Repeats a whole string rather than one character, because the border piece "─" takes three bytes
// in UTF-8 and the fill constructor of std::string can only repeat a single byte. It also repeats
// complete lines, such as the fillers of an empty box.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(piece);
  return out;
}

// A pipe whose write end feeds a display sink; drain() takes what was written so far.
class Pipe {
 public:
  // Writing and reading happen on the same thread, so what a display writes must fit in the pipe
  // until the test drains it. The write end stays blocking, and a test that overfilled the pipe
  // would hang, hence the request for 1 MiB of room; FullStandardBox lets sixty frames of 104
  // lines pile up before its first drain. The read end does not block, so that a drain can find
  // the pipe empty and return.
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    ::fcntl(read_fd_, F_SETFL, O_NONBLOCK);
    ::fcntl(write_fd_, F_SETPIPE_SZ, 1 << 20);
  }
  ~Pipe() {
    ::close(read_fd_);
    ::close(write_fd_);
  }
  // The destructor closes both descriptors, so a copy would close the same numbers a second time,
  // perhaps after they had been given to another file.
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // The sink gets the bare descriptor number while the Pipe keeps the duty to close it, so a Pipe
  // must outlive the displays that write to it. The fixture members do, since the displays are
  // locals of the test bodies, and tests with pipes of their own declare them before the display.
  std::unique_ptr<OutputSink> sink() const { return std::make_unique<FdSink>(write_fd_); }

  // Returns the bytes written since the last drain, or an empty string when there were none. The
  // write end is still open at that point, so an empty pipe shows up as a failed read (-1) rather
  // than as end of file, and the loop ends on either.
  std::string drain() {
    std::string out;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// The footer clock: 12:34:56 local time, whatever the machine's zone.
LocalTime footer_time() {
  // 17:34:56 UTC at an offset of five hours back is 12:34:56. The 20,000 whole days move the date
  // and leave the time of day alone. The value is the same on every call, which is what lets the
  // expected footers spell the time out.
  return LocalTime{.utc = Instant{} + 20'000 * 24h + 17h + 34min + 56s, .offset = -5h};
}

// A row whose alert time reads 09:30:05 and bar time 09:30:00 (both at offset -05:00).
AlertRow sample_row() {
  // The values are chosen so that formatting has something to do: 187.254 is drawn as $187.25,
  // 2.345 as +2.35% and 3.5 as "(  3.5x)". The extra 250 ms must vanish from 09:30:05. The tier is
  // A, so the row rings the bell whenever audio is on, and tests that compare whole output either
  // switch audio off or expect the bell byte first. The kind's display name, the details, the raw
  // volume and the move amount appear in none of the expected lines.
  AlertRow row;
  const Instant alert_utc = Instant{} + 20'000 * 24h + 14h + 30min + 5s + 250ms;
  row.timestamp = LocalTime{.utc = alert_utc, .offset = -5h};
  row.bar_timestamp = LocalTime{.utc = alert_utc - 5s - 250ms, .offset = -5h};
  row.symbol = "AAPL";
  row.alert_type = AlertType::HodBreak;
  row.alert_type_code = U'H';
  row.alert_type_display = "HOD Break";
  row.price = 187.254;
  row.move_amount = 1.25;
  row.move_percent = 2.345;
  row.volume = 1'234'567;
  row.volume_display = "1.2M";
  row.volume_ratio = 3.5;
  row.tier = QualityTier::A;
  row.tier_display = "A";
  row.details = "Lvl: $186.00";
  row.country = "US";
  row.float_display = "15.2M(12%)";
  // Two hours into 15 March in UTC is still the evening of 14 March at the row's own offset of
  // -5h. The expected "03/15" therefore holds only if the date is read in UTC and not in the
  // offset used for the times.
  row.reverse_split_date = Instant{std::chrono::sys_days{std::chrono::year{2024} / 3 / 15}} + 2h;
  row.company_name = "Apple Inc.";
  row.sector = "Technology";
  row.industry = "Consumer Electronics";
  row.data_source = "polygon";
  return row;
}

// The main line of a row, from the row template with the values given as shown text.
struct MainLine {
  // Each cell is held already padded to its column, with defaults that match sample_row(). A test
  // that changes a row field changes the matching cell by hand, so the padding and rounding rules
  // are written out in the expectation instead of being computed the way the display computes
  // them. The colours stand apart from the text because they take bytes but no columns.
  std::string time = "09:30:05";
  std::string kind_colour = GREEN;
  std::string code = "H";
  std::string tier_colour = GREEN;
  std::string symbol = "AAPL  ";
  std::string price = " $187.25";
  std::string move = "  +2.35%";
  std::string volume = "  1.2M(  3.5x)";
  std::string country = " US";
  std::string float_text = " 15.2M(12%)";
  std::string rs = "03/15";
  std::string tier = "A";
  std::string bar_time = "09:30:00";
  std::string news = "            ";

  // The cells add up to 99 columns: 10 for the time in brackets, 2 spaces, 1 for the code, then a
  // space before each of symbol 6, price 8, move 8, volume 14, country 3, float 11, split date 5,
  // tier 1, bar time 8 and news 12. With the space after the left border that fills the 100 inner
  // columns. The tier colour is used twice, for the symbol and for the tier letter.
  std::string text() const {
    return fmt::format("{}({}){}  {}{}{} {}{}{} {} {} {} {} {} {} {}{}{} {}{}{} {}", DIM, time,
                       RESET, kind_colour, code, RESET, tier_colour, symbol, RESET, price, move,
                       volume, country, float_text, rs, tier_colour, tier, RESET, DIM, bar_time,
                       RESET, news);
  }
  // A line begins by returning to the first column and erasing to its end, so nothing of a longer
  // line from the previous frame stays behind it.
  std::string line() const { return fmt::format("\r\x1b[K{}│{} {}{}│{}\n", CYAN, RESET, text(), CYAN, RESET); }
};

// Frames the text without padding it: the caller has to pass exactly 99 columns, colours included,
// or the right border moves out of place.
std::string second_line(const std::string& text) {
  return fmt::format("\r\x1b[K{}│{} {}{}│{}\n", CYAN, RESET, text, CYAN, RESET);
}
// Fourteen spaces put the text under the symbol column, since the time, two spaces, the code and a
// space take 14 columns. The text must come padded to 85 columns, which makes 99 with the indent.
std::string company_line(const std::string& padded_text) {
  return second_line(DIM + std::string(14, ' ') + padded_text + RESET);
}
// After the indent of 14 and the three columns of ">> ", 82 columns are left for the headline,
// which the caller pads. The colour starts after the indent here, whereas the company line is dim
// from its first space.
std::string news_line(const std::string& colour, const std::string& padded_headline) {
  return second_line(std::string(14, ' ') + colour + ">> " + padded_headline + RESET);
}

// The text itself takes 54 columns and is padded to 85. It is pure ASCII, so bytes, characters and
// columns agree, and the fit test can later cut it with a plain substr.
const std::string kCompanyOfSample = fmt::format(
    "{:<85}", "Apple Inc. | Technology/Consumer Electronics | polygon");

// Formatting an empty string to width 100 yields the blank inside of a line. Fillers take the
// place of rows not there yet, so the box keeps its height however few alerts are stored.
std::string filler() { return fmt::format("\r\x1b[K{}│{:100}│{}\n", CYAN, "", RESET); }

// The height is both the number of lines in a frame and the distance the cursor goes up before
// drawing. It counts one blank line, the top border, the header, the body and the footer, so it is
// the number of body lines plus 4. In the border "─ ALERTS " takes 9 columns and the run of 91
// fills the rest of 100.
std::string box_top(std::size_t height) {
  return fmt::format("\x1b[{}A", height) + "\r\x1b[K\n" +
         fmt::format("\r\x1b[K{}┌─ ALERTS {}┐{}\n", CYAN, repeat("─", 91), RESET) +
         fmt::format(
             "\r\x1b[K{}│{} {}(ALRT)      T {:6} {:>8} {:>8} {:>14} {:>3} {:>11} {:>5} T {:>8} "
             "{:12}{}{}│{}\n",
             CYAN, RESET, DIM, "SYMBOL", "PRICE", "MOVE%", "VOLUME", "CTY", "FLOAT", "RS",
             "BARTIME", "NEWS", RESET, CYAN, RESET);
}

// The lengths of the two runs are passed in rather than worked out, so the tests state the
// expected centring in numbers. Together with the width of the status they must make 100. The mode
// and the number of digits in the count both change that width: ten alerts instead of nine take a
// column from the right run.
std::string footer(std::size_t alerts, std::string_view mode, std::size_t left,
                   std::size_t right) {
  return fmt::format("\r\x1b[K{}└{}{} 12:34:56 - {} alerts ({}) - q {}{}┘{}\n", CYAN,
                     repeat("─", left), DIM, alerts, mode, CYAN, repeat("─", right), RESET);
}

// Visible characters of a box line: escape sequences, \r and \n removed, code points counted.
std::size_t visible_width(std::string_view line) {
  // Counts code points and not columns, so a wide character counts as one here and a combining
  // accent counts too. Lines with such text are measured with columns_of instead.
  std::size_t n = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // The inner loop stops on the letter that ends the sequence and the step of the outer loop
    // then passes over it. This works because the sequences in a frame end with their first
    // letter.
    if (line[i] == '\x1b') {
      while (i < line.size() && !std::isalpha(static_cast<unsigned char>(line[i]))) ++i;
      continue;
    }
    if (line[i] == '\r' || line[i] == '\n') continue;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so "│", three
    // bytes long, adds one.
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// A piece keeps its line feed, so the pieces joined together give back the frame, and a rest
// without a line feed becomes a piece of its own. The first piece of a frame is the cursor
// movement with the blank line above the box, which is why checks of the border start at index 1
// and body lines at index 3.
std::vector<std::string> split_lines(const std::string& frame) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    if (frame[i] == '\n') {
      lines.push_back(frame.substr(start, i - start + 1));
      start = i + 1;
    }
  }
  if (start < frame.size()) lines.push_back(frame.substr(start));
  return lines;
}

class DisplayTest : public ::testing::Test {
 protected:
  // Gives the display fresh sinks on the fixture's pipes and the fixed footer clock. A test may
  // make several displays one after another, but they share the pipes, so the output of one has to
  // be drained before the next is judged.
  std::unique_ptr<TerminalDisplay> make(DisplayConfig config, QualityTier min_tier = QualityTier::C) {
    return std::make_unique<TerminalDisplay>(config, min_tier, out_.sink(), err_.sink(), footer_time);
  }
  // Audio is on unless the caller says otherwise, as the fourth argument. With the sample row of
  // tier A that puts a bell byte in front of the frame, so tests that compare whole frames after
  // adding a row pass false.
  static DisplayConfig config(DisplayMode mode, std::size_t lines, std::size_t max_alerts = 1000,
                              bool audio = true) {
    DisplayConfig c;
    c.display_mode = mode;
    c.display_lines = lines;
    c.max_alerts = max_alerts;
    c.audio_alerts = audio;
    return c;
  }

  Pipe out_;
  Pipe err_;
};

// The header reserves the box's space by writing line feeds: three rows of two lines plus four
// fixed lines make ten. The frame drawn later goes up by the same number. Keeping the legend on
// the other stream means that standard output carries nothing but the box.
TEST_F(DisplayTest, LegendGoesToStandardErrorAndBoxSpaceToStandardOutput) {
  auto display = make(config(DisplayMode::Standard, 3));
  display->print_header();
  const std::string legend =
      "\x1b[1mTallyglass\x1b[0m\n"
      "\x1b[2mMonitoring: quorvanta.alerts.evaluated\x1b[0m\n"
      "\n"
      "\x1b[2mAlert Types:\x1b[0m\n"
      "  \x1b[92mH\x1b[0m HOD Break  \x1b[91mL\x1b[0m LOD Break  \x1b[94mV\x1b[0m Vol Accel  "
      "\x1b[95mT\x1b[0m Top Rev  \x1b[36mB\x1b[0m Bot Rev  \x1b[93mS\x1b[0m Squeeze  "
      "\x1b[93mM\x1b[0m μSqueeze\n"
      "\n"
      "\x1b[2mQuality Tiers:\x1b[0m\n"
      "  \x1b[92mA\x1b[0m High  \x1b[93mB\x1b[0m Medium  \x1b[2mC\x1b[0m Low\n"
      "\n"
      "\x1b[2mColumns:\x1b[0m\n"
      "  RS = Reverse Split Date (if recent)\n"
      "  NEWS = Breaking News Keywords\n"
      "\n";
  EXPECT_EQ(err_.drain(), legend);
  EXPECT_EQ(out_.drain(), std::string(10, '\n'));  // 2 * 3 body lines + 4
}

// The number of line feeds in the header, the distance the cursor goes up and the number of lines
// in a frame must be one and the same. If the cursor went up further than the reserved space, a
// frame would overwrite text above the box; if it went up less, the box would creep down the
// screen with each redraw.
TEST_F(DisplayTest, ReservedSpaceMatchesBoxHeight) {
  const struct {
    DisplayMode mode;
    std::size_t lines;
    std::size_t height;
  } cases[] = {
      {.mode = DisplayMode::Compact, .lines = 3, .height = 7},
      {.mode = DisplayMode::Standard, .lines = 3, .height = 10},
      {.mode = DisplayMode::Compact, .lines = 0, .height = 4},
      {.mode = DisplayMode::Standard, .lines = 0, .height = 4},
      {.mode = DisplayMode::Standard, .lines = 50, .height = 104},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    auto display = make(config(c.mode, c.lines));
    display->print_header();
    // The legend is thrown away here because its text has a test of its own.
    err_.drain();
    EXPECT_EQ(out_.drain(), std::string(c.height, '\n'));
    display->render();
    const std::string frame = out_.drain();
    // What stands before the first carriage return is just the cursor movement, since the blank
    // line above the box begins with one.
    EXPECT_EQ(frame.substr(0, frame.find('\r')), fmt::format("\x1b[{}A", c.height));
    EXPECT_EQ(split_lines(frame).size(), c.height);
  }
}

// Without rows the body consists of fillers, one line per row in compact mode and two in standard
// mode. With no rows to show, the four fixed lines remain and the footer closes the box directly
// under the header.
TEST_F(DisplayTest, EmptyBox) {
  const struct {
    const char* name;
    DisplayMode mode;
    std::size_t lines;
    std::string expected;
  } cases[] = {
      {.name = "compact",
       .mode = DisplayMode::Compact,
       .lines = 3,
       // " 12:34:56 - 0 alerts (compact) - q " is 35 characters: 32 left, 33 right
       .expected = box_top(7) + repeat(filler(), 3) + footer(0, "compact", 32, 33)},
      {.name = "standard",
       .mode = DisplayMode::Standard,
       .lines = 3,
       // " 12:34:56 - 0 alerts (standard) - q " is 36 characters: 32 on each side
       .expected = box_top(10) + repeat(filler(), 6) + footer(0, "standard", 32, 32)},
      {.name = "no body lines",
       .mode = DisplayMode::Standard,
       .lines = 0,
       .expected = box_top(4) + footer(0, "standard", 32, 32)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto display = make(config(c.mode, c.lines));
    display->render();
    const std::string frame = out_.drain();
    EXPECT_EQ(frame, c.expected);
    const auto lines = split_lines(frame);
    // Index 0 is the blank line above the box, which has no borders to measure.
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(visible_width(lines[i]), 102u) << i;
    EXPECT_EQ(err_.drain(), "");
  }
}

// Adding a row draws a frame by itself, so no call of render() is needed. In standard mode the
// second line of a row comes directly under its main line, and the fillers make up the rest: three
// rows of two lines less the two used leave four.
TEST_F(DisplayTest, OneRowInEachMode) {
  const struct {
    DisplayMode mode;
    std::string expected;
  } cases[] = {
      {.mode = DisplayMode::Compact,
       .expected = box_top(7) + MainLine{}.line() + repeat(filler(), 2) +
                   footer(1, "compact", 32, 33)},
      {.mode = DisplayMode::Standard,
       .expected = box_top(10) + MainLine{}.line() + company_line(kCompanyOfSample) +
                   repeat(filler(), 4) + footer(1, "standard", 32, 32)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    auto display = make(config(c.mode, 3, 1000, /*audio=*/false));
    display->add_alert(sample_row());
    const std::string frame = out_.drain();
    EXPECT_EQ(frame, c.expected);
    const auto lines = split_lines(frame);
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(visible_width(lines[i]), 102u) << i;
  }
}

// Goes through the two modes, seven kinds and three tiers, 42 displays in all, to show that kind
// and tier are coloured independently. The kind colours its code letter, while the tier colours
// both the symbol and the tier letter. Squeeze and micro squeeze share yellow and differ only in
// their letters.
TEST_F(DisplayTest, EveryKindAndTier) {
  const struct {
    AlertType type;
    char32_t code;
    std::string kind_colour;
  } kinds[] = {
      {AlertType::HodBreak, U'H', GREEN},       {AlertType::LodBreak, U'L', RED},
      {AlertType::VolumeAcceleration, U'V', BLUE}, {AlertType::TopReversal, U'T', MAGENTA},
      {AlertType::BottomReversal, U'B', CYAN},  {AlertType::Squeeze, U'S', YELLOW},
      {AlertType::MicroSqueeze, U'M', YELLOW},
  };
  const struct {
    QualityTier tier;
    std::string letter;
    std::string colour;
  } tiers[] = {{QualityTier::A, "A", GREEN}, {QualityTier::B, "B", YELLOW}, {QualityTier::C, "C", DIM}};
  for (const auto mode : {DisplayMode::Compact, DisplayMode::Standard}) {
    for (const auto& kind : kinds) {
      for (const auto& tier : tiers) {
        SCOPED_TRACE(fmt::format("mode {} kind {} tier {}", static_cast<int>(mode),
                                 static_cast<int>(kind.type), tier.letter));
        auto display = make(config(mode, 1, 1000, false));
        AlertRow row = sample_row();
        row.alert_type = kind.type;
        row.alert_type_code = kind.code;
        row.tier = tier.tier;
        row.tier_display = tier.letter;
        display->add_alert(row);
        MainLine line;
        line.kind_colour = kind.kind_colour;
        // The narrowing to one byte holds because the seven codes in the table are ASCII letters.
        // The case of a letter outside ASCII is in MainLineColumns.
        line.code = std::string(1, static_cast<char>(kind.code));
        line.tier_colour = tier.colour;
        line.tier = tier.letter;
        std::string body = line.line();
        if (mode == DisplayMode::Standard) body += company_line(kCompanyOfSample);
        // One row gives a height of 1 + 4 = 5 in compact mode and 2 + 4 = 6 in standard mode. The
        // word "standard" is one letter longer than "compact", which takes one column from the
        // right run of the footer.
        EXPECT_EQ(out_.drain(), box_top(mode == DisplayMode::Standard ? 6 : 5) + body +
                                    footer(1, mode == DisplayMode::Standard ? "standard" : "compact",
                                           32, mode == DisplayMode::Standard ? 32 : 33));
      }
    }
  }
}

// A case pairs a change of the row with the same change of the expected line, and cells it does
// not name must stay as they are. The rounding cases rest on the binary values: -0.125 is an exact
// tie and goes to the even -0.12, while the double nearest to 0.005 lies a little above it and
// shows as $0.01. The ratio is written in full up to 999.94 and becomes ">999x" from 999.95, which
// would otherwise round to 1000.0 and need a sixth character.
TEST_F(DisplayTest, MainLineColumns) {
  const struct {
    const char* name;
    void (*change)(AlertRow&);
    void (*expect)(MainLine&);
  } cases[] = {
      {"absent optionals",
       [](AlertRow& r) {
         r.country.reset();
         r.float_display.reset();
         r.reverse_split_date.reset();
         r.bar_timestamp.reset();
       },
       [](MainLine& l) {
         // A missing value is replaced by text of the column's full width: three dashes, "--" at
         // the right of 11, five blanks, eight dashes. The columns to the right of it therefore
         // stay where they are.
         l.country = "---";
         l.float_text = "         --";
         l.rs = "     ";
         l.bar_time = "--------";
       }},
      {"negative move and zero sign",
       [](AlertRow& r) { r.move_percent = -0.125; r.price = 0.005; },
       [](MainLine& l) { l.move = "  -0.12%"; l.price = "   $0.01"; }},
      {"volume ratio just below the cap",
       [](AlertRow& r) { r.volume_ratio = 999.94; },
       [](MainLine& l) { l.volume = "  1.2M(999.9x)"; }},
      {"volume ratio at the cap",
       [](AlertRow& r) { r.volume_ratio = 999.95; },
       [](MainLine& l) { l.volume = "  1.2M( >999x)"; }},
      {"wide values push the border",
       [](AlertRow& r) {
         // The symbol is two characters too long for its column, the price two for its own, and
         // the volume fills its seven exactly. They are drawn whole and the line grows to the
         // right. The display prefers a displaced border to a number with digits missing.
         r.symbol = "ABCDEFGH";
         r.price = 123456.789;
         r.volume_display = "1234567";
         r.volume_ratio = 12345.0;
       },
       [](MainLine& l) {
         l.symbol = "ABCDEFGH";
         l.price = "$123456.79";
         l.volume = "1234567( >999x)";
       }},
      {"huge price is written whole",
       [](AlertRow& r) { r.price = 1e100; },
       [](MainLine& l) {
         // Printed with two decimals, 1e100 has 101 digits before the point, so with the dollar
         // sign it takes 105 characters and fits the buffer of 256. The expected digits are left
         // to snprintf because the double is not exactly a power of ten.
         char text[256];
         std::snprintf(text, sizeof text, "$%.2f", 1e100);
         l.price = text;
       }},
      {"non-ASCII symbol and country pad by characters",
       [](AlertRow& r) { r.symbol = "ÄÖÜ"; r.country = "Ü"; },
       [](MainLine& l) { l.symbol = "ÄÖÜ   "; l.country = "  Ü"; }},
      {"a symbol of wide characters wider than its column is cut by columns",
       [](AlertRow& r) { r.symbol = "株式会社"; },
       [](MainLine& l) { l.symbol = "株式会"; }},
      {"a symbol of emoji wider than its column is cut by columns",
       [](AlertRow& r) { r.symbol = "🚀🚀🚀🚀"; },
       [](MainLine& l) { l.symbol = "🚀🚀🚀"; }},
      {"a wide character that does not fit leaves a space",
       [](AlertRow& r) { r.symbol = "A株式会"; },
       [](MainLine& l) { l.symbol = "A株式 "; }},
      {"times in their own offsets",
       [](AlertRow& r) {
         r.timestamp.offset = 5h + 30min;  // 14:30:05Z is 20:00:05 at +05:30
         // The bar time uses an offset of its own, here zero, so it shows 14:30:00 beside an alert
         // time shown at +05:30. Neither may borrow the other's offset.
         r.bar_timestamp->offset = 0s;
       },
       [](MainLine& l) { l.time = "20:00:05"; l.bar_time = "14:30:00"; }},
      {"time before 1970",
       [](AlertRow& r) { r.timestamp = LocalTime{.utc = Instant{} - 1s, .offset = 0s}; },
       [](MainLine& l) { l.time = "23:59:59"; }},
      {"reverse split date in UTC",
       [](AlertRow& r) {
         // An hour before the end of the year in UTC the date is still 12/31. With the sample's
         // date, which falls just after midnight UTC, this covers both edges of a day.
         r.reverse_split_date = Instant{std::chrono::sys_days{std::chrono::year{2024} / 12 / 31}} + 23h;
       },
       [](MainLine& l) { l.rs = "12/31"; }},
      {"non-ASCII code letter",
       [](AlertRow& r) { r.alert_type_code = U'μ'; },
       [](MainLine& l) { l.code = "μ"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto display = make(config(DisplayMode::Compact, 1, 1000, false));
    AlertRow row = sample_row();
    c.change(row);
    display->add_alert(row);
    MainLine line;
    c.expect(line);
    const std::string out = out_.drain();
    EXPECT_EQ(out, box_top(5) + line.line() + footer(1, "compact", 32, 33));
    if (detail::column_width(line.symbol) <= 6) {
      EXPECT_EQ(visible_width(split_lines(out)[4]), 102u);
    }
  }
}

// Keywords are joined with commas into a column of 12. The decision to cut looks at bytes, and the
// cut itself keeps up to nine columns and adds "...". So "earnings,FDA" with 12 bytes stays whole,
// and "earnings,FDAs" with 13 becomes "earnings,...". The two parts of the rule part ways for
// accented text, as the last two cases show.
TEST_F(DisplayTest, NewsColumn) {
  const struct {
    std::vector<std::string> keywords;
    bool has_news;
    std::string column;
  } cases[] = {
      {.keywords = {"FDA", "merger"}, .has_news = true, .column = "FDA,merger  "},
      {.keywords = {"FDA", "merger"}, .has_news = false, .column = "            "},
      {.keywords = {}, .has_news = true, .column = "            "},
      {.keywords = {"earnings", "FDA"}, .has_news = true, .column = "earnings,FDA"},  // 12 bytes
      {.keywords = {"earnings", "FDAs"}, .has_news = true, .column = "earnings,..."},  // 13 bytes
      {.keywords = {"acquisition"}, .has_news = true, .column = "acquisition "},
      {.keywords = {"acquisitions"}, .has_news = true, .column = "acquisitions"},
      {.keywords = {"acquisitions!"}, .has_news = true, .column = "acquisiti..."},
      // 12 characters but 14 bytes: cut by the byte rule, then counted in characters
      {.keywords = {"übernahme", "ök"}, .has_news = true, .column = "übernahme..."},
      // 7 characters, 14 bytes: the cut keeps everything and pads to 12 characters
      {.keywords = {"ééééééé"}, .has_news = true, .column = "ééééééé...  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    auto display = make(config(DisplayMode::Compact, 1, 1000, false));
    AlertRow row = sample_row();
    // The flag decides whether the column is used at all: keywords without it leave the column
    // blank, and so does the flag without keywords.
    row.has_breaking_news = c.has_news;
    row.breaking_news_keywords = c.keywords;
    display->add_alert(row);
    MainLine line;
    line.news = c.column;
    EXPECT_EQ(out_.drain(), box_top(5) + line.line() + footer(1, "compact", 32, 33));
  }
}

// Three limits apply one after the other, and a cut keeps the limit less three characters and adds
// "...". A name may take 30, sector and industry joined by a slash 35, and the whole text 85. The
// limit of 35 concerns the joined pair only; a sector alone is left as it is. In the last case 86
// characters are cut to 82, which happens to end on a space, and the dots follow it.
TEST_F(DisplayTest, CompanyLine) {
  const std::string name30 = "Thirty Character Company Name!";  // 30 characters
  // The cases around the limit of 30 are built from this name, so its length is checked first. An
  // edit to the text would otherwise move them off the limit without a sign.
  ASSERT_EQ(name30.size(), 30u);
  const struct {
    const char* name;
    std::optional<std::string> company, sector, industry, source;
    std::string text;
  } cases[] = {
      {.name = "all absent", .text = "-- | -- | --"},
      {.name = "name of 30 kept",
       .company = name30,
       .source = "fmp",
       .text = name30 + " | -- | fmp"},
      {.name = "name of 31 cut",
       .company = name30 + "X",
       .source = "fmp",
       .text = "Thirty Character Company Na... | -- | fmp"},
      {.name = "non-ASCII name of 30 kept",
       .company = "Société Générale Ré-Assurances",
       .text = "Société Générale Ré-Assurances | -- | --"},
      {.name = "non-ASCII name of 31 cut",
       .company = "Société Générale Ré-Assurancesé",
       .text = "Société Générale Ré-Assuran... | -- | --"},
      {.name = "sector and industry of 35 kept",
       .sector = "Healthcare",
       .industry = "Biotechnology & Pharmacy", // 10 + 1 + 24 = 35
       .text = "-- | Healthcare/Biotechnology & Pharmacy | --"},
      {.name = "sector and industry of 36 cut",
       .sector = "Healthcare",
       .industry = "Biotechnology & Pharmacyy",
       .text = "-- | Healthcare/Biotechnology & Pharm... | --"},
      {.name = "only a long sector is never cut",
       .sector = "A sector name that is much longer than thirty-five characters",
       .text = "-- | A sector name that is much longer than thirty-five characters | --"},
      {.name = "only industry",
       .industry = "Semiconductors",
       .text = "-- | Semiconductors | --"},
      {.name = "whole text of 85 kept",
       .company = "Twenty-eight character name.",
       .sector = "A sector name that is exactly fifty chars long....",
       .source = "x",
       // 28 + 3 + 50 + 3 + 1 = 85: kept
       .text = "Twenty-eight character name. | A sector name that is exactly fifty chars long.... | x"},
      {.name = "whole text of 86 cut",
       .company = "Twenty-eight character name.",
       .sector = "A sector name that is exactly fifty chars long....",
       .source = "xy",
       .text = "Twenty-eight character name. | A sector name that is exactly fifty chars long.... ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto display = make(config(DisplayMode::Standard, 1, 1000, false));
    AlertRow row = sample_row();
    row.company_name = c.company;
    row.sector = c.sector;
    row.industry = c.industry;
    row.data_source = c.source;
    display->add_alert(row);
    std::string padded = c.text;
    std::size_t chars = 0;
    // Counts characters rather than bytes, as padding by bytes would leave the accented names
    // short of the border.
    for (const char ch : c.text) chars += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    if (chars < 85) padded.append(85 - chars, ' ');
    const std::string frame = out_.drain();
    EXPECT_EQ(frame, box_top(6) + MainLine{}.line() + company_line(padded) +
                         footer(1, "standard", 32, 32));
    if (chars <= 85) {
      EXPECT_EQ(visible_width(split_lines(frame)[4]), 102u);
    }
  }
}

// When a row has breaking news, the headline takes the place of the company line and the height
// stays the same. The sentiment picks the colour: green from 0.7 up, red from -0.7 down, yellow
// between them or when absent. A value that is not a number fails both comparisons and ends up
// yellow too.
TEST_F(DisplayTest, NewsLine) {
  const std::string h82(82, 'h');
  const struct {
    const char* name;
    std::optional<std::string> headline;
    // The limits have to be compared as floats. 0.7f is slightly less than the double 0.7, so a
    // comparison against the double would turn the case at exactly 0.7 yellow. The nextafter cases
    // take the nearest float on the inner side of each limit.
    std::optional<float> sentiment;
    std::string colour;
    std::string shown;
  } cases[] = {
      {.name = "no headline, no sentiment",
       .colour = YELLOW,
       .shown = fmt::format("{:<82}", "Breaking news available")},
      {.name = "positive at 0.7", .headline = "Up", .sentiment = 0.7f, .colour = GREEN,
       .shown = fmt::format("{:<82}", "Up")},
      {.name = "just below 0.7", .headline = "Up", .sentiment = std::nextafter(0.7f, 0.0f),
       .colour = YELLOW, .shown = fmt::format("{:<82}", "Up")},
      {.name = "negative at -0.7", .headline = "Down", .sentiment = -0.7f, .colour = RED,
       .shown = fmt::format("{:<82}", "Down")},
      {.name = "just above -0.7", .headline = "Down", .sentiment = std::nextafter(-0.7f, 0.0f),
       .colour = YELLOW, .shown = fmt::format("{:<82}", "Down")},
      {.name = "not a number", .headline = "Odd", .sentiment = std::nanf(""), .colour = YELLOW,
       .shown = fmt::format("{:<82}", "Odd")},
      {.name = "headline of 82 kept", .headline = h82, .colour = YELLOW, .shown = h82},
      {.name = "headline of 83 cut", .headline = h82 + "!", .colour = YELLOW,
       .shown = std::string(79, 'h') + "..."},
      {.name = "non-ASCII headline pads by characters", .headline = "Ölpreis fällt",
       .colour = YELLOW, .shown = "Ölpreis fällt" + std::string(82 - 13, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto display = make(config(DisplayMode::Standard, 1, 1000, false));
    AlertRow row = sample_row();
    // Only the flag is set and no keywords are given, so the news column of the main line stays
    // blank and MainLine{} can be used unchanged.
    row.has_breaking_news = true;
    row.news_headline = c.headline;
    row.news_sentiment = c.sentiment;
    display->add_alert(row);
    const std::string frame = out_.drain();
    EXPECT_EQ(frame, box_top(6) + MainLine{}.line() + news_line(c.colour, c.shown) +
                         footer(1, "standard", 32, 32));
    EXPECT_EQ(visible_width(split_lines(frame)[4]), 102u);
  }
}

// Calls the footer's own function, so that widths can be tried which no real status has. The left
// run is half of what the status leaves of 100, rounded down, and the right run takes the rest: 37
// columns leave 63, split into 31 and 32. From 100 on nothing is left and both runs are empty. The
// function adds no line feed itself, so the expected text has none.
TEST(DisplayFooter, CentresTheStatus) {
  const struct {
    std::string status;
    std::size_t left;
    std::size_t right;
  } cases[] = {
      {.status = std::string(36, 's'), .left = 32, .right = 32},
      {.status = std::string(37, 's'), .left = 31, .right = 32},  // odd: one more on the right
      {.status = std::string(99, 's'), .left = 0, .right = 1},
      {.status = std::string(100, 's'), .left = 0, .right = 0},
      {.status = std::string(101, 's'), .left = 0, .right = 0},  // too long: no runs at all
      {.status = "ééé", .left = 48, .right = 49},               // counted in characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::string out;
    detail::append_footer(out, c.status);
    EXPECT_EQ(out, fmt::format("\r\x1b[K{}└{}{}{}{}{}┘{}", CYAN, repeat("─", c.left), DIM,
                               c.status, CYAN, repeat("─", c.right), RESET));
  }
}

TEST_F(DisplayTest, FooterCountsStoredRowsNotShownRows) {
  auto display = make(config(DisplayMode::Compact, 3, 1000, false));
  std::string last;
  // The output is drained after each row, so that last ends up holding the frame of the tenth row
  // alone.
  for (int i = 0; i < 10; ++i) {
    AlertRow row = sample_row();
    row.symbol = fmt::format("S{}", i);
    display->add_alert(row);
    last = out_.drain();
  }
  // Ten rows: the status grows to 36 characters (32 left, 32 right); only the newest three drawn.
  std::string body;
  // Counts down because the newest row is drawn first.
  for (int i = 9; i >= 7; --i) {
    MainLine line;
    line.symbol = fmt::format("S{}    ", i);
    body += line.line();
  }
  EXPECT_EQ(last, box_top(7) + body + footer(10, "compact", 32, 32));
}

// Shows the order of the decisions. The minimum tier comes first, and a row below it leaves no
// trace: no bell, no frame, nothing stored. A row that passes rings if it is of tier A and audio
// is on, even when max_alerts is 0 and it cannot be stored. The frame follows, so the bell byte
// comes before the cursor movement.
TEST_F(DisplayTest, StorageLimitAndBell) {
  const struct {
    const char* name;
    std::size_t lines;
    std::size_t max_alerts;
    bool audio;
    QualityTier min_tier;
    std::vector<QualityTier> added;
    // In the first case three rows are added to a store of two, so the last frame shows two rows,
    // one filler and a count of 2. The empty string stands for a row that caused no output.
    std::string expected_last;  // output of the last add_alert
    std::size_t stored;
  } cases[] = {
      {.name = "max_alerts below display_lines",
       .lines = 3, .max_alerts = 2, .audio = false, .min_tier = QualityTier::C,
       .added = {QualityTier::B, QualityTier::B, QualityTier::B},
       .expected_last = box_top(7) + MainLine{.tier_colour = YELLOW, .tier = "B"}.line() +
                        MainLine{.tier_colour = YELLOW, .tier = "B"}.line() + filler() +
                        footer(2, "compact", 32, 33),
       .stored = 2},
      {.name = "max_alerts 0 still rings and redraws empty",
       .lines = 3, .max_alerts = 0, .audio = true, .min_tier = QualityTier::C,
       .added = {QualityTier::A},
       .expected_last = "\x07" + box_top(7) + repeat(filler(), 3) + footer(0, "compact", 32, 33),
       .stored = 0},
      {.name = "tier A rings when audio is on",
       .lines = 1, .max_alerts = 10, .audio = true, .min_tier = QualityTier::B,
       .added = {QualityTier::A},
       .expected_last = "\x07" + box_top(5) + MainLine{}.line() + footer(1, "compact", 32, 33),
       .stored = 1},
      {.name = "tier A is silent when audio is off",
       .lines = 1, .max_alerts = 10, .audio = false, .min_tier = QualityTier::B,
       .added = {QualityTier::A},
       .expected_last = box_top(5) + MainLine{}.line() + footer(1, "compact", 32, 33),
       .stored = 1},
      {.name = "tier B passes minimum B without a bell",
       .lines = 1, .max_alerts = 10, .audio = true, .min_tier = QualityTier::B,
       .added = {QualityTier::B},
       .expected_last = box_top(5) + MainLine{.tier_colour = YELLOW, .tier = "B"}.line() +
                        footer(1, "compact", 32, 33),
       .stored = 1},
      {.name = "tier C under minimum B: no bell, no redraw",
       .lines = 1, .max_alerts = 10, .audio = true, .min_tier = QualityTier::B,
       .added = {QualityTier::C},
       .expected_last = "",
       .stored = 0},
      {.name = "tier B under minimum A is dropped",
       .lines = 1, .max_alerts = 10, .audio = true, .min_tier = QualityTier::A,
       .added = {QualityTier::B},
       .expected_last = "",
       .stored = 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto display = make(config(DisplayMode::Compact, c.lines, c.max_alerts, c.audio), c.min_tier);
    std::string last;
    for (const auto tier : c.added) {
      AlertRow row = sample_row();
      row.tier = tier;
      row.tier_display = std::string(to_string(tier));
      display->add_alert(row);
      // Overwritten after each row on purpose: an empty result then means that the last row wrote
      // nothing, and not that earlier output was missed.
      last = out_.drain();
    }
    EXPECT_EQ(last, c.expected_last);
    EXPECT_EQ(display->alerts().size(), c.stored);
  }
}

// The store is larger than the box here, three rows against two shown. alerts() returns the stored
// rows, newest first, so S2 is still listed though it is off the screen, while S1 and S0 have been
// dropped.
TEST_F(DisplayTest, NewestRowsFirstAndOldestDropped) {
  auto display = make(config(DisplayMode::Compact, 2, 3, false));
  for (int i = 0; i < 5; ++i) {
    AlertRow row = sample_row();
    row.symbol = fmt::format("S{}", i);
    display->add_alert(row);
  }
  std::vector<std::string> symbols;
  for (const auto& row : display->alerts()) symbols.push_back(row.symbol);
  EXPECT_EQ(symbols, (std::vector<std::string>{"S4", "S3", "S2"}));
}

// The store holds AAPL, MSFT, AAPL from newest to oldest, so an update has to go on past the first
// match and leave the row between alone. The symbol is compared with its case, as the lower-case
// "aapl" finds nothing; the filter, in contrast, ignores case.
TEST_F(DisplayTest, NewsUpdate) {
  auto display = make(config(DisplayMode::Standard, 3, 1000, false));
  AlertRow first = sample_row();
  first.news_sentiment = -0.9f;
  first.latest_news_ts = "2024-01-01T00:00:00+00:00";
  display->add_alert(first);
  AlertRow other = sample_row();
  other.symbol = "MSFT";
  display->add_alert(other);
  display->add_alert(first);
  out_.drain();

  // No stored row of the symbol: nothing changes and nothing is drawn.
  const std::vector<std::string> keywords{"FDA", "merger"};
  display->update_news_context("aapl", "Ignored", std::nullopt, 0.9f, keywords);
  EXPECT_EQ(out_.drain(), "");
  EXPECT_FALSE(display->alerts()[0].has_breaking_news);

  // Both AAPL rows take the news; the sentiment is absent, so theirs stays (-0.9 is red);
  // the absent publication time clears the rows' time.
  display->update_news_context("AAPL", "FDA approves merger", std::nullopt, std::nullopt, keywords);
  // The main lines change along with the second lines, because the keywords of the update fill the
  // news column there.
  const std::string aapl_main = MainLine{.news = "FDA,merger  "}.line();
  const std::string aapl_news = news_line(RED, fmt::format("{:<82}", "FDA approves merger"));
  MainLine msft;
  msft.symbol = "MSFT  ";
  EXPECT_EQ(out_.drain(), box_top(10) + aapl_main + aapl_news + msft.line() +
                              company_line(kCompanyOfSample) + aapl_main + aapl_news +
                              footer(3, "standard", 32, 32));
  // Indexes 0 and 2 are the two AAPL rows; index 1 is the MSFT row, checked after the loop.
  for (const std::size_t i : {0u, 2u}) {
    const AlertRow& row = display->alerts()[i];
    EXPECT_TRUE(row.has_breaking_news);
    EXPECT_EQ(row.news_headline, "FDA approves merger");
    EXPECT_EQ(row.latest_news_ts, std::nullopt);
    EXPECT_EQ(row.breaking_news_keywords, keywords);
    EXPECT_EQ(row.news_sentiment, -0.9f);
  }
  EXPECT_FALSE(display->alerts()[1].has_breaking_news);

  // A given sentiment and time replace the rows' values.
  display->update_news_context("AAPL", "Again", "2024-05-01T12:00:00+00:00", 0.7f, {});
  // The fields follow different rules when the update lacks them: a missing sentiment keeps the
  // row's value, a missing time clears it, and an empty keyword list empties the row's list.
  EXPECT_EQ(display->alerts()[0].news_sentiment, 0.7f);
  EXPECT_EQ(display->alerts()[0].latest_news_ts, "2024-05-01T12:00:00+00:00");
  EXPECT_TRUE(display->alerts()[0].breaking_news_keywords.empty());
  const std::string frame = out_.drain();
  EXPECT_NE(frame.find(news_line(GREEN, fmt::format("{:<82}", "Again"))), std::string::npos);

  // A row that arrives later for the symbol does not get the news.
  display->add_alert(sample_row());
  // Index 0 is the row just added. News is written into rows that are stored when it arrives and
  // is not remembered for the symbol.
  EXPECT_FALSE(display->alerts()[0].has_breaking_news);
}

// Clearing goes up to the top of the box, erases line by line on the way down and goes up again.
// The cursor is left where the box began, so whatever is printed next takes its place instead of
// appearing below a blank area.
TEST_F(DisplayTest, ClearErasesTheBox) {
  const struct {
    DisplayMode mode;
    std::size_t lines;
    std::size_t height;
  } cases[] = {
      {.mode = DisplayMode::Standard, .lines = 3, .height = 10},
      {.mode = DisplayMode::Compact, .lines = 3, .height = 7},
      {.mode = DisplayMode::Compact, .lines = 0, .height = 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    auto display = make(config(c.mode, c.lines));
    display->clear();
    EXPECT_EQ(out_.drain(), fmt::format("\x1b[{}A\r", c.height) + repeat("\x1b[K\n", c.height) +
                                fmt::format("\x1b[{}A\r", c.height));
  }
}

TEST_F(DisplayTest, FullStandardBox) {
  // Fifty rows in standard mode: every body line used, the footer counts all sixty rows.
  auto display = make(config(DisplayMode::Standard, 50, 1000, false));
  for (int i = 0; i < 60; ++i) display->add_alert(sample_row());
  out_.drain();
  display->render();
  const std::string frame = out_.drain();
  const auto lines = split_lines(frame);
  ASSERT_EQ(lines.size(), 104u);
  // Index 3 is the first body line, after the blank line, the border and the header. A hundred
  // body lines end at index 102 and the footer is at 103. Its count of 60 takes two digits, so the
  // status is 37 columns wide and the runs are 31 and 32.
  EXPECT_EQ(lines[3], MainLine{}.line());
  EXPECT_EQ(lines[102], company_line(kCompanyOfSample));
  EXPECT_EQ(lines[103], footer(60, "standard", 31, 32));
}

// Counts the pieces handed to it, to check that every frame goes out in one write.
class CountingSink final : public OutputSink {
 public:
  // The list belongs to the test, which declares it before the display so that it is still there
  // when the display and its sinks are destroyed.
  explicit CountingSink(std::vector<std::string>* pieces) : pieces_(pieces) {}
  // Stores each call as an element of its own, where a pipe would join them. The borders between
  // writes are what this test looks at.
  void write(std::string_view bytes) override { pieces_->emplace_back(bytes); }

 private:
  std::vector<std::string>* pieces_;
};

// A frame split over several writes could appear on screen half drawn. The bell goes out as a
// write of its own before the frame, which makes two writes for each row of tier A. The test takes
// the mode and the audio setting from the defaults of DisplayConfig, so a change of those would
// show up in the numbers below.
TEST(DisplayWrites, EachFrameIsOneWrite) {
  std::vector<std::string> out;
  std::vector<std::string> err;
  DisplayConfig config;
  config.display_lines = 50;
  TerminalDisplay display{config, QualityTier::C, std::make_unique<CountingSink>(&out),
                          std::make_unique<CountingSink>(&err), footer_time};
  display.print_header();
  EXPECT_EQ(err.size(), 1u);
  EXPECT_EQ(out.size(), 1u);
  for (int i = 0; i < 60; ++i) display.add_alert(sample_row());  // tier A rings: bell, frame
  EXPECT_EQ(out.size(), 1u + 2 * 60);
  EXPECT_EQ(out[1], "\x07");
  EXPECT_EQ(out[2].substr(0, 6), "\x1b[104A");
  display.render();
  display.clear();
  // One write for the header, 120 for sixty rows, one for render() and one for clear(), 123 in
  // all. The one before the last is therefore the frame of render().
  ASSERT_EQ(out.size(), 1u + 2 * 60 + 2);
  EXPECT_EQ(split_lines(out[out.size() - 2]).size(), 104u);
  EXPECT_EQ(err.size(), 1u);
}

TEST(DisplayWrites, WriteErrorsAreIgnored) {
  // A descriptor that is not open: the write fails at once and the display carries on.
  TerminalDisplay display{DisplayConfig{}, QualityTier::C, std::make_unique<FdSink>(-1),
                          std::make_unique<FdSink>(-1), footer_time};
  display.print_header();
  display.add_alert(sample_row());
  display.render();
  display.clear();
  // The row is stored although none of the output could be written, so the display's state does
  // not depend on its sinks.
  EXPECT_EQ(display.alerts().size(), 1u);
}

// own_controls_only is true when every control byte of a frame belongs to the display's own
// sequences: "\r\x1b[K" at a line start, cursor up, SGR colours, the line feed and the bell.
::testing::AssertionResult own_controls_only(std::string_view frame) {
  // Meant for frames of the dark theme. The output of clear() ends in a bare carriage return, and
  // the colours of the light theme contain semicolons; both would be reported here although the
  // display writes them itself.
  for (std::size_t i = 0; i < frame.size(); ++i) {
    const auto b = static_cast<unsigned char>(frame[i]);
    if (b == '\n' || b == '\x07') continue;
    if (b == '\r') {
      if (frame.substr(i, 4) != "\r\x1b[K") return ::testing::AssertionFailure() << "carriage return at " << i;
      continue;
    }
    if (b == 0x1b) {
      std::size_t j = i + 1;
      if (j >= frame.size() || frame[j] != '[') return ::testing::AssertionFailure() << "escape at " << i;
      ++j;
      while (j < frame.size() && std::isdigit(static_cast<unsigned char>(frame[j]))) ++j;
      // Between the bracket and the letter just digits are accepted, and as letters only cursor
      // up, erase line and colour. An "erase screen" from a row's text, ending in J, is caught,
      // and so is the one the display writes after a resize, which the caller has to strip first.
      if (j >= frame.size() || (frame[j] != 'A' && frame[j] != 'K' && frame[j] != 'm')) {
        return ::testing::AssertionFailure() << "sequence " << ::testing::PrintToString(frame.substr(i, j - i + 1));
      }
      i = j;
      continue;
    }
    if (b < 0x20 || b == 0x7F) return ::testing::AssertionFailure() << "control byte " << int{b} << " at " << i;
    // The characters U+0080 to U+009F are encoded as C2 followed by 80 to 9F, and some terminals
    // act on them as they do on an escape. From C2 A0 on the characters are printable and pass.
    if (b == 0xC2 && i + 1 < frame.size() && static_cast<unsigned char>(frame[i + 1]) <= 0x9F) {
      return ::testing::AssertionFailure() << "C1 control at " << i;
    }
  }
  return ::testing::AssertionSuccess();
}

// slot is the text of an optional or the first text of a list, made present when absent.
std::string& slot(std::optional<std::string>& text) { return text ? *text : text.emplace(); }
// The reference points into the row, so a test can write a field through it and later read the
// same field of the stored row. The row from alerts() is copied for this, because the accessors
// need one they may change.
std::string& slot(std::vector<std::string>& texts) { return texts.empty() ? texts.emplace_back() : texts.front(); }

TEST_F(DisplayTest, EveryTextOfARowIsMadeSafeOnTheWayIn) {
  const std::string hostile = "X\x1b]2;PWNED\x07\r\t\x1b[2J\xC2\x9B\xE2\x80\xAEY";
  // Each unwanted character becomes one U+FFFD, whatever its length in bytes: the two bytes C2 9B
  // give one and the three bytes E2 80 AE give one. The printable rest of a sequence, such as
  // "[2J", stays as plain text, since without the escape before it a terminal does not act on it.
  const std::string safe = "X\uFFFD]2;PWNED\uFFFD\uFFFD\uFFFD\uFFFD[2J\uFFFD\uFFFDY";
  using Text = std::string& (*)(AlertRow&);
  const struct {
    const char* name;
    Text field;
  } cases[] = {
      {"symbol", [](AlertRow& r) -> std::string& { return r.symbol; }},
      {"alert_type_display", [](AlertRow& r) -> std::string& { return r.alert_type_display; }},
      {"volume_display", [](AlertRow& r) -> std::string& { return r.volume_display; }},
      {"tier_display", [](AlertRow& r) -> std::string& { return r.tier_display; }},
      {"details", [](AlertRow& r) -> std::string& { return r.details; }},
      {"country", [](AlertRow& r) -> std::string& { return slot(r.country); }},
      {"float_display", [](AlertRow& r) -> std::string& { return slot(r.float_display); }},
      {"market_cap_display", [](AlertRow& r) -> std::string& { return slot(r.market_cap_display); }},
      {"company_name", [](AlertRow& r) -> std::string& { return slot(r.company_name); }},
      {"sector", [](AlertRow& r) -> std::string& { return slot(r.sector); }},
      {"industry", [](AlertRow& r) -> std::string& { return slot(r.industry); }},
      {"data_source", [](AlertRow& r) -> std::string& { return slot(r.data_source); }},
      {"reasoning", [](AlertRow& r) -> std::string& { return slot(r.reasoning); }},
      {"reversal_signals", [](AlertRow& r) -> std::string& { return slot(r.reversal_signals); }},
      {"breaking_news_keywords",
       [](AlertRow& r) -> std::string& { return slot(r.breaking_news_keywords); }},
      {"latest_news_ts", [](AlertRow& r) -> std::string& { return slot(r.latest_news_ts); }},
      {"news_headline", [](AlertRow& r) -> std::string& { return slot(r.news_headline); }},
      {"subscription_type", [](AlertRow& r) -> std::string& { return slot(r.subscription_type); }},
  };
  // The fields are tried in both modes, with and without news, because these decide which texts
  // are drawn. Some fields are never drawn at all, so the stored text is compared as well as the
  // frame inspected.
  for (const auto mode : {DisplayMode::Compact, DisplayMode::Standard}) {
    for (const bool news : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} mode {} news {}", c.name, static_cast<int>(mode), news));
        auto display = make(config(mode, 1, 1000, false));
        AlertRow row = sample_row();
        row.has_breaking_news = news;
        c.field(row) = hostile;
        display->add_alert(row);
        ASSERT_EQ(display->alerts().size(), 1u);
        AlertRow stored = display->alerts()[0];
        EXPECT_EQ(c.field(stored), safe);
        EXPECT_TRUE(own_controls_only(out_.drain()));
      }
    }
  }
  // The code letter is one character: a control character becomes U+FFFD as well.
  for (const char32_t code : {U'\x1b', U'\r', U'\x9b', U'\u202E'}) {
    auto display = make(config(DisplayMode::Compact, 1, 1000, false));
    AlertRow row = sample_row();
    row.alert_type_code = code;
    display->add_alert(row);
    // The code is a single character and not a string, so it goes a different way from the texts
    // above. The replacement takes one column as a letter does, and the line keeps its width.
    EXPECT_EQ(display->alerts()[0].alert_type_code, U'\uFFFD');
    MainLine line;
    line.code = "\uFFFD";
    EXPECT_EQ(out_.drain(), box_top(5) + line.line() + footer(1, "compact", 32, 33));
  }
}

TEST_F(DisplayTest, NewsTextsAreMadeSafeOnTheWayIn) {
  auto display = make(config(DisplayMode::Standard, 2, 1000, false));
  AlertRow row = sample_row();
  row.symbol = "EV\x1b[2JIL";  // stored as "EV\uFFFD[2JIL"
  display->add_alert(row);
  out_.drain();
  const std::vector<std::string> keywords{"a\tb", "\x1b[?1049h"};
  // The symbol is passed in its raw form while the stored one already has its replacements. The
  // update finds the row only if the incoming symbol gets the same treatment before the two are
  // compared.
  display->update_news_context("EV\x1b[2JIL", "Head\rline\x1b]0;title\x07", "2024\x1b", 0.9f, keywords);
  const AlertRow& stored = display->alerts()[0];
  EXPECT_EQ(stored.symbol, "EV\uFFFD[2JIL");
  EXPECT_EQ(stored.news_headline, "Head\uFFFDline\uFFFD]0;title\uFFFD");
  EXPECT_EQ(stored.latest_news_ts, "2024\uFFFD");
  EXPECT_EQ(stored.breaking_news_keywords, (std::vector<std::string>{"a\uFFFDb", "\uFFFD[?1049h"}));
  const std::string frame = out_.drain();
  EXPECT_TRUE(own_controls_only(frame));
  // 19 characters, padded to 82.
  EXPECT_NE(frame.find(news_line(GREEN, "Head\uFFFDline\uFFFD]0;title\uFFFD" + std::string(63, ' '))),
            std::string::npos)
      << frame;
}

// Fixes the widths on which the padding and cutting rest. A prefix may come out narrower than
// asked: five columns of wide characters give two characters and leave the fifth column empty, as
// a character is never halved. A combining accent takes no column and goes with its letter even
// when the limit is already reached.
TEST(TextWidth, ColumnsAsATerminalDrawsThem) {
  const struct {
    std::string text;
    std::size_t columns;
  } widths[] = {
      {.text = "", .columns = 0},
      {.text = "AAPL", .columns = 4},
      {.text = "Société", .columns = 7},             // precomposed accents
      {.text = "Cafe\u0301", .columns = 4},           // a combining accent takes no column
      {.text = "株式会社", .columns = 8},             // wide characters
      {.text = "📈 up", .columns = 5},               // an emoji is wide
      {.text = "\uFFFD─│", .columns = 3},
  };
  for (const auto& c : widths) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detail::column_width(c.text), c.columns);
  }
  const struct {
    std::string text;
    std::size_t columns;
    std::string prefix;
  } prefixes[] = {
      {.text = "abcdef", .columns = 3, .prefix = "abc"},
      {.text = "abc", .columns = 5, .prefix = "abc"},
      {.text = "株式会社", .columns = 5, .prefix = "株式"},  // the third would need columns 5 and 6
      {.text = "株式会社", .columns = 6, .prefix = "株式会"},
      {.text = "Cafe\u0301s", .columns = 4, .prefix = "Cafe\u0301"},  // the accent stays with its letter
      {.text = "a📈b", .columns = 2, .prefix = "a"},
      {.text = "abc", .columns = 0, .prefix = ""},
  };
  for (const auto& c : prefixes) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detail::first_columns(c.text, c.columns), c.prefix);
  }
}

// The function returns a number of bytes, counted so that the visible text before it fits.
// Sequences and control characters take no columns. In the first case three columns hold the
// border and "ab", and the colour reset after them is still taken, as it costs nothing; the cut
// comes before "c". A line that fits is kept to its line feed.
TEST(TextWidth, LinePrefixKeepsEscapeSequencesWhole) {
  const struct {
    std::string line;
    std::size_t columns;
    std::string kept;
  } cases[] = {
      {.line = "\r\x1b[K\x1b[36m│ab\x1b[0mcd\n", .columns = 3, .kept = "\r\x1b[K\x1b[36m│ab\x1b[0m"},
      {.line = "\r\x1b[K\x1b[36m│ab\x1b[0mcd\n", .columns = 5, .kept = "\r\x1b[K\x1b[36m│ab\x1b[0mcd\n"},
      {.line = "\r\x1b[Kab株c\n", .columns = 3, .kept = "\r\x1b[Kab"},
      {.line = "\r\x1b[Kab株c\n", .columns = 4, .kept = "\r\x1b[Kab株"},
      {.line = "\x1b[104A\r\x1b[K\n", .columns = 1, .kept = "\x1b[104A\r\x1b[K\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    EXPECT_EQ(c.line.substr(0, detail::fitting_prefix(c.line, c.columns)), c.kept);
  }
}

// columns_of is the number of terminal columns a box line takes.
std::size_t columns_of(std::string_view line) {
  // The counterpart of visible_width for text with wide or combining characters. It removes
  // sequences, carriage returns and line feeds and hands the rest to the display's own column
  // count, which the test of the text widths pins down separately.
  std::string text;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b') {
      while (i < line.size() && !std::isalpha(static_cast<unsigned char>(line[i]))) ++i;
      continue;
    }
    if (line[i] != '\r' && line[i] != '\n') text.push_back(line[i]);
  }
  return detail::column_width(text);
}

// The expected padding is the field less the columns of the text. Sixteen wide characters need 32
// columns, over the limit of 30, so 27 are kept before the dots; the 27th cannot hold half a
// character, which leaves 13 characters, 26 columns and 29 with the dots. The other parts add 44,
// which makes the 73 subtracted from 85.
TEST_F(DisplayTest, WideAndCombiningTextKeepsTheBorderInPlace) {
  const struct {
    const char* name;
    void (*change)(AlertRow&);
    std::string expected_second;  // the second line's text, padded
  } cases[] = {
      {.name = "wide company name",
       .change = [](AlertRow& r) { r.company_name = "株式会社トヨタ"; },
       .expected_second = DIM + std::string(14, ' ') + "株式会社トヨタ | Technology/Consumer Electronics | polygon" +
                          std::string(85 - 58, ' ') + RESET},
      {.name = "wide company name cut at 30 columns",
       .change = [](AlertRow& r) { r.company_name = std::string(repeat("中", 16)); },
       .expected_second = DIM + std::string(14, ' ') + repeat("中", 13) +
                          "... | Technology/Consumer Electronics | polygon" + std::string(85 - 73, ' ') + RESET},
      {.name = "combining accents",
       .change = [](AlertRow& r) { r.company_name = "Cafe\u0301 Ame\u0301lie"; },
       .expected_second = DIM + std::string(14, ' ') +
                          "Cafe\u0301 Ame\u0301lie | Technology/Consumer Electronics | polygon" +
                          std::string(85 - 55, ' ') + RESET},
      {.name = "emoji headline",
       .change =
           [](AlertRow& r) {
             // With the flag set, the emoji line is a news line with a field of 82 columns, of
             // which the headline uses 23: the rocket counts as two.
             r.has_breaking_news = true;
             r.news_headline = "Shares 🚀 after results";
           },
       .expected_second = std::string(14, ' ') + YELLOW + ">> Shares 🚀 after results" + std::string(82 - 23, ' ') +
                          RESET},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto display = make(config(DisplayMode::Standard, 1, 1000, false));
    AlertRow row = sample_row();
    c.change(row);
    display->add_alert(row);
    const auto lines = split_lines(out_.drain());
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[4], second_line(c.expected_second));
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(columns_of(lines[i]), 102u) << i;
  }
  // A wide symbol pads to six columns, a wide keyword is cut by columns.
  auto display = make(config(DisplayMode::Compact, 1, 1000, false));
  // The two wide characters of the symbol take four of its six columns, so two blanks follow.
  // Padding by characters would add four and push the rest of the line right.
  AlertRow row = sample_row();
  row.symbol = "株式";
  row.has_breaking_news = true;
  row.breaking_news_keywords = {"合併", "買収提案"};  // 15 bytes: nine columns and "..."
  display->add_alert(row);
  MainLine line;
  line.symbol = "株式  ";
  line.news = "合併,買収...";  // 2 + 2 + 1 + 4 = 9 columns, then "..." fills 12
  EXPECT_EQ(out_.drain(), box_top(5) + line.line() + footer(1, "compact", 32, 33));
}

TEST_F(DisplayTest, ALargeEnoughTerminalChangesNoByte) {
  for (const auto mode : {DisplayMode::Compact, DisplayMode::Standard}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Pipe plain_out;
    Pipe plain_err;
    TerminalDisplay plain{config(mode, 20, 1000, false), QualityTier::C, plain_out.sink(), plain_err.sink(),
                          footer_time};
    auto sized = make(config(mode, 20, 1000, false));
    // The smallest terminal that changes nothing for either mode. The standard box of 20 rows has
    // 44 lines, and one more is needed for the line below the footer where the cursor rests. As
    // the size is set before anything is drawn, it must not cause the erasing of the screen that a
    // later change does.
    sized->set_terminal_size(TerminalSize{.columns = 102, .rows = 45});
    // Both displays go through the same calls, one without ever being told a size, and the bytes
    // of the whole session are compared, including the header and the final clearing.
    for (auto* d : {&plain, sized.get()}) {
      d->print_header();
      for (int i = 0; i < 25; ++i) d->add_alert(sample_row());
      d->update_news_context("AAPL", "Headline", std::nullopt, 0.9f, {});
      d->render();
      d->clear();
    }
    EXPECT_EQ(out_.drain(), plain_out.drain());
    EXPECT_EQ(err_.drain(), plain_err.drain());
  }
}

TEST_F(DisplayTest, LinesAreCutToTheTerminalWidth) {
  auto display = make(config(DisplayMode::Standard, 3, 1000, false));
  AlertRow wide = sample_row();
  // Added last, the row with the very long symbol is drawn first and goes far beyond the box. It
  // makes sure that a line is cut at the terminal's edge even where its cells have pushed the
  // border away.
  wide.symbol = std::string(300, 'S');
  display->add_alert(sample_row());
  display->add_alert(wide);
  out_.drain();
  // Draws and drains in one expression, with the comma operator fixing the order. The uncut frame
  // is the reference from which the expected cuts are derived.
  const std::string whole = (display->render(), out_.drain());
  for (const std::size_t columns : {101u, 80u, 61u, 20u, 1u}) {
    SCOPED_TRACE(columns);
    display->set_terminal_size(TerminalSize{.columns = columns, .rows = 50});
    display->render();
    display->render();  // the first frame after the change starts from the top of the screen
    // Removes the erasing of the screen at the start of the first frame, which the check for the
    // display's own controls would not accept. The second frame is then found by its cursor
    // movement of ten lines.
    const std::string frame = out_.drain().substr(std::string_view{"\x1b[H\x1b[2J"}.size());
    const auto cut_lines = split_lines(frame.substr(frame.find("\x1b[10A")));
    const auto whole_lines = split_lines(whole);
    ASSERT_EQ(cut_lines.size(), whole_lines.size());
    EXPECT_TRUE(own_controls_only(frame));
    for (std::size_t i = 0; i < cut_lines.size(); ++i) {
      SCOPED_TRACE(i);
      const std::string& cut = cut_lines[i];
      const std::string& line = whole_lines[i];
      EXPECT_LE(columns_of(cut), columns);
      // A line that fits must come through unchanged, without an extra colour reset. The blank
      // line above the box is such a line at any width.
      if (columns_of(line) <= columns) {
        EXPECT_EQ(cut, line);
        continue;
      }
      // The longest prefix that fits, the colour reset and the line end.
      ASSERT_TRUE(cut.ends_with(RESET + "\n")) << cut;
      const std::string kept = cut.substr(0, cut.size() - RESET.size() - 1);
      EXPECT_TRUE(line.starts_with(kept));
      // The row texts here hold no wide characters, so the cut can use up the width exactly; with
      // wide ones a column could stay empty. The reset after it keeps the colour in force at the
      // cut from running into the next line.
      EXPECT_EQ(columns_of(kept), columns);
    }
  }
  // Not a terminal: nothing is cut.
  display->set_terminal_size(std::nullopt);
  // The first frame after the change of size is dropped here, so that the comparison is between
  // two frames drawn in place.
  display->render();
  out_.drain();
  display->render();
  EXPECT_EQ(out_.drain(), whole);
}

TEST_F(DisplayTest, ABoxTallerThanTheTerminalShowsTheNewestRowsThatFit) {
  const struct {
    DisplayMode mode;
    std::size_t rows;
    std::size_t shown;
    std::size_t fillers;
  } cases[] = {
      {.mode = DisplayMode::Compact, .rows = 10, .shown = 5, .fillers = 0},   // 9 lines: 5 body
      {.mode = DisplayMode::Standard, .rows = 10, .shown = 2, .fillers = 1},  // 5 body: 2 rows, 1 filler
      {.mode = DisplayMode::Standard, .rows = 5, .shown = 0, .fillers = 0},   // the fixed lines only
      {.mode = DisplayMode::Compact, .rows = 3, .shown = 0, .fillers = 0},    // never fewer than those
      {.mode = DisplayMode::Compact, .rows = 25, .shown = 20, .fillers = 0},  // 24 lines fit in 25
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("mode {} rows {}", static_cast<int>(c.mode), c.rows));
    auto display = make(config(c.mode, 20, 1000, false));
    display->set_terminal_size(TerminalSize{.columns = 200, .rows = c.rows});
    display->print_header();
    err_.drain();
    // One row of the terminal stays free, because the cursor rests on the line below the footer
    // and a box of the full height would scroll by one line at each frame. The four fixed lines
    // are the least that is drawn, so a terminal of three rows still gets a height of 4.
    const std::size_t height = std::max<std::size_t>(4, std::min<std::size_t>(c.rows - 1, display->box_height()));
    EXPECT_EQ(display->frame_height(), height);
    EXPECT_EQ(out_.drain(), std::string(height, '\n'));
    for (int i = 0; i < 30; ++i) {
      AlertRow row = sample_row();
      row.symbol = fmt::format("S{}", i);
      display->add_alert(row);
    }
    const std::string frame = out_.drain();
    // The output holds a frame for each of the thirty rows, and the last cursor movement marks the
    // beginning of the final one.
    const auto lines = split_lines(frame.substr(frame.rfind(fmt::format("\x1b[{}A", height))));
    ASSERT_EQ(lines.size(), height);
    std::string body;
    for (std::size_t i = 0; i < c.shown; ++i) {
      MainLine line;
      line.symbol = fmt::format("S{:<5}", 29 - i);
      body += line.line();
      if (c.mode == DisplayMode::Standard) body += company_line(kCompanyOfSample);
    }
    body += repeat(filler(), c.fillers);
    const bool standard = c.mode == DisplayMode::Standard;
    EXPECT_EQ(fmt::format("{}", fmt::join(lines, "")),
              box_top(height) + body + footer(30, standard ? "standard" : "compact", standard ? 31 : 32, 32));
    display->clear();
    EXPECT_EQ(out_.drain(), fmt::format("\x1b[{}A\r", height) + repeat("\x1b[K\n", height) +
                                fmt::format("\x1b[{}A\r", height));
  }
}

// The cursor movement is relative, and after a resize the terminal may have wrapped or scrolled
// the old box, so counting lines back from the cursor no longer leads to its top. The first frame
// after a change therefore goes to the top left and erases the screen. The frames after it are
// drawn in place again, with the new height: 9 lines in 10 rows, 24 in 40.
TEST_F(DisplayTest, AfterAResizeTheNextFrameStartsFromTheTopOfTheErasedScreen) {
  auto display = make(config(DisplayMode::Compact, 20, 1000, false));
  display->set_terminal_size(TerminalSize{.columns = 120, .rows = 40});
  display->print_header();
  display->render();
  out_.drain();

  // The same size again (a SIGWINCH without a change): nothing special.
  display->set_terminal_size(TerminalSize{.columns = 120, .rows = 40});
  display->render();
  EXPECT_TRUE(out_.drain().starts_with("\x1b[24A\r\x1b[K\n"));

  display->set_terminal_size(TerminalSize{.columns = 80, .rows = 10});
  display->render();
  std::string frame = out_.drain();
  EXPECT_TRUE(frame.starts_with("\x1b[H\x1b[2J\r\x1b[K\n")) << frame.substr(0, 20);
  EXPECT_EQ(split_lines(frame).size(), 9u);
  display->render();
  EXPECT_TRUE(out_.drain().starts_with("\x1b[9A\r\x1b[K\n"));

  // Back to a tall terminal: the box grows again.
  display->set_terminal_size(TerminalSize{.columns = 120, .rows = 40});
  display->render();
  frame = out_.drain();
  EXPECT_TRUE(frame.starts_with("\x1b[H\x1b[2J")) << frame.substr(0, 20);
  EXPECT_EQ(split_lines(frame).size(), 24u);

  // A change of size right before the end: the box is no longer where it was, the screen is erased.
  display->set_terminal_size(TerminalSize{.columns = 100, .rows = 30});
  // clear() cannot find the old box either, so it erases the screen and writes no line-by-line
  // clearing.
  display->clear();
  EXPECT_EQ(out_.drain(), "\x1b[H\x1b[2J");

  // An unknown size (0 columns or rows) is no size: nothing is cut or left out.
  auto unsized = make(config(DisplayMode::Compact, 20, 1000, false));
  unsized->set_terminal_size(TerminalSize{.columns = 0, .rows = 0});
  // Twenty rows and the four fixed lines: the full height, as though no size had been set.
  EXPECT_EQ(unsized->frame_height(), 24u);
}


// A display with the footer's notes: a clock for the seconds they count, and a switch for colour.
class FooterNotesTest : public DisplayTest {
 protected:
  // The second clock reads now_ anew at each call, so a test lets time pass by adding to now_ and
  // drawing again. It is separate from the footer's time, which stays at 12:34:56 however far now_
  // moves.
  std::unique_ptr<TerminalDisplay> make_with_notes(DisplayConfig c, bool colour = true) {
    auto display = std::make_unique<TerminalDisplay>(c, QualityTier::C, out_.sink(), err_.sink(), footer_time,
                                                     [this] { return now_; });
    display->set_note_colour(colour);
    return display;
  }
  // footer_with is the footer line whose status is led by notes, each a style and a text; a
  // note is drawn in its own style, the footer's dim reset before it and taken up after it.
  static std::string footer_with(const std::vector<std::pair<std::string, std::string>>& notes, std::size_t alerts,
                                 std::string_view mode, bool colour = true) {
    // The width is added up beside the text because the coloured status holds sequences that take
    // bytes but no columns. For CONNECTING it is 1 for the leading space, 10 + 3 for the note and
    // its separator and 34 for the tail, 48 in all, which leaves runs of 26 on both sides.
    std::string status = " ";
    std::size_t width = 1;
    for (const auto& [style, text] : notes) {
      // Without colour the note is written as bare text and its style is ignored, so the cases can
      // name the same style either way.
      status += colour ? RESET + style + text + RESET + DIM : text;
      status += " - ";
      width += detail::column_width(text) + 3;
    }
    const std::string tail = fmt::format("12:34:56 - {} alerts ({}) - q ", alerts, mode);
    status += tail;
    width += tail.size();
    const std::size_t left = (100 - width) / 2;
    return fmt::format("\r\x1b[K{}└{}{}{}{}{}┘{}\n", CYAN, repeat("─", left), DIM, status, CYAN,
                       repeat("─", 100 - width - left), RESET);
  }
  static std::string last_line(const std::string& frame) { return split_lines(frame).back(); }

  // The starting value does not matter, as the notes show differences. The tests add to it and,
  // between cases, mostly leave it where it is.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

// The states follow from the calls alone. Before any call the display counts as connecting. A loss
// shows the whole seconds since the first failure, so 12.9 seconds read 12s. A connection shows
// nothing until no data has come for 60 seconds, and 59 are still silent.
TEST_F(FooterNotesTest, ConnectionStateLeadsTheFooter) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  DisplayConfig on = config(DisplayMode::Compact, 1, 1000, false);
  on.show_connection = true;
  const struct {
    const char* name;
    bool show;
    bool colour;
    // Gets the clock by reference, so a case can place its calls at different times before the one
    // frame that is compared.
    std::function<void(TerminalDisplay&, std::chrono::steady_clock::time_point&)> events;
    std::string expected;
  } cases[] = {
      {"connecting", true, true, [](auto&, auto&) {}, footer_with(Pairs{{YELLOW, "CONNECTING"}}, 0, "compact")},
      {"disconnected for 12 seconds", true, true,
       [](TerminalDisplay& d, auto& now) {
         d.connection_up();
         d.connection_lost();
         now += 12s + 900ms;
       },
       footer_with(Pairs{{RED, "DISCONNECTED 12s"}}, 0, "compact")},
      {"connected and silent for 59 seconds: the plain footer", true, true,
       [](TerminalDisplay& d, auto& now) {
         d.connection_up();
         now += 59s;
       },
       footer(0, "compact", 32, 33)},
      {"connected and silent for 60 seconds", true, true,
       [](TerminalDisplay& d, auto& now) {
         d.connection_up();
         now += 60s;
       },
       footer_with(Pairs{{YELLOW, "NO DATA 60s"}}, 0, "compact")},
      {"a message restarts the silence", true, true,
       [](TerminalDisplay& d, auto& now) {
         d.connection_up();
         now += 50s;
         // A hundred seconds after the connection came up, but only fifty after the last data: the
         // silence is counted from the later of the two.
         d.data_arrived();
         now += 50s;
       },
       footer(0, "compact", 32, 33)},
      {"without colour", true, false,
       [](TerminalDisplay& d, auto& now) {
         d.connection_lost();
         now += 3s;
       },
       footer_with(Pairs{{RED, "DISCONNECTED 3s"}}, 0, "compact", false)},
      {"disconnected, with the reason of the failure", true, true,
       [](TerminalDisplay& d, auto& now) {
         d.connection_lost("HTTP 401 Unauthorized");
         now += 7s;
       },
       footer_with(Pairs{{RED, "DISCONNECTED 7s: HTTP 401 Unauthorized"}}, 0, "compact")},
      {"the reason of the latest failed attempt, counted from the first", true, true,
       [](TerminalDisplay& d, auto& now) {
         d.connection_up();
         d.connection_lost("Connection closed by server");
         now += 5s;
         d.connection_lost("connection refused");
         now += 3s;
         // Three failures in a row are one outage. The seconds run from the first, 5 + 3 = 8,
         // while the reason is the latest one that was not empty.
         d.connection_lost("");  // a failure without a reason keeps the last one's
       },
       footer_with(Pairs{{RED, "DISCONNECTED 8s: connection refused"}}, 0, "compact")},
      {"a connection that comes back forgets the reason", true, true,
       [](TerminalDisplay& d, auto& now) {
         d.connection_lost("QUIC auth failed: invalid api key");
         // A connection that came up ends the outage, so the next loss starts its own count and
         // the old reason must not appear beside it.
         d.connection_up();
         d.connection_lost("");  // the server's own status report: no reason
         now += 2s;
       },
       footer_with(Pairs{{RED, "DISCONNECTED 2s"}}, 0, "compact")},
      {"a reason is made safe", true, true,
       [](TerminalDisplay& d, auto& now) {
         d.connection_lost("bad\x1b[2J\r\npeer");
         now += 1s;
       },
       footer_with(Pairs{{RED, "DISCONNECTED 1s: bad\uFFFD[2J\uFFFD\uFFFDpeer"}}, 0, "compact")},
      {"a long reason is cut to the footer's width", true, true,
       [](TerminalDisplay& d, auto& now) {
         d.connection_lost(std::string(60, 'x') + "END");
         now += 7s;
       },
       // 1 + "DISCONNECTED 7s" and " - " (18) + the tail (34) leave 47 columns for ": " and 45
       // of the reason: its first 42 and "...".
       footer_with(Pairs{{RED, "DISCONNECTED 7s: " + std::string(42, 'x') + "..."}}, 0, "compact")},
      {"a long reason of wide characters is cut by columns", true, true,
       [](TerminalDisplay& d, auto& now) {
         // Thirty characters of two columns make 60, and 45 are free for the reason. Less three
         // for the dots that leaves 42, hence 21 characters.
         std::string wide;
         for (int i = 0; i < 30; ++i) wide += "認";
         d.connection_lost(wide);
         now += 7s;
       },
       footer_with(Pairs{{RED, "DISCONNECTED 7s: 認認認認認認認認認認認認認認認認認認認認認..."}}, 0, "compact")},
      {"without colour, with a reason", true, false,
       [](TerminalDisplay& d, auto& now) {
         d.connection_lost("TLS handshake failed: bad certificate");
         now += 3s;
       },
       footer_with(Pairs{{RED, "DISCONNECTED 3s: TLS handshake failed: bad certificate"}}, 0, "compact",
                   false)},
      {"switched off: no note whatever happens", false, true,
       [](TerminalDisplay& d, auto& now) {
         d.connection_lost();
         now += 30s;
       },
       footer(0, "compact", 32, 33)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayConfig dc = on;
    dc.show_connection = c.show;
    auto display = make_with_notes(dc, c.colour);
    // now_ is not set back between the cases. It need not be, since a new display is made for each
    // case and counts from the calls made on it.
    c.events(*display, now_);
    display->render();
    EXPECT_EQ(last_line(out_.drain()), c.expected);
  }
}

TEST_F(FooterNotesTest, ANoteStaysInSightOnANarrowTerminal) {
  DisplayConfig c = config(DisplayMode::Compact, 1, 1000, false);
  c.show_connection = true;
  auto display = make_with_notes(c);
  display->connection_lost();
  now_ += 7s;
  // In the full box the status of 53 columns has a run of 23 before it, so on a terminal of 12
  // columns a centred footer would show nothing but the run. The left run must give way before any
  // of the note does.
  for (const std::size_t columns : {101u, 80u, 60u, 40u, 12u}) {
    SCOPED_TRACE(columns);
    display->set_terminal_size(TerminalSize{.columns = columns, .rows = 50});
    display->render();
    const std::string line = last_line(out_.drain());
    EXPECT_LE(columns_of(line), columns);
    // The visible text starts with "└", a run of ─ and the status, which begins with the note.
    std::string visible;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\x1b') {
        while (i < line.size() && !std::isalpha(static_cast<unsigned char>(line[i]))) ++i;
      } else if (line[i] != '\r' && line[i] != '\n') {
        visible += line[i];
      }
    }
    const std::string note = " DISCONNECTED 7s - ";
    // The border and the note with its spaces need 1 + 19 = 20 columns. The widths down to 40 must
    // show it whole; at 12 what is visible after the run has to be the beginning of the note.
    if (columns >= 1 + note.size()) {
      EXPECT_NE(visible.find(note), std::string::npos) << visible;
    } else {
      EXPECT_TRUE(note.starts_with(visible.substr(visible.find(' ')))) << visible;
    }
  }
}

// On a terminal narrower than the box the reason is cut to the terminal: the whole status, its
// tail included, stays in sight.
TEST_F(FooterNotesTest, AReasonIsCutToANarrowTerminal) {
  DisplayConfig c = config(DisplayMode::Compact, 1, 1000, false);
  c.show_connection = true;
  auto display = make_with_notes(c);
  // The reason is longer than the box has room for at any of the widths below, so it is cut in
  // each case, and the question is by how much.
  display->connection_lost("The WebSocket handshake was declined by the remote peer (HTTP 401 Unauthorized)");
  now_ += 7s;
  for (const std::size_t columns : {101u, 90u, 80u, 60u}) {
    SCOPED_TRACE(columns);
    display->set_terminal_size(TerminalSize{.columns = columns, .rows = 50});
    display->render();
    const std::string line = last_line(out_.drain());
    EXPECT_LE(columns_of(line), columns);
    // The border and the status without a reason take 1 + 53 columns. At 80 there is room for a
    // useful part of it. At 60 six columns remain, which after ": " would leave four, and the
    // reason is left out altogether.
    if (columns >= 80) {
      // "└", a run of ─ and the status with as much of the reason as leaves it whole in sight.
      EXPECT_NE(line.find("DISCONNECTED 7s: The WebSocket"), std::string::npos) << line;
      EXPECT_NE(line.find("...\x1b[0m\x1b[2m - 12:34:56 - 0 alerts (compact) - q "), std::string::npos) << line;
    } else {
      // Too little room for any of the reason: the note alone.
      EXPECT_NE(line.find("DISCONNECTED 7s\x1b[0m\x1b[2m - 12:34:56 - 0 alerts (compact) - q "), std::string::npos)
          << line;
    }
  }
}

// A box narrowed to a narrow terminal keeps its footer as wide as its top border: the notes and
// the tail are cut to the box, the notes that lead the status kept first, as the reason is.
TEST_F(FooterNotesTest, TheFooterOfAFittedBoxIsCutToTheBox) {
  for (const bool colour : {false, true}) {
    SCOPED_TRACE(colour ? "coloured notes" : "plain notes");
    DisplayConfig c = config(DisplayMode::Compact, 1, 1000, false);
    c.show_connection = true;
    c.fit_columns = true;
    auto display = make_with_notes(c, colour);
    // Fifty columns leave room for the narrowest choice of columns, 41 between the borders and 43
    // with them. The status is longer than 41 even without the reason.
    display->set_terminal_size(TerminalSize{.columns = 50, .rows = 50});
    display->toggle_pause();
    display->connection_lost("connection refused");
    now_ += 7s;
    out_.drain();
    display->render();
    const std::string frame = out_.drain();
    const std::vector<std::string> lines = split_lines(frame);
    ASSERT_EQ(lines.size(), 5u);  // the line above the box, its top, its header, one row, the footer
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(visible_width(lines[i]), 43u) << lines[i];
    const std::string status = " PAUSED +0 new - DISCONNECTED 7s - 12:34:56 - 0 alerts (compact) - q ";
    if (!colour) {
      // Forty-one columns of the status reach to " - 12:34:" and the rest of the time and the tail
      // fall away. The plain status is ASCII, so a cut by bytes gives the same result.
      EXPECT_EQ(lines.back(), "\r\x1b[K" + CYAN + "└" + DIM + status.substr(0, 41) + CYAN + "┘" + RESET + "\n");
    } else {
      // With colour the cut comes at the same visible place, and a reset and a new dim stand
      // between it and the border so that a note cut in its middle could not colour what follows.
      EXPECT_TRUE(lines.back().ends_with(" - 12:34:" + RESET + DIM + CYAN + "┘" + RESET + "\n")) << lines.back();
    }
  }
}

// The notes are drawn in their own colour, never faint: the footer's dim is reset before each
// and taken up again after it, in both themes.
TEST_F(FooterNotesTest, NotesAreNotDimInEitherTheme) {
  for (const Theme theme : {Theme::Dark, Theme::Light}) {
    SCOPED_TRACE(theme == Theme::Dark ? "dark" : "light");
    // The expected colours are taken from the palette of the theme and not from the constants
    // above, which hold the dark ones.
    const detail::Palette p = detail::palette_of(theme);
    DisplayConfig c = config(DisplayMode::Compact, 1, 1000, false);
    c.show_connection = true;
    c.theme = theme;
    auto display = make_with_notes(c);
    display->toggle_pause();
    display->connection_lost();
    now_ += 3s;
    out_.drain();
    display->render();
    const std::string line = last_line(out_.drain());
    const std::string status = std::string(p.dim()) + " " + RESET + BOLD + "PAUSED +0 new" + RESET +
                               std::string(p.dim()) + " - " + RESET + std::string(p.red()) + "DISCONNECTED 3s" +
                               RESET + std::string(p.dim()) + " - 12:34:56";
    EXPECT_NE(line.find(status), std::string::npos) << line;
    // Takes back the three seconds, so both themes start from the same time.
    now_ -= 3s;
  }
}

// The rows on screen during a pause have to be copies: with room for three in the store, the three
// new rows push OLD1 and OLD2 out of it while the box goes on showing them. The note counts the
// rows that arrived since the pause began, and the footer's own count goes on following the store.
TEST_F(FooterNotesTest, PauseFreezesTheRowsOnScreen) {
  DisplayConfig c = config(DisplayMode::Compact, 2, 3, true);
  auto display = make_with_notes(c);
  auto row = [](std::string symbol, QualityTier tier) {
    AlertRow r = sample_row();
    r.symbol = std::move(symbol);
    r.tier = tier;
    r.tier_display = std::string(to_string(tier));
    return r;
  };
  auto line = [](std::string symbol, QualityTier tier) {
    MainLine l;
    l.symbol = fmt::format("{:6}", symbol);
    l.tier_colour = tier == QualityTier::A ? GREEN : YELLOW;
    l.tier = std::string(to_string(tier));
    return l.line();
  };
  display->add_alert(row("OLD1", QualityTier::B));
  display->add_alert(row("OLD2", QualityTier::B));
  out_.drain();

  display->toggle_pause();
  EXPECT_TRUE(display->paused());
  const std::string frozen = line("OLD2", QualityTier::B) + line("OLD1", QualityTier::B);
  EXPECT_EQ(out_.drain(),
            box_top(6) + frozen + footer_with({{BOLD, "PAUSED +0 new"}}, 2, "compact"));

  // Rows go on being stored (the oldest dropped at max_alerts 3), and tier A still rings; news
  // for a frozen row waits for the end of the pause. The box keeps the frozen rows.
  display->add_alert(row("NEW1", QualityTier::A));
  // The new row is of tier A, so the bell sounds although the row itself is not shown. The frame
  // is drawn again all the same, to bring the two counts in the footer up to date.
  EXPECT_EQ(out_.drain(), "\x07" + box_top(6) + frozen + footer_with({{BOLD, "PAUSED +1 new"}}, 3, "compact"));
  display->add_alert(row("NEW2", QualityTier::B));
  display->add_alert(row("NEW3", QualityTier::B));
  const std::vector<std::string> keywords{"FDA"};
  display->update_news_context("NEW3", "Approval", std::nullopt, 0.9f, keywords);
  out_.drain();
  display->render();
  EXPECT_EQ(out_.drain(), box_top(6) + frozen + footer_with({{BOLD, "PAUSED +3 new"}}, 3, "compact"));
  ASSERT_EQ(display->alerts().size(), 3u);
  // NEW3 is at the head of the store while the box still shows OLD2 first, so alerts() gives the
  // store and not what is on the screen.
  EXPECT_EQ(display->alerts().front().symbol, "NEW3");

  // p again: the newest rows.
  display->toggle_pause();
  EXPECT_FALSE(display->paused());
  MainLine with_news;
  with_news.symbol = "NEW3  ";
  with_news.tier_colour = YELLOW;
  with_news.tier = "B";
  with_news.news = "FDA         ";
  // The end of the pause draws a frame at once, without the note. NEW3 appears with the keyword
  // that reached it during the pause, because the update went to the stored row.
  EXPECT_EQ(out_.drain(), box_top(6) + with_news.line() + line("NEW2", QualityTier::B) + footer(3, "compact", 32, 33));
}

// The pause note comes first although the connection was lost before the pause began: the order of
// the notes is fixed and does not follow the order of events.
TEST_F(FooterNotesTest, PausedAndDisconnectedTogetherWithoutColour) {
  DisplayConfig c = config(DisplayMode::Standard, 1, 1000, false);
  c.show_connection = true;
  auto display = make_with_notes(c, false);
  display->connection_lost();
  now_ += 42s;
  display->toggle_pause();
  EXPECT_EQ(last_line(out_.drain()),
            footer_with({{BOLD, "PAUSED +0 new"}, {RED, "DISCONNECTED 42s"}}, 0, "standard", false));
}

// The journal's note: nothing while the journal works (the footer is byte for byte the plain
// one), "JOURNAL OFF" in red once it was turned off, plain without colour, and after the pause
// and connection notes when they show too. Once shown it stays, whatever the journal says later.
TEST_F(FooterNotesTest, AJournalTurnedOffShowsInTheFooterToTheEnd) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // In the second case the journal says false again after true and the note has to remain, so the
  // display must remember the answer and not just repeat the latest one.
  const struct {
    const char* name;
    bool show_connection;
    bool colour;
    bool pause;
    std::vector<bool> answers;  // what the journal says, one answer per frame
    std::vector<std::string> footers;
  } cases[] = {
      {.name = "a journal that works",
       .show_connection = false, .colour = true, .pause = false,
       .answers = {false, false},
       .footers = {footer(0, "compact", 32, 33), footer(0, "compact", 32, 33)}},
      {.name = "turned off on the second frame, then for good",
       .show_connection = false, .colour = true, .pause = false,
       .answers = {false, true, false},
       .footers = {footer(0, "compact", 32, 33), footer_with(Pairs{{RED, "JOURNAL OFF"}}, 0, "compact"),
                   footer_with(Pairs{{RED, "JOURNAL OFF"}}, 0, "compact")}},
      {.name = "without colour",
       .show_connection = false, .colour = false, .pause = false,
       .answers = {true},
       .footers = {footer_with(Pairs{{RED, "JOURNAL OFF"}}, 0, "compact", false)}},
      {.name = "after the pause and the connection",
       .show_connection = true, .colour = true, .pause = true,
       .answers = {true},
       .footers = {footer_with(Pairs{{BOLD, "PAUSED +0 new"}, {RED, "DISCONNECTED 5s"}, {RED, "JOURNAL OFF"}}, 0,
                               "compact")}},
      {.name = "after the pause and the connection, without colour",
       .show_connection = true, .colour = false, .pause = true,
       .answers = {true},
       .footers = {footer_with(Pairs{{BOLD, "PAUSED +0 new"}, {RED, "DISCONNECTED 5s"}, {RED, "JOURNAL OFF"}}, 0,
                               "compact", false)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayConfig dc = config(DisplayMode::Compact, 1, 1000, false);
    dc.show_connection = c.show_connection;
    auto display = make_with_notes(dc, c.colour);
    std::size_t asked = 0;
    // The last answer is repeated when the display asks more often than there are answers. This
    // matters with a pause, because toggle_pause draws a frame of its own before those that are
    // compared.
    display->follow_journal([&] { return c.answers.at(std::min(asked++, c.answers.size() - 1)); });
    if (c.show_connection) {
      display->connection_lost();
      now_ += 5s;
    }
    if (c.pause) {
      display->toggle_pause();
      out_.drain();
    }
    for (const std::string& expected : c.footers) {
      display->render();
      EXPECT_EQ(last_line(out_.drain()), expected);
    }
  }
}

// Unlike a resize, this keeps the height of 24 lines and draws at once, without a call of
// render(). The erased screen is used for a single frame; after it the position of the box is
// known again, so both the next frame and the final clearing go up by 24 lines.
TEST_F(DisplayTest, RedrawFromTheTopDrawsOnTheErasedScreenOnce) {
  auto display = make(config(DisplayMode::Compact, 20, 1000, false));
  display->set_terminal_size(TerminalSize{.columns = 120, .rows = 40});
  display->print_header();
  display->render();
  out_.drain();

  // Something else wrote to the terminal (a shell while the process was stopped): the frame
  // starts from the top of the erased screen, at the same size.
  display->redraw_from_top();
  std::string frame = out_.drain();
  EXPECT_TRUE(frame.starts_with("\x1b[H\x1b[2J\r\x1b[K\n")) << frame.substr(0, 20);
  EXPECT_EQ(split_lines(frame).size(), 24u);
  // The next frames are drawn in place again, and the end clears just the box.
  display->render();
  EXPECT_TRUE(out_.drain().starts_with("\x1b[24A\r\x1b[K\n"));
  display->clear();
  EXPECT_TRUE(out_.drain().starts_with("\x1b[24A\r"));
}

}  // namespace
}  // namespace tallyglass

namespace tallyglass {
namespace {

// A row of the sample's values with another symbol, kind and tier.
AlertRow row_of(std::string symbol, AlertType kind = AlertType::HodBreak, QualityTier tier = QualityTier::A) {
  // The code letter is derived from the kind and the letter of the tier from the tier, so the
  // fields that are drawn together agree. The default tier is A, which makes these rows ring when
  // audio is on.
  AlertRow row = sample_row();
  row.symbol = std::move(symbol);
  row.alert_type = kind;
  row.alert_type_code = alert_type_code_of(kind);
  row.tier = tier;
  row.tier_display = std::string(to_string(tier));
  return row;
}

// row_of with the symbol's texts cut as the sources hand them over.
AlertRow kept_row_of(std::string symbol) {
  AlertRow row = row_of(std::move(symbol));
  keep_bounded(row);
  return row;
}

std::vector<std::string> stored_symbols(const TerminalDisplay& display) {
  std::vector<std::string> symbols;
  for (const auto& row : display.alerts()) symbols.push_back(row.symbol);
  return symbols;
}

// Symbols are compared whole and without regard to case, an empty list lets everything through,
// and with both lists set a row must be on both. The long symbols show that a listed symbol has to
// be shortened the way a row's is, or a symbol of 300 letters would never match. The shortened
// text must still differ from a true symbol of 255 letters, so that listing one does not admit the
// other.
TEST_F(DisplayTest, TheSymbolAndKindFilterDropsRowsLikeTheTierFilter) {
  const struct {
    const char* name;
    FilterConfig filter;
    AlertRow row;
    bool kept;
  } cases[] = {
      {.name = "no filter keeps everything", .filter = {}, .row = row_of("ZZZ", AlertType::Squeeze), .kept = true},
      {.name = "a listed symbol", .filter = {.symbols = {"AAPL", "TSLA"}}, .row = row_of("TSLA"), .kept = true},
      {.name = "a listed symbol in lower case", .filter = {.symbols = {"AAPL"}}, .row = row_of("aApl"), .kept = true},
      {.name = "a symbol not listed", .filter = {.symbols = {"AAPL", "TSLA"}}, .row = row_of("NVDA"), .kept = false},
      {.name = "a longer symbol", .filter = {.symbols = {"AAPL"}}, .row = row_of("AAPLX"), .kept = false},
      {.name = "a shorter symbol", .filter = {.symbols = {"AAPL"}}, .row = row_of("AAP"), .kept = false},
      // Rows reach the display with their symbol cut to what a row keeps (kept_text.h).
      {.name = "a listed symbol longer than a row keeps",
       .filter = {.symbols = {std::string(300, 'Q')}},
       .row = kept_row_of(std::string(300, 'Q')),
       .kept = true},
      {.name = "a listed symbol longer than a row keeps, in lower case",
       .filter = {.symbols = {std::string(300, 'q')}},
       .row = kept_row_of(std::string(300, 'Q')),
       .kept = true},
      {.name = "a symbol as long as a row keeps is not a longer listed one's",
       .filter = {.symbols = {std::string(255, 'Q')}},
       .row = kept_row_of(std::string(300, 'Q')),
       .kept = false},
      {.name = "a listed kind",
       .filter = {.kinds = {AlertType::HodBreak, AlertType::Squeeze}},
       .row = row_of("X", AlertType::Squeeze),
       .kept = true},
      {.name = "a kind not listed",
       .filter = {.kinds = {AlertType::HodBreak, AlertType::Squeeze}},
       .row = row_of("X", AlertType::MicroSqueeze),
       .kept = false},
      {.name = "both must match: symbol listed, kind not",
       .filter = {.symbols = {"AAPL"}, .kinds = {AlertType::LodBreak}},
       .row = row_of("AAPL", AlertType::HodBreak),
       .kept = false},
      {.name = "both must match: both listed",
       .filter = {.symbols = {"AAPL"}, .kinds = {AlertType::LodBreak}},
       .row = row_of("aapl", AlertType::LodBreak),
       .kept = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto display = make(config(DisplayMode::Compact, 3, 1000, /*audio=*/true));
    // Each display gets its filter before its row, and audio is on so that a dropped row would
    // give itself away by the bell as well as by a frame.
    display->set_filter(c.filter);
    display->add_alert(c.row);
    const std::string out = out_.drain();
    EXPECT_EQ(display->alerts().size(), c.kept ? 1u : 0u);
    // A tier-A row rings and draws when kept; a dropped one writes nothing at all.
    if (c.kept) {
      EXPECT_TRUE(out.starts_with("\x07" + box_top(7))) << out;
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

// The box shows two rows, so a run of held frames is full once two rows of the run have been
// stored. Five rows are offered, of which TSLA and aapl pass; counting the dropped ones would
// report a full frame too early and cause needless drawing.
TEST_F(DisplayTest, FilteredRowsAreNotHeldAndNewsStillReachesTheRowsOnScreen) {
  auto display = make(config(DisplayMode::Compact, 2, 1000, /*audio=*/true));
  display->set_filter({.symbols = {"AAPL", "TSLA"}});
  display->add_alert(row_of("AAPL"));
  out_.drain();

  // A run of held frames: the dropped rows neither fill the frame nor ring.
  display->hold_frames();
  display->add_alert(row_of("NVDA"));
  display->add_alert(row_of("AMD"));
  display->add_alert(row_of("TSLA"));
  EXPECT_FALSE(display->frame_full()) << "only one row of the run was stored";
  display->add_alert(row_of("MSFT"));
  EXPECT_FALSE(display->frame_full());
  display->add_alert(row_of("aapl"));
  EXPECT_TRUE(display->frame_full());
  display->draw_held_frame();
  std::string out = out_.drain();
  // Two stored rows of tier A give two bells, followed by a single frame for the whole run.
  EXPECT_TRUE(out.starts_with("\x07\x07" + box_top(6))) << out.substr(0, 40);
  EXPECT_EQ(stored_symbols(*display), (std::vector<std::string>{"aapl", "TSLA", "AAPL"}));

  const std::vector<std::string> keywords{"FDA"};
  display->update_news_context("TSLA", "Tesla news", std::nullopt, std::nullopt, keywords);
  EXPECT_TRUE(display->alerts()[1].has_breaking_news);
  EXPECT_NE(out_.drain(), "");
  display->update_news_context("NVDA", "Dropped symbol news", std::nullopt, std::nullopt, keywords);
  EXPECT_EQ(out_.drain(), "") << "no stored row of a filtered-out symbol, so nothing to draw";
}

}  // namespace
}  // namespace tallyglass

namespace tallyglass {
namespace {

// xterm's default 256-colour palette: the 16 base colours, the 6x6x6 cube and the greys.
std::array<int, 3> xterm_rgb(int index) {
  static constexpr std::array<std::array<int, 3>, 16> kBase{{{0x00, 0x00, 0x00}, {0xcd, 0x00, 0x00},
                                                             {0x00, 0xcd, 0x00}, {0xcd, 0xcd, 0x00},
                                                             {0x00, 0x00, 0xee}, {0xcd, 0x00, 0xcd},
                                                             {0x00, 0xcd, 0xcd}, {0xe5, 0xe5, 0xe5},
                                                             {0x7f, 0x7f, 0x7f}, {0xff, 0x00, 0x00},
                                                             {0x00, 0xff, 0x00}, {0xff, 0xff, 0x00},
                                                             {0x5c, 0x5c, 0xff}, {0xff, 0x00, 0xff},
                                                             {0x00, 0xff, 0xff}, {0xff, 0xff, 0xff}}};
  if (index < 16) return kBase[static_cast<std::size_t>(index)];
  // Indexes 16 to 231 are 16 + 36r + 6g + b with levels from 0 to 5. For 28 the rest is 12, so red
  // is 0, green 2 and blue 0, which gives 0, 135, 0.
  if (index < 232) {
    static constexpr int kLevels[] = {0, 95, 135, 175, 215, 255};
    const int i = index - 16;
    return {kLevels[i / 36], kLevels[i / 6 % 6], kLevels[i % 6]};
  }
  // The greys begin at 8 and rise in steps of 10: index 243 gives 8 + 110 = 118, or 0x76, the
  // reference value used below.
  const int grey = 8 + 10 * (index - 232);
  return {grey, grey, grey};
}

// WCAG 2 contrast ratio of a palette colour against white.
double contrast_on_white(int index) {
  // The colour parts are first made linear, then weighted into a luminance from 0 to 1. White has
  // luminance 1, so the ratio is 1.05 over the colour's luminance plus 0.05: 1 for white itself
  // and 21 for black.
  const auto linear = [](int c) {
    const double v = c / 255.0;
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  const auto rgb = xterm_rgb(index);
  const double luminance = 0.2126 * linear(rgb[0]) + 0.7152 * linear(rgb[1]) + 0.0722 * linear(rgb[2]);
  return 1.05 / (luminance + 0.05);
}

TEST(LightTheme, EveryLightColourReadsOnWhiteAndItsRatioIsTheOneWritten) {
  // The dark colours these stand for, as xterm draws them (faint text at about grey 8).
  const std::map<std::string_view, int> dark_index{{"green", 10}, {"red", 9},     {"blue", 12}, {"magenta", 13},
                                                   {"cyan", 6},   {"yellow", 11}, {"dim", 8}};
  // Goes through the palette's table, so a colour added there is checked without a change here,
  // except that its name needs an entry in dark_index; at() throws for a name it does not know.
  for (const auto& colour : detail::kThemeColours) {
    SCOPED_TRACE(colour.name);
    const double ratio = contrast_on_white(colour.light_index);
    EXPECT_GE(ratio, 4.5);
    // The table states the ratio in hundredths as an integer, so 4.54 would be written 454. The
    // comparison keeps that figure in step with the index beside it.
    EXPECT_EQ(static_cast<int>(std::lround(ratio * 100)), colour.light_contrast_x100) << ratio;
    EXPECT_EQ(colour.light, fmt::format("\x1b[38;5;{}m", colour.light_index));
    // Each replaces a colour that reads worse on white.
    EXPECT_LT(contrast_on_white(dark_index.at(colour.name)), ratio);
  }
  // The palette's own reference points.
  EXPECT_NEAR(contrast_on_white(15), 1.0, 1e-9);
  EXPECT_NEAR(contrast_on_white(0), 21.0, 1e-9);
  EXPECT_NEAR(contrast_on_white(243), 4.54, 0.005);  // #767676, the usual example of 4.5:1 on white
}

// The light frame is expected to be the dark one with its colours exchanged and nothing else
// changed, so a layout that differed between the themes would fail here. Bold and the reset belong
// to both themes and are not exchanged.
TEST_F(DisplayTest, TheLightThemeDrawsTheSameBoxInItsColours) {
  DisplayConfig light = config(DisplayMode::Standard, 2, 1000, /*audio=*/false);
  light.theme = Theme::Light;
  light.show_connection = true;
  const std::string L_GREEN = "\x1b[38;5;28m", L_RED = "\x1b[38;5;160m", L_BLUE = "\x1b[38;5;26m",
                    L_MAGENTA = "\x1b[38;5;127m", L_CYAN = "\x1b[38;5;23m", L_YELLOW = "\x1b[38;5;130m",
                    L_DIM = "\x1b[38;5;242m";
  // Swapping every dark colour for its light one in the dark theme's bytes gives the light ones.
  const auto to_light = [&](std::string text) {
    const std::pair<std::string, std::string> swaps[] = {{GREEN, L_GREEN}, {RED, L_RED},     {BLUE, L_BLUE},
                                                         {MAGENTA, L_MAGENTA}, {CYAN, L_CYAN}, {YELLOW, L_YELLOW},
                                                         {DIM, L_DIM}};
    for (const auto& [from, to] : swaps) {
      // The search goes on behind the inserted text. No light sequence contains a dark one, so the
      // order of the exchanges does not affect the result.
      for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
      }
    }
    return text;
  };
  DisplayConfig dark = light;
  dark.theme = Theme::Dark;
  std::string frames[2];
  std::string legends[2];
  for (int i = 0; i < 2; ++i) {
    auto display = make(i == 0 ? dark : light);
    display->set_note_colour(true);
    display->print_header();
    legends[i] = err_.drain();
    // The two rows bring yellow, red and cyan into the frame, with a news line for the red and dim
    // text throughout. The remaining colours appear in the legend, which goes through the same
    // exchange.
    AlertRow news = row_of("NEWS", AlertType::Squeeze, QualityTier::B);
    news.has_breaking_news = true;
    news.news_sentiment = -0.9f;
    display->add_alert(news);
    display->add_alert(row_of("TIERC", AlertType::BottomReversal, QualityTier::C));
    out_.drain();
    display->render();
    frames[i] = out_.drain();
  }
  EXPECT_EQ(legends[1], to_light(legends[0]));
  EXPECT_EQ(frames[1], to_light(frames[0]));
  // And no sequence of the dark theme is left in the light one.
  for (const std::string& dark_colour : {GREEN, RED, BLUE, MAGENTA, CYAN, YELLOW, DIM}) {
    EXPECT_EQ(frames[1].find(dark_colour), std::string::npos) << dark_colour.substr(1);
    EXPECT_EQ(legends[1].find(dark_colour), std::string::npos) << dark_colour.substr(1);
  }
  EXPECT_NE(frames[1].find(L_RED + ">> "), std::string::npos) << "the news line in the light red";
  EXPECT_NE(frames[1].find(L_YELLOW + "CONNECTING"), std::string::npos) << "the footer note in the light yellow";
  EXPECT_NE(frames[1].find(L_CYAN + "└"), std::string::npos);
  EXPECT_TRUE(frames[1].starts_with("\x1b[8A\r\x1b[K\n\r\x1b[K" + L_CYAN + "┌─ ALERTS ")) << frames[1].substr(0, 40);

  // Without colour for the notes (NO_COLOR), the light theme writes them plain too.
  auto plain = make(light);
  plain->set_note_colour(false);
  plain->render();
  const std::string frame = out_.drain();
  // The note stands directly after the footer's dim colour, with no reset or colour of its own.
  // The box itself keeps its colours, so the switch concerns the notes alone.
  EXPECT_NE(frame.find(L_DIM + " CONNECTING - 12:34:56"), std::string::npos) << frame;
}

}  // namespace
}  // namespace tallyglass

namespace tallyglass {
namespace {

// An alert of the collapse table: symbol, kind and tier, fired `at` seconds after 09:30:05.
struct Fired {
  std::string symbol;
  // The defaults let the cases write an alert as its symbol alone when kind, tier and time do not
  // matter.
  AlertType kind = AlertType::HodBreak;
  QualityTier tier = QualityTier::A;
  int at = 0;
};

AlertRow fired_row(const Fired& f) {
  AlertRow row = row_of(f.symbol, f.kind, f.tier);
  // Moves only the time of the alert. The bar time stays at 09:30:00, and for that reason
  // fired_line does not touch its cell.
  row.timestamp.utc += std::chrono::seconds{f.at};
  return row;
}

// The main line of a fired alert as drawn, with the symbol column as given.
std::string fired_line(const Fired& f, std::string symbol_cell) {
  // The sample fires at 09:30:05, so 161 seconds later is 166 seconds after 09:30, drawn as
  // 09:32:46. Only the two kinds and two tiers that the collapse cases use are told apart here;
  // others would get the wrong colours.
  const int seconds = 5 + f.at;
  MainLine line;
  line.time = fmt::format("09:{:02}:{:02}", 30 + seconds / 60, seconds % 60);
  line.kind_colour = f.kind == AlertType::HodBreak ? GREEN : RED;
  line.code = f.kind == AlertType::HodBreak ? "H" : "L";
  line.tier_colour = f.tier == QualityTier::A ? GREEN : YELLOW;
  line.tier = f.tier == QualityTier::A ? "A" : "B";
  line.symbol = std::move(symbol_cell);
  return line.line();
}

std::string compact_footer(std::size_t alerts) {
  // Works out the runs from the length of the status, which is ASCII, so that the cases can use
  // any count. Twelve alerts give 36 columns and two runs of 32.
  const std::size_t width = fmt::format(" 12:34:56 - {} alerts (compact) - q ", alerts).size();
  return footer(alerts, "compact", (100 - width) / 2, 100 - width - (100 - width) / 2);
}

// A repeat has the same symbol and kind as a stored row and lies no more than the window from that
// row's latest alert, in either direction. With a window of 60, alerts at 0, 50 and 100 are one
// row. After 100 and 50 the latest is still 100, so 155 joins the row at a distance of 55 and 161,
// at 61, starts a new one.
TEST_F(DisplayTest, RepeatCollapseRules) {
  using Shown = std::pair<Fired, std::string>;  // a row on screen: its last alert, its symbol cell
  const Fired a0{"AAPL"}, a10{"AAPL", AlertType::HodBreak, QualityTier::A, 10};
  const struct {
    const char* name;
    std::uint64_t window;
    std::size_t max_alerts = 1000;
    std::vector<Fired> fired;
    std::vector<Shown> shown;  // newest first
    std::size_t bells;
    // Counts alerts and not rows, so a row shown as "×4" adds four. The alerts of a row dropped by
    // max_alerts go with it, which is why that case ends at 1 after three alerts.
    std::size_t footer_count;
  } cases[] = {
      {.name = "same symbol and kind within the window: one row, counted",
       .window = 60, .fired = {a0, a10}, .shown = {{a10, "AAPL×2"}}, .bells = 1, .footer_count = 2},
      {.name = "another kind stays a row of its own",
       .window = 60, .fired = {a0, {"AAPL", AlertType::LodBreak, QualityTier::A, 10}},
       .shown = {{{"AAPL", AlertType::LodBreak, QualityTier::A, 10}, "AAPL  "}, {a0, "AAPL  "}},
       .bells = 2, .footer_count = 2},
      {.name = "another symbol stays a row of its own",
       .window = 60, .fired = {a0, {"TSLA", AlertType::HodBreak, QualityTier::A, 10}},
       .shown = {{{"TSLA", AlertType::HodBreak, QualityTier::A, 10}, "TSLA  "}, {a0, "AAPL  "}},
       .bells = 2, .footer_count = 2},
      {.name = "the window's last second still collapses",
       .window = 60, .fired = {a0, {"AAPL", AlertType::HodBreak, QualityTier::A, 60}},
       .shown = {{{"AAPL", AlertType::HodBreak, QualityTier::A, 60}, "AAPL×2"}}, .bells = 1, .footer_count = 2},
      {.name = "the window ran out: a new row, and it rings",
       .window = 60, .fired = {a0, {"AAPL", AlertType::HodBreak, QualityTier::A, 61}},
       .shown = {{{"AAPL", AlertType::HodBreak, QualityTier::A, 61}, "AAPL  "}, {a0, "AAPL  "}},
       .bells = 2, .footer_count = 2},
      {.name = "the window runs from the run's latest alert",
       .window = 60,
       .fired = {a0, {"AAPL", AlertType::HodBreak, QualityTier::A, 50}, {"AAPL", AlertType::HodBreak, QualityTier::A, 100}},
       .shown = {{{"AAPL", AlertType::HodBreak, QualityTier::A, 100}, "AAPL×3"}}, .bells = 1, .footer_count = 3},
      {.name = "after the window ran out the new row collapses the next repeat",
       .window = 5,
       .fired = {a0, a10, {"AAPL", AlertType::HodBreak, QualityTier::A, 12}},
       .shown = {{{"AAPL", AlertType::HodBreak, QualityTier::A, 12}, "AAPL×2"}, {a0, "AAPL  "}},
       .bells = 2, .footer_count = 3},
      {.name = "the collapsed row moves to the top with its own values",
       .window = 60,
       .fired = {{"AAPL", AlertType::HodBreak, QualityTier::B, 0}, {"TSLA", AlertType::HodBreak, QualityTier::B, 1}, a10},
       .shown = {{a10, "AAPL×2"}, {{"TSLA", AlertType::HodBreak, QualityTier::B, 1}, "TSLA  "}},
       .bells = 0, .footer_count = 3},
      {.name = "only the first alert of a run rings",
       .window = 60, .fired = {a0, a10, a10, a10}, .shown = {{a10, "AAPL×4"}}, .bells = 1, .footer_count = 4},
      {.name = "an alert older than the run's latest does not move the window back",
       .window = 60,
       .fired = {{"AAPL", AlertType::HodBreak, QualityTier::A, 100}, {"AAPL", AlertType::HodBreak, QualityTier::A, 50},
                 {"AAPL", AlertType::HodBreak, QualityTier::A, 155}},
       .shown = {{{"AAPL", AlertType::HodBreak, QualityTier::A, 155}, "AAPL×3"}}, .bells = 1, .footer_count = 3},
      {.name = "the window still runs from the latest after an older alert",
       .window = 60,
       .fired = {{"AAPL", AlertType::HodBreak, QualityTier::A, 100}, {"AAPL", AlertType::HodBreak, QualityTier::A, 50},
                 {"AAPL", AlertType::HodBreak, QualityTier::A, 161}},
       .shown = {{{"AAPL", AlertType::HodBreak, QualityTier::A, 161}, "AAPL  "},
                 {{"AAPL", AlertType::HodBreak, QualityTier::A, 50}, "AAPL×2"}},
       .bells = 2, .footer_count = 3},
      {.name = "an earlier alert within the window collapses too",
       .window = 60, .fired = {a10, a0}, .shown = {{a0, "AAPL×2"}}, .bells = 1, .footer_count = 2},
      {.name = "the count cuts the symbol to keep the column's width",
       .window = 60,
       .fired = std::vector<Fired>(12, Fired{"TSLA"}),
       .shown = {{Fired{"TSLA"}, "TSL×12"}}, .bells = 1, .footer_count = 12},
      {.name = "a long symbol is cut for the count",
       .window = 60, .fired = {{"ABCDEFGH"}, {"ABCDEFGH"}}, .shown = {{Fired{"ABCDEFGH"}, "ABCD×2"}},
       .bells = 1, .footer_count = 2},
      {.name = "rows dropped by max_alerts take their count with them",
       .window = 60, .max_alerts = 1,
       .fired = {a0, a10, {"TSLA", AlertType::HodBreak, QualityTier::A, 11}},
       .shown = {{{"TSLA", AlertType::HodBreak, QualityTier::A, 11}, "TSLA  "}}, .bells = 2, .footer_count = 1},
      {.name = "window 0: collapse is off",
       .window = 0, .fired = {a0, a0}, .shown = {{a0, "AAPL  "}, {a0, "AAPL  "}}, .bells = 2, .footer_count = 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayConfig collapsing = config(DisplayMode::Compact, 3, c.max_alerts, /*audio=*/true);
    collapsing.collapse_seconds = c.window;
    auto display = make(collapsing);
    std::string out;
    for (const Fired& f : c.fired) display->add_alert(fired_row(f));
    out = out_.drain();
    // The alerts are all added before the output is read, and the bells are counted over the whole
    // of it. Only the alert that starts a row rings; repeats of tier A are silent.
    EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\x07')), c.bells);
    display->render();
    std::string expected = box_top(7);
    // The cell shows the count inside the six columns of the symbol, and the symbol gives way:
    // "×12" takes three columns, so TSLA is cut to "TSL×12", and the border stays in place.
    for (const auto& [row, cell] : c.shown) expected += fired_line(row, cell);
    // The box has three rows, so a case may expect at most three; the subtraction would wrap
    // around with more.
    expected += repeat(filler(), 3 - c.shown.size()) + compact_footer(c.footer_count);
    const std::string frame = out_.drain();
    EXPECT_EQ(frame, expected);
    for (const auto& line : split_lines(frame)) {
      if (line.find("┌") == std::string::npos && line.find("\x1b[7A") == std::string::npos) {
        EXPECT_EQ(visible_width(line), 102u) << line;
      }
    }
  }
}

// Alert times at the two ends of the range an Instant holds are centuries apart: they never
// collapse, whatever the window, and either end against an ordinary time neither.
TEST_F(DisplayTest, CollapseAtTheEndsOfTheTimeRange) {
  // The distance between these two times does not fit into the signed count that holds a time, so
  // subtracting one from the other would overflow and could pass for a short distance. Their order
  // in the cases is exchanged too, as the later time may be the stored one or the new one.
  const Instant first = Instant::min();
  const Instant last = Instant::max();
  const Instant now = row_of("AAPL").timestamp.utc;
  const struct {
    const char* name;
    std::vector<Instant> times;
    std::size_t rows;
  } cases[] = {
      {.name = "the last then the first", .times = {last, first}, .rows = 2},
      {.name = "the first then the last", .times = {first, last}, .rows = 2},
      {.name = "the first then now", .times = {first, now}, .rows = 2},
      {.name = "now then the last", .times = {now, last}, .rows = 2},
      {.name = "the last twice", .times = {last, last}, .rows = 1},
      {.name = "the first twice", .times = {first, first}, .rows = 1},
      {.name = "more than a day before the last", .times = {last - 24h - 1s, last}, .rows = 2},
      {.name = "a day before the last", .times = {last - 24h, last}, .rows = 1},
      {.name = "a day after the first", .times = {first + 24h, first}, .rows = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayConfig collapsing = config(DisplayMode::Compact, 3, 1000, /*audio=*/false);
    // A window of one day, whose last second still belongs to it: exactly 24 hours collapse, and
    // one second more does not, also right beside the ends of the range.
    collapsing.collapse_seconds = 86400;
    auto display = make(collapsing);
    for (const Instant t : c.times) {
      AlertRow row = row_of("AAPL");
      row.timestamp.utc = t;
      display->add_alert(row);
    }
    EXPECT_EQ(display->alerts().size(), c.rows);
    out_.drain();
  }
}

// A window longer than the range of nanoseconds (set directly, past the day the settings allow)
// holds every alert time: the two ends of the range collapse into one row, with no overflow.
TEST_F(DisplayTest, CollapseWindowsLongerThanTheTimeRangeHoldEveryAlertTime) {
  // The values are ones that go wrong if the seconds are turned into nanoseconds in 64 bits. The
  // first times 10^9 is just over 2^64 and would wrap to about 0.29 seconds. The second is 3 *
  // 2^55, and its product is a multiple of 2^64, so it would wrap to 0 and look like a collapse
  // that is switched off.
  for (const std::uint64_t window : {std::uint64_t{18'446'744'074}, std::uint64_t{108086391056891904},
                                     std::uint64_t{std::numeric_limits<std::int64_t>::max()},
                                     std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(window);
    DisplayConfig collapsing = config(DisplayMode::Compact, 3, 1000, /*audio=*/false);
    collapsing.collapse_seconds = window;
    auto display = make(collapsing);
    for (const Instant t : {Instant::min(), row_of("AAPL").timestamp.utc, Instant::max()}) {
      AlertRow row = row_of("AAPL");
      row.timestamp.utc = t;
      display->add_alert(row);
    }
    EXPECT_EQ(display->alerts().size(), 1u);
    out_.drain();
  }
}

// The box shows two rows and the store holds NEW, OLD2, OLD1, so OLD1 is out of sight. A repeat
// adds no row to the store, but by moving OLD1 to the top it takes one of the two places, just
// like a new row. The held run therefore counts it towards a full frame.
TEST_F(DisplayTest, ACollapsedRepeatFillsAHeldFrameAndShowsWhilePaused) {
  DisplayConfig collapsing = config(DisplayMode::Compact, 2, 1000, /*audio=*/false);
  collapsing.collapse_seconds = 60;
  auto display = make(collapsing);
  display->add_alert(fired_row({"OLD1"}));
  display->add_alert(fired_row({"OLD2"}));
  display->add_alert(fired_row({"NEW"}));
  out_.drain();
  // OLD1 is off the screen; its repeat moves it to the top, which pushes a row of this run down.
  display->hold_frames();
  display->add_alert(fired_row({"NEXT"}));
  EXPECT_FALSE(display->frame_full());
  display->add_alert(fired_row({"OLD1", AlertType::HodBreak, QualityTier::A, 3}));
  EXPECT_TRUE(display->frame_full()) << "one more row would scroll NEXT away unseen";
  display->draw_held_frame();
  EXPECT_EQ(stored_symbols(*display), (std::vector<std::string>{"OLD1", "NEXT", "NEW", "OLD2"}));
  out_.drain();

  // Paused, the box keeps the rows and their counts; repeats still count in the footer.
  display->toggle_pause();
  // The repeat changes the stored row to a count of 3 while the frozen copy still shows "×2" and
  // the time of the third second. The footer counts 6 alerts for four rows, and the note counts
  // the repeat as one new alert.
  display->add_alert(fired_row({"OLD1", AlertType::HodBreak, QualityTier::A, 4}));
  display->render();
  const std::string frame = out_.drain();
  const std::string last = split_lines(frame).back();
  EXPECT_NE(frame.find(fired_line({"OLD1", AlertType::HodBreak, QualityTier::A, 3}, "OLD1×2")), std::string::npos)
      << frame;
  EXPECT_NE(last.find("PAUSED +1 new" + RESET + DIM + " - 12:34:56 - 6 alerts (compact) - q "), std::string::npos)
      << last;
  display->toggle_pause();
  EXPECT_NE(out_.drain().find(fired_line({"OLD1", AlertType::HodBreak, QualityTier::A, 4}, "OLD1×3")),
            std::string::npos);
}

}  // namespace
}  // namespace tallyglass

namespace tallyglass {
namespace {

// A column goes together with the space before it. Without BARTIME the inside shrinks from 100 to
// 91; without CTY, FLOAT and RS to 69; without NEWS to 56; without VOLUME to 41, and the borders
// add 2. Dropping goes by priority and not by best fit: at 80 columns the box takes 71, and CTY
// with its 4 columns would fit again but is not put back.
TEST_F(DisplayTest, FitColumnsDropsColumnsByPriorityOnANarrowTerminal) {
  const MainLine m;  // the sample row's values as drawn
  const struct {
    std::size_t columns;
    std::size_t inner;
    std::string header;  // between the borders, without its colours
    std::string row;     // the row text, with its colours
  } cases[] = {
      {.columns = 101, .inner = 91,
       .header = fmt::format(" (ALRT)      T {:6} {:>8} {:>8} {:>14} {:>3} {:>11} {:>5} T {:12}", "SYMBOL", "PRICE",
                             "MOVE%", "VOLUME", "CTY", "FLOAT", "RS", "NEWS"),
       .row = fmt::format("{}({}){}  {}H{} {}{}{} {} {} {} {} {} {} {}A{} {}", DIM, m.time, RESET, GREEN, RESET, GREEN,
                          m.symbol, RESET, m.price, m.move, m.volume, m.country, m.float_text, m.rs, GREEN, RESET,
                          m.news)},
      {.columns = 80, .inner = 69,
       .header = fmt::format(" (ALRT)      T {:6} {:>8} {:>8} {:>14} T {:12}", "SYMBOL", "PRICE", "MOVE%", "VOLUME",
                             "NEWS"),
       .row = fmt::format("{}({}){}  {}H{} {}{}{} {} {} {} {}A{} {}", DIM, m.time, RESET, GREEN, RESET, GREEN, m.symbol,
                          RESET, m.price, m.move, m.volume, GREEN, RESET, m.news)},
      {.columns = 60, .inner = 56,
       .header = fmt::format(" (ALRT)      T {:6} {:>8} {:>8} {:>14} T", "SYMBOL", "PRICE", "MOVE%", "VOLUME"),
       .row = fmt::format("{}({}){}  {}H{} {}{}{} {} {} {} {}A{}", DIM, m.time, RESET, GREEN, RESET, GREEN, m.symbol,
                          RESET, m.price, m.move, m.volume, GREEN, RESET)},
      {.columns = 43, .inner = 41,
       .header = fmt::format(" (ALRT)      T {:6} {:>8} {:>8} T", "SYMBOL", "PRICE", "MOVE%"),
       .row = fmt::format("{}({}){}  {}H{} {}{}{} {} {} {}A{}", DIM, m.time, RESET, GREEN, RESET, GREEN, m.symbol,
                          RESET, m.price, m.move, GREEN, RESET)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    DisplayConfig fitting = config(DisplayMode::Standard, 2, 1000, /*audio=*/false);
    fitting.fit_columns = true;
    auto display = make(fitting);
    display->set_terminal_size(TerminalSize{.columns = c.columns, .rows = 50});
    display->add_alert(sample_row());
    const std::string frame = out_.drain();
    // Checks the table of this test and not the display: a header typed with a wrong width would
    // otherwise give confusing differences below.
    ASSERT_EQ(c.header.size(), c.inner);
    const std::string status = " 12:34:56 - 1 alerts (standard) - q ";
    const std::size_t left = (c.inner - status.size()) / 2;
    // The second line has no columns to drop, so it is cut by width. One column of the inside is
    // taken by the space after the border, hence the inner width less one, and the colour reset
    // follows the cut.
    const std::string company = std::string(14, ' ') + kCompanyOfSample;
    const std::string expected =
        "\x1b[8A\r\x1b[K\n" + fmt::format("\r\x1b[K{}┌─ ALERTS {}┐{}\n", CYAN, repeat("─", c.inner - 9), RESET) +
        fmt::format("\r\x1b[K{}│{} {}{}{}{}│{}\n", CYAN, RESET, DIM, c.header.substr(1), RESET, CYAN, RESET) +
        fmt::format("\r\x1b[K{}│{} {}{}│{}\n", CYAN, RESET, c.row, CYAN, RESET) +
        // The second line, cut to the box's width with its colour reset where it is cut.
        second_line(DIM + company.substr(0, c.inner - 1) + RESET) + repeat(fmt::format("\r\x1b[K{}│{:{}}│{}\n", CYAN, "", c.inner, RESET), 2) +
        fmt::format("\r\x1b[K{}└{}{}{}{}{}┘{}\n", CYAN, repeat("─", left), DIM, status, CYAN,
                    repeat("─", c.inner - status.size() - left), RESET);
    EXPECT_EQ(frame, expected);
    for (const auto& line : split_lines(frame)) {
      // The first piece is the blank line above the box with the cursor movement and has no
      // borders.
      if (line.starts_with("\x1b[8A")) continue;
      EXPECT_EQ(visible_width(line), c.inner + 2) << line;
    }
  }
}

// On a terminal of 102 columns or more, and without a terminal, the option must not change a byte.
// The choice of columns is made anew for each size and leaves nothing behind: after going down to
// 60 and back to 200, the box equals the first one again.
TEST_F(DisplayTest, FitColumnsChoosesAgainOnAResizeAndChangesNothingOnAWideTerminal) {
  DisplayConfig plain = config(DisplayMode::Standard, 3, 1000, /*audio=*/false);
  DisplayConfig fitting = plain;
  fitting.fit_columns = true;
  // The same rows on the same terminals, with and without fit_columns.
  const auto frames = [&](const DisplayConfig& c, const std::vector<std::optional<TerminalSize>>& sizes) {
    auto display = make(c);
    std::vector<std::string> out;
    AlertRow news = sample_row();
    news.has_breaking_news = true;
    news.breaking_news_keywords = {"FDA", "merger"};
    // Longer than the 82 columns of its field, so the news line is cut even in the full box, and
    // cut further in the narrow ones.
    news.news_headline = "A headline long enough to be cut on any terminal narrower than the whole box is, by far";
    display->add_alert(news);
    display->add_alert(sample_row());
    out_.drain();
    for (const auto& size : sizes) {
      display->set_terminal_size(size);
      display->render();
      out.push_back(out_.drain());
    }
    return out;
  };
  const std::vector<std::optional<TerminalSize>> wide{std::nullopt, TerminalSize{.columns = 102, .rows = 50},
                                                      TerminalSize{.columns = 250, .rows = 50}};
  EXPECT_EQ(frames(fitting, wide), frames(plain, wide));

  const auto resized = frames(fitting, {TerminalSize{.columns = 200, .rows = 50}, TerminalSize{.columns = 60, .rows = 50},
                                        TerminalSize{.columns = 80, .rows = 50}, TerminalSize{.columns = 200, .rows = 50}});
  ASSERT_EQ(resized.size(), 4u);
  // Measures the top border, which always spans the box, and serves as the width that the other
  // lines are compared with. The 58 and 71 below are the insides of 56 and 69 with two borders.
  const auto width_of = [](const std::string& frame) { return visible_width(split_lines(frame)[1]); };
  EXPECT_EQ(width_of(resized[0]), 102u);
  EXPECT_EQ(width_of(resized[1]), 58u);
  EXPECT_EQ(width_of(resized[2]), 71u);
  // Compared from the first carriage return on, so that how the frame reaches its starting place
  // does not matter, just what it draws.
  EXPECT_EQ(resized[3].substr(resized[3].find('\r')), resized[0].substr(resized[0].find('\r')));
  EXPECT_TRUE(resized[1].starts_with("\x1b[H\x1b[2J")) << "a resize redraws from the top";
  for (std::size_t i = 1; i < 3; ++i) {
    for (const auto& line : split_lines(resized[i])) {
      if (line.find("┌") != std::string::npos || line.find("│") != std::string::npos || line.find("└") != std::string::npos) {
        EXPECT_EQ(visible_width(line), width_of(resized[i])) << line;
      }
    }
  }
  EXPECT_NE(resized[2].find(" FDA,merger  " + CYAN + "│"), std::string::npos) << "NEWS is kept at 80 columns";
  EXPECT_EQ(resized[1].find("FDA,merger"), std::string::npos) << "and dropped at 60";

  // Narrower than what is always kept: the box of the kept columns, cut at the edge like any line.
  const auto tiny = frames(fitting, {TerminalSize{.columns = 30, .rows = 50}});
  // The columns that are always kept need 43 with the borders, more than the 30 there are. The box
  // is then not narrowed further, and its lines are cut at the terminal's edge.
  for (const auto& line : split_lines(tiny[0])) EXPECT_LE(visible_width(line), 30u) << line;
}

}  // namespace
}  // namespace tallyglass

namespace tallyglass {
namespace {

// Many symbols pass through a small store: a repeat of a row still stored collapses into it, a
// repeat of a row dropped by max_alerts is a new row, however often the store turned over.
TEST_F(DisplayTest, CollapseFindsTheStoredRowsAfterTheStoreTurnedOver) {
  // With room for five rows, 200 symbols turn the store over many times, and any index of the
  // stored rows must forget the dropped ones and follow those that move. After the 200 the store
  // is U199 to U195. U197 moves to the top, U3 and the other kind of U199 come in as new rows, and
  // U195 and U196 drop out.
  DisplayConfig collapsing = config(DisplayMode::Compact, 3, 5, /*audio=*/false);
  collapsing.collapse_seconds = 60;
  auto display = make(collapsing);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // From the second round on, U3 still finds the row the last round left behind and joins it, as
    // three new symbols have not yet pushed it out. That row is gone long before the round ends,
    // so each round finishes in the same state.
    for (int i = 0; i < 200; ++i) display->add_alert(fired_row({fmt::format("U{}", i)}));
    display->add_alert(fired_row({"U197", AlertType::HodBreak, QualityTier::A, 1}));  // stored: collapses
    display->add_alert(fired_row({"U3", AlertType::HodBreak, QualityTier::A, 1}));    // dropped: a new row
    display->add_alert(fired_row({"U199", AlertType::LodBreak, QualityTier::A, 1}));  // another kind
    EXPECT_EQ(stored_symbols(*display), (std::vector<std::string>{"U199", "U3", "U197", "U199", "U198"}));
    out_.drain();
    display->render();
    const std::string frame = out_.drain();
    EXPECT_NE(frame.find(fired_line({"U197", AlertType::HodBreak, QualityTier::A, 1}, "U197×2")), std::string::npos);
    EXPECT_NE(frame.find(fired_line({"U3", AlertType::HodBreak, QualityTier::A, 1}, "U3    ")), std::string::npos);
    // 5 stored rows standing for 6 alerts.
    EXPECT_EQ(split_lines(frame).back(), compact_footer(6));
  }
}

}  // namespace
}  // namespace tallyglass

namespace tallyglass {
namespace {

// The sample row's main line as a line of text: no escape sequences, no borders, no trailing
// spaces (the empty news column).
const std::string kPlainSample =
    "(09:30:05)  H AAPL    $187.25   +2.35%   1.2M(  3.5x)  US  15.2M(12%) 03/15 A 09:30:00\n";

// Replaces the six columns of the symbol cell, blanks included, so the argument has to fill six
// columns for the rest of the line to stay in place. Counts such as "AAPL×2" do, and so does a
// symbol with a replaced character.
std::string plain_sample(std::string_view symbol_cell) {
  std::string line = kPlainSample;
  line.replace(line.find("AAPL  "), 6, symbol_cell);
  return line;
}

// Written as lines (the output is a file or a pipe), each row and each news item is written once,
// in the order they came, and ticks, pauses, held frames and the end write nothing more.
TEST_F(DisplayTest, LineOutputWritesEachRowAndNewsOnce) {
  // Shared by the cases, which capture it by reference; the list has to live until the loop at the
  // end has run them.
  const std::vector<std::string> fda = {"FDA"};
  const struct {
    const char* name;
    DisplayConfig config;
    QualityTier min_tier = QualityTier::C;
    // A std::function rather than a plain function pointer, because some cases capture the keyword
    // list.
    std::function<void(TerminalDisplay&)> run;
    std::string expected;
  } cases[] = {
      {.name = "rows, news once, ticks and the end write nothing",
       .config = config(DisplayMode::Compact, 3),
       .run =
           [&](TerminalDisplay& d) {
             d.add_alert(row_of("AAPL"));
             d.render();
             d.add_alert(row_of("TSLA"));
             d.update_news_context("AAPL", "FDA approval", "2026-01-05T14:29:00Z", 0.9f, fda);
             // The same headline, time, sentiment and keywords as before: the update changes
             // nothing in the row, so no second line is written. The later update has another
             // headline and is written, without brackets since its keyword list is empty.
             d.update_news_context("AAPL", "FDA approval", "2026-01-05T14:29:00Z", 0.9f, fda);  // nothing new
             for (int i = 0; i < 100; ++i) d.render();
             d.update_news_context("AAPL", "FDA approval, update", std::nullopt, std::nullopt, {});
             // No row of this symbol is stored, so there is nothing the news could belong to, and
             // no line appears.
             d.update_news_context("NVDA", "Not on screen", std::nullopt, std::nullopt, {});
             d.clear();
           },
       .expected = kPlainSample + plain_sample("TSLA  ") + "NEWS AAPL >> FDA approval [FDA]\n" +
                   "NEWS AAPL >> FDA approval, update\n"},
      {.name = "standard mode writes the main lines only",
       .config = config(DisplayMode::Standard, 3),
       .run =
           [&](TerminalDisplay& d) {
             d.add_alert(row_of("AAPL"));
             d.render();
           },
       .expected = kPlainSample},
      {.name = "rows the filters drop are not written, nor the bell",
       .config = config(DisplayMode::Compact, 3, 1000, /*audio=*/true),
       .min_tier = QualityTier::B,
       .run =
           [&](TerminalDisplay& d) {
             // Below the minimum tier of B and so dropped before anything is written. The row
             // after it is of tier A with audio on, yet the expected text has no bell byte, which
             // has no place in a file of lines.
             d.add_alert(row_of("CCC", AlertType::HodBreak, QualityTier::C));
             d.add_alert(row_of("AAPL"));
           },
       .expected = kPlainSample},
      {.name = "held frames: the lines of the run in order, once",
       .config = config(DisplayMode::Compact, 1),
       .run =
           [&](TerminalDisplay& d) {
             d.hold_frames();
             for (const char* s : {"S1", "S2", "S3"}) {
               d.add_alert(row_of(s));
               // The box would show one row here, and on a terminal the run would be full after
               // the first. As lines, no row can scroll away unseen, so the run never needs an
               // early drawing.
               EXPECT_FALSE(d.frame_full()) << "every row is written, however many";
             }
             // S1 would long be out of sight in a box of one row, but it is still in the store,
             // and that is what counts for its news. The second call of draw_held_frame finds
             // nothing left to write.
             d.update_news_context("S1", "Old news", std::nullopt, std::nullopt, {});
             d.draw_held_frame();
             d.draw_held_frame();
           },
       .expected = plain_sample("S1    ") + plain_sample("S2    ") + plain_sample("S3    ") +
                   "NEWS S1 >> Old news\n"},
      {.name = "paused: rows are still written as they come",
       .config = [] {
         DisplayConfig c = config(DisplayMode::Compact, 3);
         c.pause_key = true;
         return c;
       }(),
       .run =
           [&](TerminalDisplay& d) {
             d.toggle_pause();
             // The row must appear once: it is written during the pause, and the end of the pause
             // does not write it again.
             d.add_alert(row_of("AAPL"));
             d.toggle_pause();
           },
       .expected = kPlainSample},
      {.name = "a collapsed repeat is written with its count",
       .config = [] {
         DisplayConfig c = config(DisplayMode::Compact, 3);
         c.collapse_seconds = 60;
         return c;
       }(),
       .run =
           [&](TerminalDisplay& d) {
             d.add_alert(row_of("AAPL"));
             // A repeat cannot change the line already written, so it gets a line of its own with
             // the count so far.
             d.add_alert(row_of("AAPL"));
           },
       .expected = kPlainSample + plain_sample("AAPL×2")},
      {.name = "no rows shown (display_lines 0): nothing written",
       .config = config(DisplayMode::Compact, 0),
       .run =
           [&](TerminalDisplay& d) {
             // The row may be stored, but with no rows to show neither it nor its news is written.
             d.add_alert(row_of("AAPL"));
             d.update_news_context("AAPL", "News", std::nullopt, std::nullopt, {});
           },
       .expected = ""},
      {.name = "unsafe peer text stays safe",
       .config = config(DisplayMode::Compact, 3),
       .run =
           [&](TerminalDisplay& d) {
             // Drawn as plain text in a file, the replaced character still matters, since the file
             // may later be printed to a terminal. The symbol in the news line shows the same
             // replacement as in the row.
             d.add_alert(row_of("EV\x1b[2J"));
             d.update_news_context("EV\x1b[2J", "Head\rline\x1b]0;x\x07", std::nullopt, std::nullopt, {});
           },
       .expected = plain_sample("EV\uFFFD[2J") + "NEWS EV\uFFFD[2J >> Head\uFFFDline\uFFFD]0;x\uFFFD\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto display = make(c.config, c.min_tier);
    // Set before the header, because the header would otherwise reserve space for a box. The
    // comparison at the end covers the output from the header on, so it also shows that no blank
    // lines were written.
    display->set_line_output(true);
    display->set_terminal_size(TerminalSize{.columns = 40, .rows = 10});  // has no effect on lines
    display->print_header();
    EXPECT_NE(err_.drain(), "") << "the legend goes to standard error as ever";
    c.run(*display);
    EXPECT_EQ(out_.drain(), c.expected);
  }
}

}  // namespace
}  // namespace tallyglass
