// Cost of one full frame: a standard-mode box of 50 alerts (100 body lines) built and handed to
// an in-memory sink.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
void render_standard_50(benchmark::State& state, std::optional<TerminalSize> size) {
  DisplayConfig config;
  config.display_mode = DisplayMode::Standard;
  config.display_lines = 50;
  config.audio_alerts = false;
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

}  // namespace
}  // namespace tallyglass
