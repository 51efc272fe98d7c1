#include "dat/utils/mapped_file.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/expected_macros.h"

namespace mosaicor {
namespace {

// The guarded reads in progress on this thread, and where to resume when one
// of them faults.
struct FaultScope {
  sigjmp_buf resume;
  const uint8_t* begin;
  const uint8_t* end;
};

thread_local FaultScope* active_scope = nullptr;
struct sigaction previous_bus_action;

void on_bus_fault(int signal, siginfo_t* info, void*) {
  FaultScope* scope = active_scope;
  const auto* at = static_cast<const uint8_t*>(info->si_addr);
  if (info->si_code > 0 && scope != nullptr && at >= scope->begin && at < scope->end) {
    active_scope = nullptr;
    siglongjmp(scope->resume, 1);
  }
  // Not a guarded read: hand the signal to whatever took it before. A fault
  // repeats when the access runs again; a signal sent by someone is raised
  // once more.
  ::sigaction(signal, &previous_bus_action, nullptr);
  if (info->si_code <= 0) ::raise(signal);
}

void install_bus_handler() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = on_bus_fault;
    // SA_NODEFER: the handler leaves by a jump that does not restore the
    // signal mask (restoring it would cost a system call per guard), so the
    // signal must not be blocked while it runs.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, &previous_bus_action) == 0;
  }();
  (void)installed;
}

}  // namespace

std::expected<MappedFile, IoError> MappedFile::open(UniqueFd fd) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  MOSAICOR_ASSIGN_OR_RETURN(FileStamp stamp, file_stamp(fd.get()));
  MappedFile file;
  file.length_ = static_cast<uint64_t>(st.st_size);
  file.stamp_ = stamp;
  if (S_ISREG(st.st_mode) && file.length_ > 0) {
    void* map = ::mmap(nullptr, file.length_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    // A failed map is not an error: pread serves the same reads, only slower.
    if (map != MAP_FAILED) {
      install_bus_handler();
      file.map_ = static_cast<const uint8_t*>(map);
    }
  }
  file.fd_ = std::move(fd);
  return file;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      map_(std::exchange(other.map_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      stamp_(other.stamp_) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    unmap();
    fd_ = std::move(other.fd_);
    map_ = std::exchange(other.map_, nullptr);
    length_ = std::exchange(other.length_, 0);
    stamp_ = other.stamp_;
  }
  return *this;
}

MappedFile::~MappedFile() { unmap(); }

void MappedFile::unmap() {
  if (map_ != nullptr) ::munmap(const_cast<uint8_t*>(map_), length_);
  map_ = nullptr;
}

std::expected<void, IoError> MappedFile::run_guarded(void (*body)(void*), void* context) const {
  if (map_ == nullptr) {
    body(context);
    return {};
  }
  FaultScope scope;
  scope.begin = map_;
  scope.end = map_ + length_;
  FaultScope* const outer = active_scope;
  if (sigsetjmp(scope.resume, 0) != 0) {
    active_scope = outer;
    // A page past the file's present end is the usual cause; a device that
    // fails to read a page faults the same way.
    struct stat st;
    if (::fstat(fd_.get(), &st) == 0 && static_cast<uint64_t>(st.st_size) < length_) {
      return std::unexpected(IoError::unexpected_eof("the file was cut short while being read"));
    }
    return std::unexpected(IoError::from_errno(EIO));
  }
  active_scope = &scope;
  body(context);
  active_scope = outer;
  return {};
}

int MappedFile::copy_at(std::span<uint8_t> out, uint64_t offset) const noexcept {
  if (offset > length_ || out.size() > length_ - offset) return kPastEnd;
  if (out.empty()) return 0;
  if (map_ != nullptr) {
    std::memcpy(out.data(), map_ + offset, out.size());
    return 0;
  }
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_.get(), out.data() + done, out.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return kPastEnd;
    done += static_cast<size_t>(n);
  }
  return 0;
}

IoError MappedFile::copy_error(int status) {
  return status == kPastEnd ? IoError::unexpected_eof() : IoError::from_errno(status);
}

std::expected<void, IoError> MappedFile::read_exact_at(std::span<uint8_t> out,
                                                       uint64_t offset) const {
  int status = 0;
  MOSAICOR_RETURN_IF_ERROR(guarded([&] { status = copy_at(out, offset); }));
  if (status != 0) return std::unexpected(copy_error(status));
  return {};
}

std::expected<std::vector<uint8_t>, IoError> MappedFile::read_at_most(uint64_t offset,
                                                                      size_t count) const {
  std::vector<uint8_t> out;
  if (map_ != nullptr) {
    if (offset < length_) out.resize(std::min<uint64_t>(count, length_ - offset));
    MOSAICOR_RETURN_IF_ERROR(read_exact_at(out, offset));
    return out;
  }
  // Not mapped: ask the file itself, whose metadata length may mean nothing
  // (a directory or device), so that its own error is the one reported.
  out.resize(count);
  MOSAICOR_ASSIGN_OR_RETURN(const size_t done, read_up_to_at(fd_.get(), out, offset));
  out.resize(done);
  return out;
}

void MappedFile::release_resident_pages() const {
  if (map_ != nullptr) ::madvise(const_cast<uint8_t*>(map_), length_, MADV_DONTNEED);
}

void MappedFile::read_ahead(uint64_t offset, uint64_t length) const {
  if (map_ == nullptr || offset >= length_) return;
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t begin = offset / page * page;
  const uint64_t end = std::min(length_, offset + std::min(length, length_ - offset));
  ::madvise(const_cast<uint8_t*>(map_) + begin, end - begin, MADV_POPULATE_READ);
}

bool MappedFile::changed_since_open() const {
  auto now = file_stamp(fd_.get());
  return now && *now != stamp_;
}

}  // namespace mosaicor
