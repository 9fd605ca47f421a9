/*
 * Lets mkstemps pick and create the file, then reopens it by path to write the text, so the
 * destructor needs nothing but path_.
 */
#include "tests/sources/test_certificates.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace tallyglass::testing {

TempFile::TempFile(const std::string& text, const std::string& suffix) {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/tallyglass-test-XXXXXX" + suffix;
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // The suffix length tells mkstemps where the X's end, 4 for ".pem"; it overwrites them inside
  // name.
  int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::runtime_error("test: cannot create a temporary file");
  ::close(fd);
  path_ = name.data();
  std::ofstream(path_, std::ios::binary) << text;
}

TempFile::~TempFile() { std::remove(path_.c_str()); }

}  // namespace tallyglass::testing
