// The report of a failed run on standard error: an Error's message and its chain of causes.
//
//   Error failure = Error::wrap("Failed to load config from x.toml",
//                               Error::wrap("Failed to read config: x.toml", Error("No such ...")));
//   std::string text = format_error_report(failure);
//   // Error: Failed to load config from x.toml
//   //
//   // Caused by:
//   //     0: Failed to read config: x.toml
//   //     1: No such ...
#pragma once

#include <string>

#include "base/error.h"

namespace tallyglass {

// format_error_report renders the error for standard error, ending with a line end: "Error: "
// and the message, then "Caused by:" and the causes when there are any. A single cause stands
// alone, indented four spaces; several are numbered. A cause that spans lines keeps its later
// lines under its first. Control characters in the texts (a configuration value may hold any)
// are escaped, so that the report cannot act on the terminal.
std::string format_error_report(const Error& error);

}  // namespace tallyglass
