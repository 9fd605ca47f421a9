// alert_details.h: `AlertDetails`, the kind-specific measurements of an alert, a union of seven
// alternatives tagged in JSON by the member "type" (the `AlertType` spelling), which may stand
// anywhere in the object. The array form holds the tag first, then all fields in order.
//
//   tallyglass::AlertDetails details;
//   if (auto r = tallyglass::read_json(value, details); !r) ...
//   if (auto* hod = std::get_if<tallyglass::HodBreak>(&details)) use(hod->previous_hod);
//   tallyglass::alert_type_of(details);   // AlertType::HodBreak
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "records/enumerations.h"
#include "records/json.h"

namespace tallyglass {

// HodBreak is a break above the high of the day.
struct HodBreak {
  double previous_hod = 0;
  double percent_above_hod = 0;
  std::uint32_t break_count = 0;
  std::optional<Instant> bar_timestamp;
  std::optional<Instant> first_break_ts;
  std::optional<double> acceleration_ratio;
  friend bool operator==(const HodBreak&, const HodBreak&) = default;
};

// LodBreak is a break below the low of the day.
struct LodBreak {
  double previous_lod = 0;
  double percent_below_lod = 0;
  std::uint32_t break_count = 0;
  std::optional<Instant> bar_timestamp;
  std::optional<Instant> first_break_ts;
  friend bool operator==(const LodBreak&, const LodBreak&) = default;
};

// VolumeAcceleration is a sudden rise in traded volume.
struct VolumeAcceleration {
  double acceleration_ratio = 0;
  std::int64_t early_volume_avg = 0;
  std::int64_t recent_volume_avg = 0;
  std::int64_t recent_volume_total = 0;
  std::uint32_t window_seconds = 0;
  std::optional<double> price_change_pct;
  std::optional<Instant> bar_timestamp;
  friend bool operator==(const VolumeAcceleration&, const VolumeAcceleration&) = default;
};

// TopReversal is a turn down from the top; `tier` is free text.
struct TopReversal {
  std::string tier;
  double gain_from_recent_low_pct = 0;
  double hod = 0;
  std::uint64_t hod_breaks = 0;
  std::vector<std::string> signals;
  std::optional<double> rsi;
  std::string message;
  friend bool operator==(const TopReversal&, const TopReversal&) = default;
};

// BottomReversal is a turn up from the bottom; `tier` is free text.
struct BottomReversal {
  std::string tier;
  double decline_from_recent_high_pct = 0;
  double lod = 0;
  std::uint64_t lod_breaks = 0;
  std::vector<std::string> signals;
  std::optional<double> rsi;
  std::string message;
  friend bool operator==(const BottomReversal&, const BottomReversal&) = default;
};

// Squeeze is a narrowing price range before a move.
struct Squeeze {
  std::uint32_t apex_bars = 0;
  double apex_price = 0;
  double high_slope = 0;
  double low_slope = 0;
  double spread_pct = 0;
  double vwap = 0;
  double apex_vs_vwap_pct = 0;
  std::uint64_t candles_analyzed = 0;
  std::string shape;
  std::string message;
  friend bool operator==(const Squeeze&, const Squeeze&) = default;
};

// MicroSqueeze has the fields of a Squeeze, on a shorter time scale.
struct MicroSqueeze {
  std::uint32_t apex_bars = 0;
  double apex_price = 0;
  double high_slope = 0;
  double low_slope = 0;
  double spread_pct = 0;
  double vwap = 0;
  double apex_vs_vwap_pct = 0;
  std::uint64_t candles_analyzed = 0;
  std::string shape;
  std::string message;
  friend bool operator==(const MicroSqueeze&, const MicroSqueeze&) = default;
};

// AlertDetails holds one alternative; its index is the rank of the matching AlertType.
using AlertDetails = std::variant<HodBreak, LodBreak, VolumeAcceleration, TopReversal,
                                  BottomReversal, Squeeze, MicroSqueeze>;

// alert_type_of is the AlertType whose spelling tags the alternative held.
inline AlertType alert_type_of(const AlertDetails& details) noexcept {
  return static_cast<AlertType>(details.index());
}

// read_json reads AlertDetails from an object (tag "type" anywhere) or an array (tag first).
// Errors inside the details are reported at the end of the details value, or at the position
// the value is pinned to. Other values fail with "invalid type: {}, expected internally tagged
// enum AlertDetails".
JsonStatus read_json(JsonValue value, AlertDetails& out);

}  // namespace tallyglass
