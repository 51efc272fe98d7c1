#ifndef MOSAICOR_CLIENT_DIRECTORY_TRANSPORT_H_
#define MOSAICOR_CLIENT_DIRECTORY_TRANSPORT_H_

#include <map>
#include <memory>
#include <string>

#include "common/file_io.h"
#include "client/transport.h"

namespace mosaicor {

// A published tree in a local directory, read relative to one handle on it
// whatever the length of the directory's own path. Every open is
// non-blocking (a FIFO planted in the tree cannot hang a reader) and stays
// beneath the directory: a symbolic link is followed only while it leads to
// something inside it, the way an origin that refuses such links serves the
// tree. Only regular files are delivered.
class DirectoryTransport : public Transport {
 public:
  static ClientResult<std::unique_ptr<DirectoryTransport>> open(const std::string& dir);

  // The path relative to the directory: messages about a tree name its
  // files the way the tree's own documents do.
  std::string locate(std::string_view relative) const override { return std::string(relative); }
  ClientResult<FetchedFile> fetch(std::string_view relative, uint64_t max_bytes) override;
  // Ranges are read alone, never the whole file.
  ClientResult<FetchedFile> fetch_range(std::string_view relative, uint64_t offset,
                                        uint64_t length) override {
    return collect_range(relative, offset, length);
  }
  ClientResult<RangeRead> read_range(std::string_view relative, uint64_t offset, uint64_t length,
                                     const ByteSink& sink) override;
  ClientResult<std::optional<std::string>> link_target(std::string_view relative) override;
  std::optional<std::vector<std::string>> list(std::string_view relative) override;

 private:
  explicit DirectoryTransport(UniqueFd root) : root_(std::move(root)) {}

  // A handle on the directory `relative` (empty: the root) beneath the root,
  // kept for later lookups; -1 with errno set when it cannot be opened.
  int directory(const std::string& relative);
  // The regular file `relative`, open for reading, and its size.
  ClientResult<std::pair<UniqueFd, uint64_t>> open_file(std::string_view relative);

  UniqueFd root_;
  std::map<std::string, UniqueFd, std::less<>> directories_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_CLIENT_DIRECTORY_TRANSPORT_H_
