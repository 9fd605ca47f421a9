// process_cpu.h: the CPU time the whole benchmark process has used (every thread, user and
// system), to report a source benchmark's CPU per row beside its rate. With the feed in a
// process of its own (scripts/bench), that is the source's side alone; with an in-process feed
// it includes the feed.
//
//   const double before = tallyglass::process_cpu_seconds();
//   for (auto _ : state) { ... }
//   tallyglass::report_cpu_per_row(state, process_cpu_seconds() - before, rows);
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>

namespace tallyglass {

inline double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// report_cpu_per_row sets the counter cpu_us_per_row: microseconds of CPU per row taken.
inline void report_cpu_per_row(benchmark::State& state, double cpu_seconds, std::int64_t rows) {
  if (rows > 0) state.counters["cpu_us_per_row"] = cpu_seconds * 1e6 / static_cast<double>(rows);
}

}  // namespace tallyglass
