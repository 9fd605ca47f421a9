/*
 * Loops over POSIX write until the bytes run out or an error other than EINTR drops the rest.
 */
#include "app/display/output_sink.h"

#include <cerrno>

#include <unistd.h>

namespace tallyglass {

void FdSink::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // terminal write errors are ignored
    }
    // n is not negative here; writing 10 of 30 bytes leaves 20 for the next pass.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tallyglass
