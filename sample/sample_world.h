#ifndef MOSAICOR_SAMPLE_SAMPLE_WORLD_H_
#define MOSAICOR_SAMPLE_SAMPLE_WORLD_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "sample/sample_scale.h"
#include "cli/tool_error.h"

namespace mosaicor {

struct SampleWorldOptions {
  std::filesystem::path out_dir;
  SampleScale scale;
  uint64_t seed = 0;
  bool bundle_archive = false;  // also write bundle.qma
  // 0 is the world as first made; each later revision edits, removes or
  // adds about 1 % of the records of the one before.
  uint32_t revision = 0;
};

// One written file of the world.
struct WrittenFile {
  std::string name;
  size_t records = 0;
  // Records stored compressed, for a DAT container (an archive's writer
  // chooses for itself).
  std::optional<size_t> compressed;
  uint64_t file_bytes = 0;  // the file's size on disk
  double seconds = 0;       // making and writing it
};

// Writes the three retail DAT containers of a synthetic world into
// `out_dir` (created when missing) and, when asked, bundle.qma. The same
// scale, seed and revision give the same bytes. The containers are made and written
// one after another, so memory holds at most one of them. `on_written` is
// told of each file once it is complete.
ToolResult<void> write_sample_world(const SampleWorldOptions& options,
                                    const std::function<void(const WrittenFile&)>& on_written);

}  // namespace mosaicor

#endif  // MOSAICOR_SAMPLE_SAMPLE_WORLD_H_
