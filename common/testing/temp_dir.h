#ifndef MOSAICOR_COMMON_TESTING_TEMP_DIR_H_
#define MOSAICOR_COMMON_TESTING_TEMP_DIR_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace mosaicor {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the value goes out of scope. Tests, fuzzers and seed writers share it,
// so it does not depend on the test framework: a directory that cannot be
// made or removed ends the process with a message.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // `name` inside the directory, as a text for command lines.
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_COMMON_TESTING_TEMP_DIR_H_
