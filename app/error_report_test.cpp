/*
 * Checks format_error_report by exact comparison of whole reports. A table pairs each Error, built
 * by chain from a flat list of causes, with its expected text, and one loop runs every row.
 */
#include "app/error_report.h"

#include <gtest/gtest.h>

namespace tallyglass {
namespace {

// chain is an Error with the given message over the given causes, outermost first.
Error chain(std::string message, std::vector<std::string> causes) {
  // This must come first, since back() on an empty vector is undefined.
  if (causes.empty()) return Error(std::move(message));
  Error inner(causes.back());
  // Wraps from the inside out, starting at the second-last cause because inner already holds the
  // last. The test precedes the decrement, so the unsigned n is never used after passing zero:
  // three causes give n = 1, then 0, and one cause skips the loop.
  for (std::size_t n = causes.size() - 1; n-- > 0;) inner = Error::wrap(causes[n], std::move(inner));
  return Error::wrap(std::move(message), std::move(inner));
}

TEST(ErrorReport, Layouts) {
  struct Case {
    const char* name;
    Error error;
    const char* text;
  };
  const Case cases[] = {
      {"no cause", chain("Failed to enable raw mode", {}), "Error: Failed to enable raw mode\n"},
      {"one cause", chain("Outer", {"inner"}), "Error: Outer\n\nCaused by:\n    inner\n"},
      {"two causes",
       chain("Failed to load config from tallyglass.toml",
             {"Failed to read config: tallyglass.toml", "No such file or directory (os error 2)"}),
       "Error: Failed to load config from tallyglass.toml\n\nCaused by:\n"
       "    0: Failed to read config: tallyglass.toml\n"
       "    1: No such file or directory (os error 2)\n"},
      {"multi-line cause",
       chain("Failed to load config from x.toml",
             {"Failed to parse config: x.toml", "TOML parse error at line 1, column 1\nmissing field `agent`"}),
       "Error: Failed to load config from x.toml\n\nCaused by:\n"
       "    0: Failed to parse config: x.toml\n"
       "    1: TOML parse error at line 1, column 1\n"
       "       missing field `agent`\n"},
      {"multi-line single cause", chain("Outer", {"a\nb"}), "Error: Outer\n\nCaused by:\n    a\n    b\n"},
      {"control characters from a configuration value",
       chain("Failed to load config from x\x1b]2;PWNED\x07.toml\r",
             {"Failed to parse config: x", "TOML parse error at line 1, column 1\nunknown variant `\x1b[2J\u202e`"}),
       "Error: Failed to load config from x\\u{1b}]2;PWNED\\u{7}.toml\\r\n\nCaused by:\n"
       "    0: Failed to parse config: x\n"
       "    1: TOML parse error at line 1, column 1\n"
       "       unknown variant `\\u{1b}[2J\\u{202e}`\n"},
      {"printable text, non-ASCII included, unchanged",
       chain("Failed to load config from café/日本.toml", {"µ ✓"}),
       "Error: Failed to load config from café/日本.toml\n\nCaused by:\n    µ ✓\n"},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ doesn't stop the loop, so the trace tells which row failed.
    SCOPED_TRACE(c.name);
    // The left side is a std::string, so this compares contents, not pointers.
    EXPECT_EQ(format_error_report(c.error), c.text);
  }
}

}  // namespace
}  // namespace tallyglass
