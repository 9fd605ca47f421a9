// The bounds on what a row keeps (rows/kept_text.h) checked against the real display: a row
// cut to its kept prefixes draws exactly the bytes the whole row draws.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/display/terminal_display.h"
#include "rows/kept_text.h"

namespace tallyglass {
namespace {

// The display owns the sink but the caller owns the string, which must outlive the display and can
// be read after it is gone.
class StringSink final : public OutputSink {
 public:
  explicit StringSink(std::string* out) : out_(out) {}
  void write(std::string_view bytes) override { out_->append(bytes); }

 private:
  std::string* out_;
};

// The same time on each call, so two displays under comparison cannot differ by when they drew.
LocalTime fixed_clock() { return LocalTime{}; }

// frames draws the row in a box of the given mode, then attaches news to it, and returns
// everything written.
std::string frames(const AlertRow& row, DisplayMode mode, const std::string& headline,
                   const std::vector<std::string>& keywords) {
  // Declared before the display, so that both strings are destroyed after it and its sinks never
  // point at a dead one.
  std::string out;
  std::string err;
  DisplayConfig config;
  config.display_mode = mode;
  TerminalDisplay display{config, QualityTier::C, std::make_unique<StringSink>(&out),
                          std::make_unique<StringSink>(&err), fixed_clock};
  display.add_alert(row);
  display.update_news_context(row.symbol, headline, std::nullopt, 0.9f, keywords);
  return out;
}

TEST(KeptRow, DrawsTheSameBytesAsTheWholeRow) {
  auto repeat = [](std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  struct Case {
    const char* name;
    std::string company, sector, industry, source, headline;
    std::vector<std::string> keywords;
  };
  // Characters of two bytes (é), three (日) and four (😀) test cuts that could fall inside a
  // character; the third case adds control characters and bytes that are not valid UTF-8.
  const Case cases[] = {
      {"ASCII far past every cut", repeat("Company ", 100'000), repeat("Sector ", 1000), repeat("Industry ", 1000),
       repeat("src", 1000), repeat("Headline ", 10'000), std::vector<std::string>(1000, repeat("kw", 500))},
      {"wide and accented characters", repeat("日本語", 1000), repeat("é", 1000), repeat("ü", 300), repeat("😀", 500),
       repeat("ñ", 5000), {repeat("日", 400), "x"}},
      {"control characters and broken UTF-8", repeat("\x1b[2J", 1000), repeat("\xff", 1000), "\r\t",
       repeat("\xc2\x9b", 400), repeat("a\rb\tc", 1000), std::vector<std::string>(40, "\x1b")},
      {"sector only, just over a cut", std::string(31, 'c'), std::string(86, 's'), "", "", std::string(83, 'h'),
       std::vector<std::string>(15, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AlertRow row;
    row.symbol = "SYM";
    row.volume_display = "1.2M";
    row.tier_display = "A";
    row.tier = QualityTier::A;
    row.company_name = c.company;
    row.sector = c.sector;
    // An empty industry is not assigned, so the last case draws a row whose industry was never
    // set.
    if (!c.industry.empty()) row.industry = c.industry;
    row.data_source = c.source;
    // Ten million bytes here and a million in details: whatever keep_bounded does to them must not
    // show in the output.
    row.reasoning.assign(100, std::string(100'000, 'r'));
    row.details = std::string(1'000'000, 'd');
    row.has_breaking_news = true;
    row.breaking_news_keywords = c.keywords;
    row.news_headline = c.headline;

    // The whole row stays untouched as the reference; only this copy is cut.
    AlertRow kept = row;
    keep_bounded(kept);
    // The headline and keywords also reach the display through update_news_context, outside the
    // row, so they are cut separately here.
    std::string headline = c.headline;
    std::vector<std::string> keywords = c.keywords;
    keep_prefix(headline);
    keep_bounded(keywords);
    for (DisplayMode mode : {DisplayMode::Standard, DisplayMode::Compact}) {
      EXPECT_EQ(frames(kept, mode, headline, keywords), frames(row, mode, c.headline, c.keywords));
      AlertRow company_line = row;  // without news, the second line shows the company text
      company_line.has_breaking_news = false;
      AlertRow kept_company_line = kept;
      // Cleared after the cut, so keep_bounded has seen the same row as in the comparison above.
      kept_company_line.has_breaking_news = false;
      std::string out_whole, out_kept, err;
      // Drawn without frames, whose call to update_news_context would attach news to the row
      // again. Both outputs start empty for each mode, and err is collected but not compared.
      for (auto [r, out] : {std::pair{&company_line, &out_whole}, std::pair{&kept_company_line, &out_kept}}) {
        DisplayConfig config;
        config.display_mode = mode;
        TerminalDisplay display{config, QualityTier::C, std::make_unique<StringSink>(out),
                                std::make_unique<StringSink>(&err), fixed_clock};
        display.add_alert(*r);
      }
      EXPECT_EQ(out_kept, out_whole);
    }
  }
}

}  // namespace
}  // namespace tallyglass
