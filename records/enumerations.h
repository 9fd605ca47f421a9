// enumerations.h: the closed vocabularies shared by the alert records and the display row:
// quality tier, trading session, alert type and trade recommendation, with their exact JSON
// spellings. A member's rank is its underlying value; comparisons and table look-ups use it.
//
//   tallyglass::QualityTier tier = tallyglass::QualityTier::B;
//   tallyglass::to_string(tier);                                   // "B"
//   tallyglass::enum_from_string<tallyglass::QualityTier>("C");    // QualityTier::C
//   tallyglass::enum_from_string<tallyglass::QualityTier>("c");    // std::nullopt
//   tallyglass::EnumInfo<tallyglass::QualityTier>::expected;       // "one of `A`, `B`, `C`"
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tallyglass {

// QualityTier grades an alert; A is best and ranks before B before C.
enum class QualityTier : std::uint8_t { A, B, C };

// TradingSession is the market session in which an alert fired.
enum class TradingSession : std::uint8_t { Premarket, Regular, Afterhours, Unknown };

// AlertType is the kind of an alert; the same spellings tag the variants of AlertDetails.
enum class AlertType : std::uint8_t {
  HodBreak,
  LodBreak,
  VolumeAcceleration,
  TopReversal,
  BottomReversal,
  Squeeze,
  MicroSqueeze,
};

// TradeRecommendation is the verdict of the evaluation stage on an alert.
enum class TradeRecommendation : std::uint8_t { Take, Caution, Pass };

// EnumInfo<E> holds the JSON spellings of E in rank order, the enumeration's name and the
// expectation text used by "unknown variant" errors.
template <class E>
struct EnumInfo;

template <>
struct EnumInfo<QualityTier> {
  static constexpr std::string_view name = "QualityTier";
  static constexpr std::array<std::string_view, 3> spellings{"A", "B", "C"};
  static constexpr std::string_view expected = "one of `A`, `B`, `C`";
};

template <>
struct EnumInfo<TradingSession> {
  static constexpr std::string_view name = "TradingSession";
  static constexpr std::array<std::string_view, 4> spellings{"premarket", "regular", "afterhours",
                                                             "unknown"};
  static constexpr std::string_view expected =
      "one of `premarket`, `regular`, `afterhours`, `unknown`";
};

template <>
struct EnumInfo<AlertType> {
  static constexpr std::string_view name = "AlertType";
  static constexpr std::array<std::string_view, 7> spellings{
      "hod_break",       "lod_break", "volume_acceleration", "top_reversal",
      "bottom_reversal", "squeeze",   "micro_squeeze"};
  static constexpr std::string_view expected =
      "one of `hod_break`, `lod_break`, `volume_acceleration`, `top_reversal`, "
      "`bottom_reversal`, `squeeze`, `micro_squeeze`";
};

template <>
struct EnumInfo<TradeRecommendation> {
  static constexpr std::string_view name = "TradeRecommendation";
  static constexpr std::array<std::string_view, 3> spellings{"TAKE", "CAUTION", "PASS"};
  static constexpr std::string_view expected = "one of `TAKE`, `CAUTION`, `PASS`";
};

// JsonEnum is satisfied by the four enumerations above.
template <class E>
concept JsonEnum = requires { EnumInfo<E>::spellings; };

// rank gives a member's position in its table (0 for the first member).
template <JsonEnum E>
constexpr std::size_t rank(E e) {
  return static_cast<std::size_t>(e);
}

// to_string gives a member's exact JSON spelling.
template <JsonEnum E>
constexpr std::string_view to_string(E e) {
  return EnumInfo<E>::spellings[rank(e)];
}

// enum_from_string compares text byte for byte with the spellings of E (case-sensitive, no
// trimming, no aliases) and yields the matching member or nothing.
template <JsonEnum E>
constexpr std::optional<E> enum_from_string(std::string_view text) {
  const auto& spellings = EnumInfo<E>::spellings;
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    if (spellings[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace tallyglass
