#ifndef MOSAICOR_DAT_UTILS_MAPPED_FILE_H_
#define MOSAICOR_DAT_UTILS_MAPPED_FILE_H_

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "common/file_io.h"
#include "common/io_error.h"
#include "dat/utils/input_file.h"

namespace mosaicor {

// A file opened read-only for positional reads of an exact length. A regular
// file is mapped into memory, so that a container made of a few hundred bytes
// per block costs a copy per block instead of a system call; anything that
// cannot be mapped is read with pread. Both ways give the results of
// read_exact_at_compat, so a read past the end is "failed to fill whole
// buffer" either way.
//
// Another process may cut the file while it is mapped; the pages cut off
// then fault on access. Every read of the mapping runs under a guard that
// turns such a fault into an error instead of the end of the process.
class MappedFile {
 public:
  // What copy_at returns when the range reaches past length().
  static constexpr int kPastEnd = -1;

  // Takes ownership of `fd`. Fails only when the file's metadata cannot be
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

  // For readers that make many small reads in a row: runs `body`, in which
  // copy_at may be called, under one guard. Fails when the file could not be
  // read while `body` ran (cut short, or an I/O error); `body` has then been
  // left part way. So that leaving it is safe, `body` must hold nothing that
  // needs destroying while it copies: plain values, spans and pointers only.
  template <typename Body>
  std::expected<void, IoError> guarded(Body&& body) const {
    return run_guarded([](void* b) { (*static_cast<Body*>(b))(); }, &body);
  }

  // Copies exactly out.size() bytes at `offset`. Returns 0, kPastEnd, or the
  // errno of a failed read (copy_error says what it means). Reads of the
  // mapping belong inside `guarded`.
  int copy_at(std::span<uint8_t> out, uint64_t offset) const noexcept;
  static IoError copy_error(int status);

  // Lets the pages read so far leave this process's resident memory (they
  // stay in the page cache). A reader that copies a large file out piece by
  // piece calls it now and then, so the copy and the mapping are not both
  // held at once.
  void release_resident_pages() const;

  // Maps in the pages of [offset, offset + length) in one call, for a reader
  // about to copy them out, instead of one fault per few pages. Only a hint:
  // pages that cannot be read are left for the copy to find.
  void read_ahead(uint64_t offset, uint64_t length) const;

  // Up to `count` bytes at `offset`, fewer where the file ends first.
  std::expected<std::vector<uint8_t>, IoError> read_at_most(uint64_t offset, size_t count) const;

  // Whether the file was written to, cut or replaced since it was opened
  // (false when that cannot be told).
  bool changed_since_open() const;

 private:
  MappedFile() = default;
  void unmap();
  std::expected<void, IoError> run_guarded(void (*body)(void*), void* context) const;

  UniqueFd fd_;
  const uint8_t* map_ = nullptr;
  uint64_t length_ = 0;
  FileStamp stamp_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_UTILS_MAPPED_FILE_H_
