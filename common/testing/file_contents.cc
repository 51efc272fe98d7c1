/*
 * Reads a whole file into a string and writes a whole file, byte for byte in binary mode. A failed
 * write prints the path and aborts, while a failed read yields an empty string.
 */
#include "common/testing/file_contents.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace mosaicor {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, std::string_view contents) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code ec;
  // An error here is ignored: a parent directory that could not be made makes the open below fail,
  // and the good() check after close catches that.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  file.close();
  if (!file.good()) {
    std::fprintf(stderr, "write %s failed\n", path.c_str());
    std::abort();
  }
}

void write_file(const std::string& path, std::span<const uint8_t> contents) {
  write_file(path, std::string_view(reinterpret_cast<const char*>(contents.data()), contents.size()));
}

}  // namespace mosaicor
