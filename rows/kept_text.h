// Bounds on the texts a row keeps. The display keeps up to max_alerts rows (1,000 by default)
// for as long as the program runs, and every text of a row comes from a peer: a row that kept
// whatever the server sent could pin megabytes each. A row keeps a prefix of each text and of
// each list, long enough that the alert box draws exactly what it would have drawn from the
// whole text:
//   - the box is 100 columns wide; the widest cut field is the company text (85 characters:
//     company name cut at 30, sector and industry at 35, the data source) and the news
//     headline (82); the news column joins at most 12 bytes of keywords; the other drawn
//     fields (symbol, volume, country, float, tier) are drawn whole and a value longer than
//     the whole box already breaks it;
//   - reasoning, reversal signals, details and the other texts are not drawn at all.
// So 256 characters per text (two and a half box widths) and 16 items per list change no byte
// of the box, and hold a row under about 64 KiB even after every character was made safe
// (a replaced character is at most 4 bytes, as a kept one is).
//
//   tallyglass::keep_bounded(row);    // before the row is queued or stored
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "records/news.h"
#include "rows/alert_row.h"

namespace tallyglass {

// kKeptTextChars is the most characters a kept text holds. A byte that does not belong to a
// well-formed UTF-8 sequence counts as one character.
inline constexpr std::size_t kKeptTextChars = 256;

// kKeptListItems is the most items a kept list holds.
inline constexpr std::size_t kKeptListItems = 16;

// keep_prefix cuts text to its first `chars` characters, on a character boundary.
void keep_prefix(std::string& text, std::size_t chars = kKeptTextChars);

// keep_bounded cuts a list to its first kKeptListItems items and each item to kKeptTextChars.
void keep_bounded(std::vector<std::string>& list);

// keep_bounded cuts every text and list of a row.
void keep_bounded(AlertRow& row);

// keep_bounded cuts every text and list of a news context, its articles included (at most
// kKeptListItems of them).
void keep_bounded(NewsContext& news);

}  // namespace tallyglass
