/*
 * Pins the quote's length at its edges: text that fits, a plain cut, and cuts that land on
 * continuation bytes.
 */
#include "base/log_quote.h"

#include <gtest/gtest.h>

#include <string>

namespace tallyglass {
namespace {

TEST(LogQuote, KeepsTheFirstKibibyteAndNotesTheSize) {
  struct Case {
    const char* name;
    std::string text;
    std::string quoted;
  };
  const std::string kib(kLogQuoteBytes, 'x');
  // The two characters take three bytes each, so the size is 1023 + 6 = 1029; byte 1024 is inside
  // the first, and the cut backs up to 1023. In the run of 0x80 no character start is found, so
  // backing up stops after three steps, at 1021.
  const Case cases[] = {
      {"short", "not json", "not json"},
      {"exactly 1 KiB", kib, kib},
      {"10 MB", kib + std::string(10485760 - kLogQuoteBytes, 'y'), kib + "... (10485760 bytes)"},
      {"a character across the cut", std::string(kLogQuoteBytes - 1, 'a') + "日本", std::string(kLogQuoteBytes - 1, 'a') +
                                                                                        "... (1029 bytes)"},
      {"bytes that are not UTF-8", std::string(kLogQuoteBytes + 10, '\x80'), std::string(kLogQuoteBytes - 3, '\x80') +
                                                                                "... (1034 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote_for_log(c.text), c.quoted);
  }
}

}  // namespace
}  // namespace tallyglass
