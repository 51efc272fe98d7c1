#ifndef MOSAICOR_COMMON_TESTING_NGINX_ORIGIN_H_
#define MOSAICOR_COMMON_TESTING_NGINX_ORIGIN_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/file_io.h"
#include "common/testing/run_process.h"

namespace mosaicor {

// A real nginx serving a tree with the shipped origin configuration
// (deploy/nginx/mosaicor-origin.conf, `listen` and `root` filled in) on a
// free port of 127.0.0.1, with its configuration, pid file, logs and
// temporaries in a directory of its own. It runs in the foreground as this
// process's child and is stopped by its pid when the value goes.
class NginxOrigin {
 public:
  // Starts nginx over `root`, keeping its files in `work_dir`. `edit`, when
  // given, changes the server block's text first. Null, after a test
  // failure that says why (nginx not installed, or not answering), when it
  // cannot start.
  static std::unique_ptr<NginxOrigin> start(
      const std::filesystem::path& root, const std::filesystem::path& work_dir,
      const std::function<void(std::string& server_block)>& edit = {});
  ~NginxOrigin();
  NginxOrigin(const NginxOrigin&) = delete;
  NginxOrigin& operator=(const NginxOrigin&) = delete;

  // "http://127.0.0.1:<port>/"
  std::string url() const;
  uint16_t port() const { return port_; }

 private:
  NginxOrigin(std::unique_ptr<BackgroundProcess> nginx, uint16_t port);

  std::unique_ptr<BackgroundProcess> nginx_;
  uint16_t port_;
};

// A port of 127.0.0.1 that nothing listened on a moment ago.
uint16_t free_loopback_port();

// A socket listening on a free port of 127.0.0.1, and the port; an invalid
// descriptor when none can be had.
std::pair<UniqueFd, uint16_t> listen_on_loopback(int backlog);

// Whether something accepts connections on `port` of 127.0.0.1.
bool accepts_connections(uint16_t port);

}  // namespace mosaicor

#endif  // MOSAICOR_COMMON_TESTING_NGINX_ORIGIN_H_
