// Cost of one full frame: a standard-mode box of 50 alerts (100 body lines) built and handed to
// an in-memory sink; and what the symbol and kind filter and the repeat collapse add to each
// alert, to be read against the cost of a frame (BM_RenderStandard50, BM_RenderDefaultBox).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/display/alert_filter.h"
#include "app/display/terminal_display.h"

namespace tallyglass {
namespace {

using namespace std::chrono_literals;

class MemorySink final : public OutputSink {
 public:
  void write(std::string_view bytes) override {
    bytes_ += bytes.size();
    last_ = bytes.size();
  }
  std::size_t bytes_ = 0;
  std::size_t last_ = 0;
};

AlertRow bench_row(int i) {
  AlertRow row;
  const Instant t = Instant{} + 20'000 * 24h + 14h + 30min + std::chrono::seconds{i};
  row.timestamp = LocalTime{.utc = t, .offset = -5h};
  row.bar_timestamp = LocalTime{.utc = t - 5s, .offset = -5h};
  row.symbol = i % 2 ? "AAPL" : "NVDA";
  row.alert_type = static_cast<AlertType>(i % 7);
  row.alert_type_code = alert_type_code_of(row.alert_type);
  row.price = 187.25 + i;
  row.move_percent = 2.35;
  row.volume_display = "1.2M";
  row.volume_ratio = 3.5;
  row.tier = static_cast<QualityTier>(i % 3);
  row.tier_display = std::string(to_string(row.tier));
  row.country = "US";
  row.float_display = "15.2M(12%)";
  row.reverse_split_date = Instant{} + 19'800 * 24h;
  row.company_name = "Apple Inc.";
  row.sector = "Technology";
  row.industry = "Consumer Electronics";
  row.data_source = "polygon";
  if (i % 3 == 0) {
    row.has_breaking_news = true;
    row.breaking_news_keywords = {"FDA", "merger"};
    row.news_headline = "Company announces FDA approval of its lead candidate";
    row.news_sentiment = 0.8f;
  }
  return row;
}

// A standard-mode box of 50 rows (104 lines). The terminal size, when given, turns on the fitting
// of the frame to it: 200x110 fits the whole box (every line measured, none cut), 100x110 cuts
// every line, 80x24 cuts every line and draws 19 body lines.
void render_box(benchmark::State& state, const DisplayConfig& config, std::optional<TerminalSize> size);

void render_standard_50(benchmark::State& state, std::optional<TerminalSize> size) {
  DisplayConfig config;
  config.display_mode = DisplayMode::Standard;
  config.display_lines = 50;
  config.audio_alerts = false;
  render_box(state, config, size);
}

// render_box measures the frames of a box of 60 stored rows on a terminal of the given size.
void render_box(benchmark::State& state, const DisplayConfig& config, std::optional<TerminalSize> size) {
  auto out = std::make_unique<MemorySink>();
  MemorySink* sink = out.get();
  TerminalDisplay display{config, QualityTier::C, std::move(out), std::make_unique<MemorySink>(),
                          [] { return LocalTime{.utc = Instant{} + 45296s}; }};
  display.set_terminal_size(size);
  for (int i = 0; i < 60; ++i) display.add_alert(bench_row(i));
  for (auto _ : state) {
    display.render();
    benchmark::DoNotOptimize(sink->bytes_);
  }
  state.counters["frame_bytes"] = static_cast<double>(sink->last_);
}

void BM_RenderStandard50(benchmark::State& state) { render_standard_50(state, std::nullopt); }
BENCHMARK(BM_RenderStandard50);

void BM_RenderStandard50OnTerminal200x110(benchmark::State& state) {
  render_standard_50(state, TerminalSize{.columns = 200, .rows = 110});
}
BENCHMARK(BM_RenderStandard50OnTerminal200x110);

void BM_RenderStandard50OnTerminal100x110(benchmark::State& state) {
  render_standard_50(state, TerminalSize{.columns = 100, .rows = 110});
}
BENCHMARK(BM_RenderStandard50OnTerminal100x110);

void BM_RenderStandard50OnTerminal80x24(benchmark::State& state) {
  render_standard_50(state, TerminalSize{.columns = 80, .rows = 24});
}
BENCHMARK(BM_RenderStandard50OnTerminal80x24);

// The same box with wide text in every row: a company name in Japanese, an emoji headline.
void BM_RenderStandard50WideText(benchmark::State& state) {
  DisplayConfig config;
  config.display_mode = DisplayMode::Standard;
  config.display_lines = 50;
  config.audio_alerts = false;
  auto out = std::make_unique<MemorySink>();
  MemorySink* sink = out.get();
  TerminalDisplay display{config, QualityTier::C, std::move(out), std::make_unique<MemorySink>(),
                          [] { return LocalTime{.utc = Instant{} + 45296s}; }};
  display.set_terminal_size(TerminalSize{.columns = 200, .rows = 110});
  for (int i = 0; i < 60; ++i) {
    AlertRow row = bench_row(i);
    row.company_name = "株式会社トヨタ自動車";
    if (row.news_headline) row.news_headline = "Shares 🚀 after FDA approval of its lead candidate 📈";
    display.add_alert(std::move(row));
  }
  for (auto _ : state) {
    display.render();
    benchmark::DoNotOptimize(sink->bytes_);
  }
  state.counters["frame_bytes"] = static_cast<double>(sink->last_);
}
BENCHMARK(BM_RenderStandard50WideText);

// The default box (standard mode, 3 rows), the smallest frame a run draws.
void BM_RenderDefaultBox(benchmark::State& state) {
  DisplayConfig config;
  config.audio_alerts = false;
  render_box(state, config, std::nullopt);
}
BENCHMARK(BM_RenderDefaultBox);

// The filter's check of one alert, for a filter of `range(0)` symbols and two kinds, on rows of 64
// symbols in turn (in lower case, so every compare folds the case), a quarter of them listed.
void BM_FilterCheck(benchmark::State& state) {
  FilterConfig config;
  for (int i = 0; i < state.range(0); ++i) config.symbols.push_back(fmt::format("SYM{:03}", i * 4));
  config.kinds = {AlertType::HodBreak, AlertType::Squeeze};
  const AlertFilter filter{config};
  std::vector<AlertRow> rows;
  for (int i = 0; i < 64; ++i) {
    AlertRow row = bench_row(i);
    row.symbol = fmt::format("sym{:03}", i);
    rows.push_back(std::move(row));
  }
  std::size_t i = 0;
  std::size_t admitted = 0;
  for (auto _ : state) {
    const AlertRow& row = rows[i++ % rows.size()];
    admitted += filter.admits(row.symbol, row.alert_type) ? 1 : 0;
    benchmark::DoNotOptimize(admitted);
  }
}
BENCHMARK(BM_FilterCheck)->Arg(1)->Arg(20)->Arg(500);

// One alert taken into a display of 1,000 stored rows of distinct symbols while frames are held
// (as in a run of waiting events), so that only the intake is measured: the row's copy, its safe
// text, the store. collapse:0 is without collapse; collapse:60 with a window of 60 seconds,
// either a new symbol (repeat:0, the search goes through all 1,000 rows and finds none) or a
// repeat of the oldest row (repeat:1, found last, moved to the top). The difference to
// collapse:0 is what the collapse costs each alert.
void BM_AddAlertHeld(benchmark::State& state) {
  DisplayConfig config;
  config.display_lines = 50;
  config.audio_alerts = false;
  config.collapse_seconds = static_cast<std::uint64_t>(state.range(0));
  const bool repeats = state.range(1) != 0;
  TerminalDisplay display{config, QualityTier::C, std::make_unique<MemorySink>(), std::make_unique<MemorySink>(),
                          [] { return LocalTime{.utc = Instant{} + 45296s}; }};
  std::vector<AlertRow> rows;
  for (int i = 0; i < 2000; ++i) {
    AlertRow row = bench_row(i);
    row.alert_type = AlertType::HodBreak;
    row.timestamp = bench_row(0).timestamp;
    row.symbol = fmt::format("S{:04}", repeats ? i % 1000 : i);
    rows.push_back(std::move(row));
  }
  for (int i = 0; i < 1000; ++i) display.add_alert(rows[static_cast<std::size_t>(i)]);
  display.hold_frames();
  std::size_t i = 1000;
  for (auto _ : state) {
    display.add_alert(rows[i]);
    i = i + 1 < rows.size() ? i + 1 : (repeats ? 1000 : 0);
    benchmark::DoNotOptimize(display.alerts().size());
  }
  display.draw_held_frame();
}
BENCHMARK(BM_AddAlertHeld)->ArgNames({"collapse", "repeat"})->Args({0, 0})->Args({60, 0})->Args({60, 1});

}  // namespace
}  // namespace tallyglass
