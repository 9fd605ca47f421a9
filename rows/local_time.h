// An instant together with the UTC offset of the local time zone at that instant, so that it
// can be shown as the wall-clock time the user expects while staying comparable as an instant.
//
//   auto t = tallyglass::to_local_time(std::chrono::system_clock::now());
//   t.time_of_day();   // hours, minutes, seconds in the local zone
#pragma once

#include <chrono>

#include "records/rfc3339.h"

namespace tallyglass {

// LocalTime is an instant with the offset from UTC of the zone it is shown in.
struct LocalTime {
  Instant utc;
  std::chrono::seconds offset{0};

  // wall_clock is the instant, in whole seconds, moved by the offset: its date and time of day
  // read as local. It is counted in seconds, so that the instants at either end of the range an
  // Instant holds (1677 and 2262) do not overflow when the offset moves them further out.
  [[nodiscard]] std::chrono::local_seconds wall_clock() const {
    const auto whole = std::chrono::floor<std::chrono::seconds>(utc.time_since_epoch());
    return std::chrono::local_seconds{whole + offset};
  }

  // time_of_day is the local wall-clock time within its day, in whole seconds.
  [[nodiscard]] std::chrono::hh_mm_ss<std::chrono::seconds> time_of_day() const {
    const auto wall = wall_clock();
    return std::chrono::hh_mm_ss<std::chrono::seconds>{wall - std::chrono::floor<std::chrono::days>(wall)};
  }

  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

// to_local_time pairs an instant with the offset of the process's local time zone (the TZ
// environment variable, else the system's zone) at that instant; offset 0 when the zone
// cannot be determined.
[[nodiscard]] LocalTime to_local_time(Instant instant);

// local_now is the current time in the local time zone.
[[nodiscard]] LocalTime local_now();

}  // namespace tallyglass
