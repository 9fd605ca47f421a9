#include "app/error_report.h"

#include <gtest/gtest.h>

namespace tallyglass {
namespace {

TEST(ErrorReport, Layouts) {
  struct Case {
    const char* name;
    ErrorReport report;
    const char* text;
  };
  const Case cases[] = {
      {"no cause", {"Failed to enable raw mode", {}}, "Error: Failed to enable raw mode\n"},
      {"one cause", {"Outer", {"inner"}}, "Error: Outer\n\nCaused by:\n    inner\n"},
      {"two causes",
       {"Failed to load config from tallyglass.toml",
        {"Failed to read config: tallyglass.toml", "No such file or directory (os error 2)"}},
       "Error: Failed to load config from tallyglass.toml\n\nCaused by:\n"
       "    0: Failed to read config: tallyglass.toml\n"
       "    1: No such file or directory (os error 2)\n"},
      {"multi-line cause",
       {"Failed to load config from x.toml",
        {"Failed to parse config: x.toml", "TOML parse error at line 1, column 1\nmissing field `agent`"}},
       "Error: Failed to load config from x.toml\n\nCaused by:\n"
       "    0: Failed to parse config: x.toml\n"
       "    1: TOML parse error at line 1, column 1\n"
       "       missing field `agent`\n"},
      {"multi-line single cause", {"Outer", {"a\nb"}}, "Error: Outer\n\nCaused by:\n    a\n    b\n"},
      {"control characters from a configuration value",
       {"Failed to load config from x\x1b]2;PWNED\x07.toml\r",
        {"Failed to parse config: x", "TOML parse error at line 1, column 1\nunknown variant `\x1b[2J\u202e`"}},
       "Error: Failed to load config from x\\u{1b}]2;PWNED\\u{7}.toml\\r\n\nCaused by:\n"
       "    0: Failed to parse config: x\n"
       "    1: TOML parse error at line 1, column 1\n"
       "       unknown variant `\\u{1b}[2J\\u{202e}`\n"},
      {"printable text, non-ASCII included, unchanged",
       {"Failed to load config from café/日本.toml", {"µ ✓"}},
       "Error: Failed to load config from café/日本.toml\n\nCaused by:\n    µ ✓\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_error_report(c.report), c.text);
  }
}

}  // namespace
}  // namespace tallyglass
