#include "records/enumerations.h"

namespace tallyglass {

// The spelling tables must line up with the member order of each enumeration.
static_assert(to_string(QualityTier::C) == "C");
static_assert(to_string(TradingSession::Unknown) == "unknown");
static_assert(to_string(AlertType::MicroSqueeze) == "micro_squeeze");
static_assert(to_string(TradeRecommendation::Pass) == "PASS");
static_assert(enum_from_string<AlertType>("microsqueeze") == std::nullopt);

}  // namespace tallyglass
