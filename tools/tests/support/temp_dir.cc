/*
 * Makes a unique test directory with mkdtemp under TMPDIR, or under /tmp when that is unset or
 * empty, and removes the whole tree on destruction.
 */
#include "tools/tests/support/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdlib.h>

#include <gtest/gtest.h>

namespace mosaicor {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      (std::filesystem::path(base && *base ? base : "/tmp") / "mosaicor-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place; on failure path_ stays empty.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // An empty path means creation failed, so there is nothing to remove.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) ADD_FAILURE() << "remove " << path_ << ": " << ec.message();
}

}  // namespace mosaicor
