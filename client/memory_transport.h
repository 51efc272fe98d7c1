#ifndef MOSAICOR_CLIENT_MEMORY_TRANSPORT_H_
#define MOSAICOR_CLIENT_MEMORY_TRANSPORT_H_

#include <cstdint>
#include <map>
#include <string>

#include "client/transport.h"

namespace mosaicor {

// A published tree held in memory, by path: what tests of the readers, the
// publish plan and prune run against, without processes or servers.
class MemoryTransport : public Transport {
 public:
  struct File {
    std::string bytes;
    int64_t modified = 0;
  };

  void put(const std::string& path, std::string bytes, int64_t modified = 0) {
    files_[path] = File{std::move(bytes), modified};
  }
  void remove(const std::string& path) { files_.erase(path); }
  const std::map<std::string, File, std::less<>>& files() const { return files_; }

  std::string locate(std::string_view relative) const override { return std::string(relative); }
  ClientResult<FetchedFile> fetch(std::string_view relative, uint64_t max_bytes) override;
  std::optional<std::vector<std::string>> list(std::string_view relative) override;
  ClientResult<std::vector<ListedFile>> list_files(std::string_view relative) override;

 private:
  std::map<std::string, File, std::less<>> files_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_CLIENT_MEMORY_TRANSPORT_H_
