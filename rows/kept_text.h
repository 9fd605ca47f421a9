// Bounds on the texts a row keeps. A program may hold many rows for as long as it runs, and
// every text of a row comes from a peer: a row that kept whatever the server sent could pin
// megabytes each. A row keeps the first kKeptTextChars characters of each text and the first
// kKeptListItems items of each list, which holds a row under about 64 KiB even after every
// character was made safe (a replaced character is at most 4 bytes, as a kept one is). These
// bounds are the rows layer's own: whoever shows a row draws no more of a text or a list than
// they keep, and checks that on its side.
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

// keep_bounded cuts every text and list of a row. A text field added to AlertRow is cut here
// too.
void keep_bounded(AlertRow& row);

// keep_bounded cuts every text and list of a news context, its articles included (at most
// kKeptListItems of them).
void keep_bounded(NewsContext& news);

}  // namespace tallyglass
