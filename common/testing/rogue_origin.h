#ifndef MOSAICOR_COMMON_TESTING_ROGUE_ORIGIN_H_
#define MOSAICOR_COMMON_TESTING_ROGUE_ORIGIN_H_

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/file_io.h"

namespace mosaicor {

// An HTTP origin on a loopback port that serves the files of a directory,
// correctly except where asked to misbehave, and only for paths that
// begin with `packs/`. It runs in a child process of its own, forked when
// it starts, answering one connection at a time and closing each after one
// response; it is stopped by its pid (SIGKILL) when the value goes.
class RogueOrigin {
 public:
  enum class Fault {
    // Answers a Range request with 200 and the whole file.
    kIgnoresRange,
    // Answers with 206 and the right Content-Range, but declares and sends
    // 1 MiB more body than the range holds.
    kExtraBody,
    // Answers with 206, then sends the body one byte every 200 ms.
    kTrickles,
  };

  RogueOrigin(std::filesystem::path root, Fault fault);
  ~RogueOrigin();
  RogueOrigin(const RogueOrigin&) = delete;
  RogueOrigin& operator=(const RogueOrigin&) = delete;

  // "http://127.0.0.1:<port>/"; empty when it could not start.
  std::string url() const;

 private:
  void serve();
  void answer(int client);

  std::filesystem::path root_;
  Fault fault_;
  UniqueFd listener_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace mosaicor

#endif  // MOSAICOR_COMMON_TESTING_ROGUE_ORIGIN_H_
