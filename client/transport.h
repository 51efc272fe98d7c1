#ifndef MOSAICOR_CLIENT_TRANSPORT_H_
#define MOSAICOR_CLIENT_TRANSPORT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/client_error.h"

namespace mosaicor {

// One file of a published tree as a transport delivered it.
struct FetchedFile {
  std::string bytes;
  // The Cache-Control the server sent, empty when it sent none; nullopt
  // where the transport has no headers (a directory).
  std::optional<std::string> cache_control;
  // For a range: the size of the whole file, where the transport learns it
  // (a directory's file; the total of an HTTP Content-Range other than "*").
  std::optional<uint64_t> file_size;
};

// What reading a range learned of the whole file: its size, where known
// (see FetchedFile::file_size).
struct RangeRead {
  std::optional<uint64_t> file_size;
};

// A file a listing found: its path relative to the tree's root, its size,
// and when it was last modified (seconds since the epoch).
struct ListedFile {
  std::string path;
  uint64_t size = 0;
  int64_t modified = 0;
};

// No cap on what a fetch delivers: a release's own content, whose size the
// caller checks against what the release promises.
inline constexpr uint64_t kNoSizeCap = UINT64_MAX;

// How a client reaches a published tree: by paths relative to the tree's
// root (the directory of manifest.json), the same ones whether the tree is a
// local directory or an HTTP origin. A failed fetch is a ClientError whose
// message names the file's location (its URL or path) and whose cause says
// what went wrong; a file that is not there is Kind::kNotFound, one larger
// than the fetch's `max_bytes` is Kind::kTooLarge (checked before its bytes
// are kept), and anything that is not a regular file is refused without
// being opened for reading.
class Transport {
 public:
  virtual ~Transport() = default;

  // Where `relative` lies, as people should see it: a URL, or the path
  // relative to the directory.
  virtual std::string locate(std::string_view relative) const = 0;

  virtual ClientResult<FetchedFile> fetch(std::string_view relative,
                                          uint64_t max_bytes = kNoSizeCap) = 0;

  // The `length` bytes of `relative` from `offset`. A range that runs past
  // the file's end is malformed. The default fetches the whole file and
  // slices it; transports that can ask for a range (HTTP) override it.
  virtual ClientResult<FetchedFile> fetch_range(std::string_view relative, uint64_t offset,
                                                uint64_t length);

  // Where the bytes of a streamed range go as they arrive; an error stops
  // the transfer and is what read_range returns.
  using ByteSink = std::function<ClientResult<void>(std::span<const uint8_t>)>;

  // The `length` bytes of `relative` from `offset`, handed to `sink` in
  // pieces as they arrive, so that a range of any length costs a bounded
  // buffer. As fetch_range, a range past the file's end is malformed; an
  // origin that does not answer with exactly the range asked for fails
  // before its bytes reach the sink. The default fetches the range and
  // hands it on whole.
  virtual ClientResult<RangeRead> read_range(std::string_view relative, uint64_t offset,
                                             uint64_t length, const ByteSink& sink);

  // Fetches every path, several at once where the transport can, and hands
  // each result to `done` with the path's index, in the order they finish.
  using FetchDone = std::function<void(size_t index, ClientResult<FetchedFile> result)>;
  virtual void fetch_each(std::span<const std::string> paths, const FetchDone& done,
                          uint64_t max_bytes = kNoSizeCap);

  // For transports that see symbolic links (a directory): the target text
  // when `relative` is a link, nullopt when it is anything else or missing.
  // Transports that see only what a server delivers return nullopt.
  virtual ClientResult<std::optional<std::string>> link_target(std::string_view relative);

  // For transports that can list (a directory): the names in the directory
  // `relative`, in byte order; empty when it cannot be listed. nullopt when
  // the transport cannot list at all (HTTP origins list nothing).
  virtual std::optional<std::vector<std::string>> list(std::string_view relative);

  // Every file below the directory `relative`, at any depth, with its size
  // and time; empty when the directory does not exist. An error where the
  // transport cannot list.
  virtual ClientResult<std::vector<ListedFile>> list_files(std::string_view relative);

  // From now on, every transfer ends with an error once `deadline` has
  // passed, whatever time its own limits would still give it.
  using Clock = std::chrono::steady_clock;
  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
  // Moves a deadline already set later by `more`.
  void extend_deadline(Clock::duration more) {
    if (deadline_) *deadline_ += more;
  }
  bool deadline_passed() const { return deadline_ && Clock::now() >= *deadline_; }

 protected:
  // fetch_range for transports that stream: read_range into one buffer.
  ClientResult<FetchedFile> collect_range(std::string_view relative, uint64_t offset,
                                          uint64_t length);

  std::optional<Clock::time_point> deadline_;
};

// The error of a range that runs past the end of a file of `size` bytes.
ClientError range_beyond_file(std::string_view location, uint64_t offset, uint64_t length,
                              uint64_t size);

// The cause of a transfer cut short by the deadline.
inline constexpr std::string_view kDeadlinePassed = "the deadline passed";

// A transport for `where`: an HTTP origin for an http:// or https:// URL,
// fetched within `limits`, otherwise the directory at that path.
struct HttpLimits;
ClientResult<std::unique_ptr<Transport>> open_transport(const std::string& where,
                                                        const HttpLimits& limits);

// Whether `where` names an HTTP origin rather than a directory.
bool is_http_url(std::string_view where);

}  // namespace mosaicor

#endif  // MOSAICOR_CLIENT_TRANSPORT_H_
