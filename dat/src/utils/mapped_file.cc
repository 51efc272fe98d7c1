/*
 * Gives positional reads over an open file descriptor. Regular non-empty files are mapped
 * read-only, and every other case falls back to pread. open records the length from fstat and
 * tries the mapping. Reads then copy from the mapping within that length, or go to the descriptor.
 * The move operations hand the mapping over and leave the source with a null map and zero length,
 * so its destructor unmaps nothing. release_resident_pages lets the kernel drop mapped pages,
 * which later reads fault back in from the file.
 */
#include "dat/src/utils/mapped_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mosaicor {

std::expected<MappedFile, IoError> MappedFile::open(UniqueFd fd) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  MappedFile file;
  file.length_ = static_cast<uint64_t>(st.st_size);
  // Empty files and non-regular files are not mapped; a zero-length mmap fails, and a device's
  // metadata length may not describe its contents.
  if (S_ISREG(st.st_mode) && file.length_ > 0) {
    void* map = ::mmap(nullptr, file.length_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    // A failed map is not an error: pread serves the same reads, only slower.
    if (map != MAP_FAILED) file.map_ = static_cast<const uint8_t*>(map);
  }
  file.fd_ = std::move(fd);
  return file;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      map_(std::exchange(other.map_, nullptr)),
      length_(std::exchange(other.length_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // The current mapping is released before the other's is taken, or it would stay mapped with no
    // owner.
    unmap();
    fd_ = std::move(other.fd_);
    map_ = std::exchange(other.map_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { unmap(); }

void MappedFile::unmap() {
  // munmap needs the length recorded at open, so length_ must stay unchanged while the mapping
  // exists.
  if (map_ != nullptr) ::munmap(const_cast<uint8_t*>(map_), length_);
  map_ = nullptr;
}

std::expected<void, IoError> MappedFile::read_exact_at(std::span<uint8_t> out,
                                                       uint64_t offset) const {
  // The subtraction form keeps offset + size from overflowing. With length 100, offset 90 and size
  // 20, the read fails because 20 exceeds the 10 bytes left.
  if (offset > length_ || out.size() > length_ - offset) {
    return std::unexpected(IoError::unexpected_eof());
  }
  if (map_ == nullptr) return read_exact_at_compat(fd_.get(), out, offset);
  if (!out.empty()) std::memcpy(out.data(), map_ + offset, out.size());
  return {};
}

std::expected<std::vector<uint8_t>, IoError> MappedFile::read_at_most(uint64_t offset,
                                                                      size_t count) const {
  std::vector<uint8_t> out;
  if (map_ != nullptr) {
    // An offset at or past the end gives an empty vector, not an error. Length 100, offset 90 and
    // count 20 gives 10 bytes.
    if (offset < length_) {
      const uint64_t available = std::min<uint64_t>(count, length_ - offset);
      out.assign(map_ + offset, map_ + offset + available);
    }
    return out;
  }
  // Not mapped: ask the file itself, whose metadata length may mean nothing
  // (a directory or device), so that its own error is the one reported.
  out.resize(count);
  size_t done = 0;
  while (done < count) {
    const ssize_t n = retry_on_eintr([&] {
      return ::pread(fd_.get(), out.data() + done, count - done, static_cast<off_t>(offset + done));
    });
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    // A zero-byte pread means end of file; the vector is then cut back to the bytes actually read.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

void MappedFile::release_resident_pages() const {
  if (map_ != nullptr) ::madvise(const_cast<uint8_t*>(map_), length_, MADV_DONTNEED);
}

}  // namespace mosaicor
