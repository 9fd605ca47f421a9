/*
 * Checks that spellings, ranks and look-ups of the enumerations agree. One test goes from index to
 * member to spelling and back, one feeds near misses to enum_from_string, and one fixes the order
 * in which quality tiers compare.
 */
#include "records/enumerations.h"

#include <gtest/gtest.h>

namespace tallyglass {
namespace {

TEST(Enumerations, SpellingsRoundTripInRankOrder) {
  // The bound is the table's own size, so a spelling added to it is covered without a change here.
  for (std::size_t i = 0; i < EnumInfo<AlertType>::spellings.size(); ++i) {
    const auto type = static_cast<AlertType>(i);
    SCOPED_TRACE(to_string(type));
    EXPECT_EQ(rank(type), i);
    EXPECT_EQ(enum_from_string<AlertType>(to_string(type)), type);
  }
  EXPECT_EQ(to_string(QualityTier::B), "B");
  EXPECT_EQ(to_string(TradingSession::Afterhours), "afterhours");
  EXPECT_EQ(to_string(TradeRecommendation::Caution), "CAUTION");
  EXPECT_EQ(rank(TradeRecommendation::Caution), 1u);
}

TEST(Enumerations, OnlyExactSpellingsAreKnown) {
  struct Case {
    std::string_view text;
    std::optional<QualityTier> tier;
  };
  // A different letter case or a space on either side spoils the match, and empty text matches no
  // tier.
  const Case cases[] = {
      {"A", QualityTier::A}, {"C", QualityTier::C}, {"a", std::nullopt},
      {" B", std::nullopt},  {"B ", std::nullopt},  {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(enum_from_string<QualityTier>(c.text), c.tier);
  }
  EXPECT_EQ(enum_from_string<TradingSession>("Unknown"), std::nullopt);
  EXPECT_EQ(enum_from_string<TradingSession>("unknown"), TradingSession::Unknown);
}

TEST(Enumerations, TiersRankBestFirst) {
  // A tier passes a minimum when its rank is at most the minimum's rank.
  auto admits = [](QualityTier minimum, QualityTier tier) { return rank(tier) <= rank(minimum); };
  EXPECT_TRUE(admits(QualityTier::B, QualityTier::A));
  EXPECT_TRUE(admits(QualityTier::B, QualityTier::B));
  // C has rank 2 and the minimum B has rank 1, so C is refused.
  EXPECT_FALSE(admits(QualityTier::B, QualityTier::C));
  EXPECT_FALSE(admits(QualityTier::A, QualityTier::B));
  EXPECT_TRUE(admits(QualityTier::C, QualityTier::C));
}

}  // namespace
}  // namespace tallyglass
