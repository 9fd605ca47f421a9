/*
 * Looks up the local zone's UTC offset for an instant with localtime_r.
 */
#include "rows/local_time.h"

#include <ctime>

namespace tallyglass {

LocalTime to_local_time(Instant instant) {
  // floor goes to the earlier second even before 1970: half a second before the epoch becomes -1,
  // not 0.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(instant);
  const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return LocalTime{.utc = instant};
  return LocalTime{.utc = instant, .offset = std::chrono::seconds{local.tm_gmtoff}};
}

LocalTime local_now() {
  return to_local_time(std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now()));
}

}  // namespace tallyglass
