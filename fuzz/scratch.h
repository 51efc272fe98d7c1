#ifndef MOSAICOR_FUZZ_SCRATCH_H_
#define MOSAICOR_FUZZ_SCRATCH_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mosaicor::fuzz {

// The readers under test take paths, so each input goes through a file.
// Every process has a scratch directory of its own under $TMPDIR (created on
// first use, removed at exit), so fuzzers running side by side never share
// a file.

// `name` inside this process's scratch directory.
std::string scratch_path(std::string_view name);

// Writes `data` to `name` in the scratch directory, replacing what was
// there, and returns its path.
std::string write_scratch_file(std::string_view name, std::span<const uint8_t> data);

// Removes `name` from the scratch directory, whatever an earlier input left
// there (a directory tree, a file or nothing), and returns its path.
std::string cleared_scratch_path(std::string_view name);

}  // namespace mosaicor::fuzz

#endif  // MOSAICOR_FUZZ_SCRATCH_H_
