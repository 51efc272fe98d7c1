#ifndef MOSAICOR_COMMON_TESTING_FILE_CONTENTS_H_
#define MOSAICOR_COMMON_TESTING_FILE_CONTENTS_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mosaicor {

// Whole-file reads and writes for fixtures. A write that fails ends the
// process with a message: a fixture that is not on disk makes every later
// expectation meaningless.

// The whole contents of a file; empty when it cannot be read.
std::string read_file(const std::string& path);

// Replaces the file at `path` with `contents`, creating missing parent
// directories.
void write_file(const std::string& path, std::string_view contents);
void write_file(const std::string& path, std::span<const uint8_t> contents);

}  // namespace mosaicor

#endif  // MOSAICOR_COMMON_TESTING_FILE_CONTENTS_H_
