/*
 * Builds the report in one string: each cause is split at its newlines and every piece passes
 * through append_escaped, while the layout's own breaks and indents are added directly.
 */
#include "app/error_report.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "app/text_escape.h"

namespace tallyglass {

std::string format_error_report(const Error& error) {
  std::string out = "Error: ";
  append_escaped(out, error.message());
  const std::vector<std::string>& causes = error.causes();
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    bool numbered = causes.size() > 1;
    for (std::size_t n = 0; n < causes.size(); ++n) {
      out += '\n';
      out += numbered ? fmt::format("{:>5}: ", n) : std::string(4, ' ');
      std::string_view text = causes[n];
      for (std::size_t start = 0;;) {
        std::size_t end = text.find('\n', start);
        // On the last piece end is npos, so the count is huge and substr clamps it to the rest.
        append_escaped(out, text.substr(start, end - start));
        if (end == std::string_view::npos) break;
        out += '\n';
        // Seven columns match the numbered prefix: five for the index, two for ": ".
        out += std::string(numbered ? 7 : 4, ' ');
        start = end + 1;
      }
    }
  }
  out += '\n';
  return out;
}

}  // namespace tallyglass
