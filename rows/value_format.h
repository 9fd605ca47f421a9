// Short texts for share counts, volumes and market capitalisations, as shown in the alert box.
//
//   format_float(12'300'000)   -> "12.3M"
//   format_market_cap(2.5e9)   -> "$2.5B"
//   format_volume(5'000'000'000) -> "5000.0M"
//
// Fixed-point steps round the exact binary value to the given number of decimals, ties to
// even, the way printf's %.1f does ("2500" gives "2K", 1.5e6 gives "$2M").
#pragma once

#include <cstdint>
#include <string>

namespace tallyglass {

// `format_float` writes a share count: billions with one decimal and "B", millions with one
// decimal and "M", thousands with no decimal and "K", anything up to 999 (and every negative
// count) as a plain integer.
std::string format_float(std::int64_t value);

// `format_market_cap` writes a dollar amount: "$" then billions with one decimal and "B",
// millions with no decimal and "M", thousands with no decimal and "K", or the plain amount
// with no decimal (a negative amount keeps its minus sign after the "$").
std::string format_market_cap(double value);

// `format_volume` writes a traded volume like `format_float` but without the billions step:
// millions with one decimal and "M", thousands with no decimal and "K", or the plain integer.
std::string format_volume(std::int64_t value);

}  // namespace tallyglass
