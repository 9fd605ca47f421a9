// Reading typical records next to a bare RapidJSON SAX parse of the same bytes (a handler that
// does nothing), to keep the typed readers' cost in proportion to tokenising.
#include <benchmark/benchmark.h>
#include <rapidjson/reader.h>

#include "records/alert.h"
#include "records/news.h"
#include "records/testdata/samples.h"

namespace tallyglass {
namespace {

void BareSax(benchmark::State& state, std::string_view bytes) {
  // StringStream reads up to a null character, which a string_view does not promise, so the text
  // is copied into a std::string, once and outside the timed loop.
  const std::string text(bytes);
  for (auto _ : state) {
    // A new Reader in each pass keeps no stack memory from the pass before, so that allocation is
    // part of the measured cost.
    rapidjson::Reader reader;
    rapidjson::BaseReaderHandler<> handler;
    rapidjson::StringStream stream(text.c_str());
    auto result = reader.Parse(stream, handler);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Times JsonDocument::parse and the destruction of its result, without calling root() or finish().
// Set beside the Typed run, it shows how much of the cost lies in filling the record.
void DocumentOnly(benchmark::State& state, std::string_view bytes) {
  for (auto _ : state) {
    JsonDocument doc = JsonDocument::parse(bytes);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_EvaluatedAlert_BareSax(benchmark::State& state) { BareSax(state, samples::kEvaluatedAlert); }
void BM_EvaluatedAlert_Document(benchmark::State& state) {
  DocumentOnly(state, samples::kEvaluatedAlert);
}
void BM_EvaluatedAlert_Typed(benchmark::State& state) {
  for (auto _ : state) {
    auto alert = EvaluatedAlert::from_json_bytes(samples::kEvaluatedAlert);
    // A rejected sample marks the run as an error with the reader's message, so the time of a
    // failed read does not pass for a result.
    if (!alert) state.SkipWithError(alert.error().what().c_str());
    benchmark::DoNotOptimize(alert);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * samples::kEvaluatedAlert.size()));
}

void BM_NewsContext_BareSax(benchmark::State& state) { BareSax(state, samples::kNewsContext); }
void BM_NewsContext_Typed(benchmark::State& state) {
  for (auto _ : state) {
    auto news = NewsContext::from_json_bytes(samples::kNewsContext);
    if (!news) state.SkipWithError(news.error().what().c_str());
    benchmark::DoNotOptimize(news);
  }
  // Counts the same bytes as BareSax does for this sample, so the two throughputs compare
  // directly.
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * samples::kNewsContext.size()));
}

BENCHMARK(BM_EvaluatedAlert_BareSax);
BENCHMARK(BM_EvaluatedAlert_Document);
BENCHMARK(BM_EvaluatedAlert_Typed);
BENCHMARK(BM_NewsContext_BareSax);
BENCHMARK(BM_NewsContext_Typed);

}  // namespace
}  // namespace tallyglass
