// The report of a failed startup.
//
//   ErrorReport report{"Failed to load config from x.toml", {"Failed to read config: x.toml", "No such ..."}};
//   std::string text = format_error_report(report);
//   // Error: Failed to load config from x.toml
//   //
//   // Caused by:
//   //     0: Failed to read config: x.toml
//   //     1: No such ...
#pragma once

#include <string>
#include <vector>

namespace tallyglass {

// ErrorReport is a failure with its outermost message and its chain of causes,
// outermost first.
struct ErrorReport {
  std::string message;
  std::vector<std::string> causes;
};

// format_error_report renders the report for standard error, ending with a line
// end. A single cause stands alone, indented four spaces; several are numbered.
// A cause that spans lines keeps its later lines under its first. Control
// characters in the texts (a configuration value may hold any) are escaped, so
// that the report cannot act on the terminal.
std::string format_error_report(const ErrorReport& report);

}  // namespace tallyglass
