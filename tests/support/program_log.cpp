/*
 * Measures the log as a byte offset and later reads from such an offset to the end; a log that
 * can't be sized counts as 0, so reading starts at its beginning.
 */
#include "tests/support/program_log.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tallyglass::testing {

std::size_t program_log_size() {
  std::error_code ec;
  auto size = std::filesystem::file_size(kProgramLogPath, ec);
  return ec ? 0 : size;
}

std::string program_log_since(std::size_t offset) {
  std::ifstream in(kProgramLogPath, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tallyglass::testing
