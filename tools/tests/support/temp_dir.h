#ifndef MOSAICOR_TOOLS_TESTS_SUPPORT_TEMP_DIR_H_
#define MOSAICOR_TOOLS_TESTS_SUPPORT_TEMP_DIR_H_

#include <filesystem>
#include <string>

namespace mosaicor {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the value goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // `name` inside the directory, as a text for command lines.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_TOOLS_TESTS_SUPPORT_TEMP_DIR_H_
