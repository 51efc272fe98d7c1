#ifndef MOSAICOR_DAT_UTILS_MAPPED_FILE_H_
#define MOSAICOR_DAT_UTILS_MAPPED_FILE_H_

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "common/src/file_io.h"
#include "common/src/io_error.h"

namespace mosaicor {

// A file opened read-only for positional reads of an exact length. A regular
// file is mapped into memory, so that a container made of a few hundred bytes
// per block costs a copy per block instead of a system call; anything that
// cannot be mapped (a directory, a device, a failed map) is read with pread.
// Both ways give the results of read_exact_at_compat, so a read past the end
// is "failed to fill whole buffer" either way.
//
// The mapping assumes the file is not truncated while it is open: pages cut
// off by another process would fault on access.
class MappedFile {
 public:
  // Takes ownership of `fd`. Fails only when the file's length cannot be
  // queried.
  static std::expected<MappedFile, IoError> open(UniqueFd fd);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // The length from the file's metadata when it was opened.
  uint64_t length() const { return length_; }
  bool mapped() const { return map_ != nullptr; }

  // Fills `out` with exactly out.size() bytes at `offset`; a range reaching
  // past length() fails with end of file without reading.
  std::expected<void, IoError> read_exact_at(std::span<uint8_t> out, uint64_t offset) const;

  // Lets the pages read so far leave this process's resident memory (they
  // stay in the page cache). A reader that copies a large file out piece by
  // piece calls it now and then, so the copy and the mapping are not both
  // held at once.
  void release_resident_pages() const;

  // Up to `count` bytes at `offset`, fewer where the file ends first.
  std::expected<std::vector<uint8_t>, IoError> read_at_most(uint64_t offset, size_t count) const;

 private:
  MappedFile() = default;
  void unmap();

  UniqueFd fd_;
  const uint8_t* map_ = nullptr;
  uint64_t length_ = 0;
};

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_UTILS_MAPPED_FILE_H_
