/*
 * Gives fuzzers paths inside one scratch directory per process, held by a function-local static
 * TempDir built on the first call. Writing and clearing a file both start from scratch_path.
 */
#include "fuzz/scratch.h"

#include <cstdlib>
#include <filesystem>

#include "common/testing/file_contents.h"
#include "common/testing/temp_dir.h"

namespace mosaicor::fuzz {
namespace {

const TempDir& scratch_dir() {
  static const TempDir dir;
  return dir;
}

}  // namespace

std::string scratch_path(std::string_view name) { return scratch_dir().file(name); }

std::string write_scratch_file(std::string_view name, std::span<const uint8_t> data) {
  std::string path = scratch_path(name);
  write_file(path, data);
  return path;
}

std::string cleared_scratch_path(std::string_view name) {
  std::string path = scratch_path(name);
  std::error_code error;
  std::filesystem::remove_all(path, error);
  // A leftover that cannot be removed aborts the run instead of being fed to the next input.
  if (error) std::abort();
  return path;
}

}  // namespace mosaicor::fuzz
