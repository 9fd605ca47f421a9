// The whole program behind main(): command line, configuration, logging,
// banner and the run. Returns the exit status.
#pragma once

namespace tallyglass {

// run_app runs tallyglass with the given arguments and returns its exit status:
// 0 after a clean stop (and for --help and --version), 1 after a startup
// failure (reported on standard error), 2 for a usage error.
int run_app(int argc, const char* const* argv);

}  // namespace tallyglass
