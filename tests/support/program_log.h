// program_log.h: reading the log file the program writes, for tests that check what a run logged.
// The path is fixed; a test that starts the program runs with a /tmp of its own
// (tallyglass_test(... PRIVATE_TMP), tests/support/private-tmp), so the log holds only what the
// programs of this test wrote. A test that starts several notes the size before each one.
#pragma once

#include <cstddef>
#include <string>

namespace tallyglass::testing {

inline constexpr const char* kProgramLogPath = "/tmp/tallyglass.log";

// program_log_size is the log's size now (0 when there is none yet).
std::size_t program_log_size();

// program_log_since is what the log holds from byte `offset` on.
std::string program_log_since(std::size_t offset);

}  // namespace tallyglass::testing
