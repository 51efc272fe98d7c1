/*
 * Starts a real nginx child over a test directory, and provides the loopback socket helpers it and
 * other fixtures use. start fills the listen and root lines of the shipped server block and writes
 * a minimal nginx.conf that includes it. It then spawns nginx in the foreground and polls its port
 * until it answers, retrying on a new port when nginx exits. The resulting NginxOrigin owns the
 * BackgroundProcess, and on destruction sends it SIGTERM and waits for it.
 */
#include "common/testing/nginx_origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/testing/file_contents.h"
#include "common/testing/run_process.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNginx = "/usr/sbin/nginx";

// Replaces only the first occurrence. It returns false when `from` is absent, which start treats
// as the shipped configuration no longer having its placeholders.
bool replace_once(std::string& text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

// nginx in the foreground over the configuration in `prefix`.
std::unique_ptr<BackgroundProcess> spawn_nginx(const fs::path& prefix) {
  // The trailing slash makes each file path a plain concatenation, e.g. "/w/nginx/nginx.conf".
  // "daemon off;" keeps nginx in the foreground, so the spawned pid is the one that gets signalled
  // and reaped.
  const std::string p = prefix.string() + "/";
  return std::make_unique<BackgroundProcess>(
      kNginx, std::vector<std::string>{"-p", p, "-c", p + "nginx.conf", "-e", p + "error.log",
                                       "-g", "daemon off;"});
}

}  // namespace

bool accepts_connections(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is closed right after, so a successful probe costs the server one accepted and
  // dropped connection.
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

uint16_t free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binding port 0 (the zeroed address) lets the kernel pick a free port, which getsockname then
  // reads back. The socket is closed before returning, so the port is free but not reserved.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot find a free port on 127.0.0.1";
  }
  close(fd);
  return ntohs(address.sin_port);
}

std::pair<UniqueFd, uint16_t> listen_on_loopback(int backlog) {
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Unlike free_loopback_port, the socket stays open and listening, so no other process can take
  // the port.
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), backlog) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return {UniqueFd(), 0};
  }
  return {std::move(listener), ntohs(address.sin_port)};
}

std::unique_ptr<NginxOrigin> NginxOrigin::start(const fs::path& root, const fs::path& work_dir,
                                                const std::function<void(std::string&)>& edit) {
  if (access(kNginx, X_OK) != 0) {
    ADD_FAILURE() << kNginx << " is not installed; these tests need Debian's nginx-light, "
                  << "which scripts/install-deps installs";
    return nullptr;
  }
  std::string server = read_file(std::string(MOSAICOR_SOURCE_DIR) + "/deploy/nginx/mosaicor-origin.conf");
  if (edit) edit(server);
  const fs::path prefix = work_dir / "nginx";
  // The temp subdirectory must exist before nginx starts, since the generated nginx.conf points
  // all its temporary paths there.
  fs::create_directories(prefix / "temp");
  // Another process may take the port between the probe and nginx's bind;
  // then nginx exits and another port is tried.
  ProcessResult last_output;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const uint16_t port = free_loopback_port();
    std::string block = server;
    if (!replace_once(block, "listen 8080;", fmt::format("listen 127.0.0.1:{};", port)) ||
        !replace_once(block, "root /srv/mosaicor/output;", fmt::format("root {};", root.string()))) {
      ADD_FAILURE() << "the origin configuration no longer has \"listen 8080;\" and "
                    << "\"root /srv/mosaicor/output;\" for the tests to fill in";
      return nullptr;
    }
    write_file((prefix / "mosaicor-origin.conf").string(), block);
    const std::string temp = (prefix / "temp").string();
    // In the format string, {0} is the prefix, {1} is the temp directory, and doubled braces are
    // literal braces for nginx.
    write_file((prefix / "nginx.conf").string(),
               fmt::format("worker_processes 1;\n"
                           "pid {0}/nginx.pid;\n"
                           "events {{ worker_connections 256; }}\n"
                           "http {{\n"
                           "  access_log off;\n"
                           "  client_body_temp_path {1}/body;\n"
                           "  proxy_temp_path {1}/proxy;\n"
                           "  fastcgi_temp_path {1}/fastcgi;\n"
                           "  uwsgi_temp_path {1}/uwsgi;\n"
                           "  scgi_temp_path {1}/scgi;\n"
                           "  include {0}/mosaicor-origin.conf;\n"
                           "}}\n",
                           prefix.string(), temp));
    std::unique_ptr<BackgroundProcess> nginx = spawn_nginx(prefix);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && nginx->running()) {
      if (accepts_connections(port)) {
        return std::unique_ptr<NginxOrigin>(new NginxOrigin(std::move(nginx), port));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A process still running but silent after 10 seconds is not a port clash, so start fails at
    // once instead of retrying.
    if (nginx->running()) {
      ADD_FAILURE() << "nginx does not answer on 127.0.0.1:" << port << ":\n"
                    << read_file((prefix / "error.log").string());
      return nullptr;
    }
    // Reaps the exited nginx and keeps its output; the final report shows it when all five
    // attempts end this way.
    last_output = nginx->wait();
  }
  ADD_FAILURE() << "nginx does not start:\n"
                << last_output.out << last_output.err
                << read_file((prefix / "error.log").string());
  return nullptr;
}

NginxOrigin::NginxOrigin(std::unique_ptr<BackgroundProcess> nginx, uint16_t port)
    : nginx_(std::move(nginx)), port_(port) {}

NginxOrigin::~NginxOrigin() {
  nginx_->signal(SIGTERM);
  nginx_->wait();
}

std::string NginxOrigin::url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

}  // namespace mosaicor
