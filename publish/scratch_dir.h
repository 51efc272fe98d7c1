#ifndef MOSAICOR_PUBLISH_SCRATCH_DIR_H_
#define MOSAICOR_PUBLISH_SCRATCH_DIR_H_

#include <string>
#include <utility>

#include "cli/tool_error.h"

namespace mosaicor {

// A new directory under the temporary directory ($TMPDIR, else /tmp),
// removed with everything in it when this goes: no scratch file outlives
// the run, whether it succeeds or fails.
class ScratchDir {
 public:
  static ToolResult<ScratchDir> make();
  ScratchDir(ScratchDir&& other) noexcept : dir_(std::exchange(other.dir_, "")) {}
  ScratchDir& operator=(ScratchDir&& other) noexcept {
    std::swap(dir_, other.dir_);
    return *this;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  const std::string& dir() const { return dir_; }

 private:
  explicit ScratchDir(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_SCRATCH_DIR_H_
