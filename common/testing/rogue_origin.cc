/*
 * Serves the files of a directory over HTTP from a forked child, applying the chosen fault to
 * paths under packs/. The constructor opens a listening loopback socket and forks. The child
 * loops, accepting connections and answering each with one response read from disk, while the
 * parent keeps only the child's pid and the port. The destructor kills and reaps the child.
 */
#include "common/testing/rogue_origin.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "common/testing/nginx_origin.h"

namespace mosaicor {
namespace {

// MSG_NOSIGNAL makes a client that hung up produce a failed send rather than a SIGPIPE in the
// server.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// The request's head, up to its blank line.
std::string read_head(int fd) {
  std::string head;
  char buffer[4096];
  // Stops at the blank line, at end of stream or a read error, or once 64 KiB have gathered.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    head.append(buffer, static_cast<size_t>(got));
  }
  return head;
}

}  // namespace

RogueOrigin::RogueOrigin(std::filesystem::path root, Fault fault)
    : root_(std::move(root)), fault_(fault) {
  auto [listener, port] = listen_on_loopback(16);
  if (!listener.valid()) return;
  // Stored before the fork so the child's serve() can accept on it; the parent then closes its own
  // copy.
  listener_ = std::move(listener);
  pid_ = ::fork();
  if (pid_ == 0) {
    serve();
    ::_exit(0);
  }
  // port_ is set only in the parent after a successful fork, so a failed fork leaves url() empty.
  if (pid_ > 0) port_ = port;
  listener_ = UniqueFd();
}

RogueOrigin::~RogueOrigin() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string RogueOrigin::url() const {
  return port_ == 0 ? std::string() : fmt::format("http://127.0.0.1:{}/", port_);
}

void RogueOrigin::serve() {
  while (true) {
    const UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client.valid()) answer(client.get());
  }
}

void RogueOrigin::answer(int client) {
  const std::string head = read_head(client);
  // The path is the request target without its leading slash, e.g. "packs/ab.pack" from "GET
  // /packs/ab.pack HTTP/1.1".
  const size_t path_start = head.find(' ') + 2;  // after "GET /"
  const std::string path = head.substr(path_start, head.find(' ', path_start) - path_start);
  auto content = read_whole_file((root_ / path).string());
  if (!content || path.find("..") != std::string::npos) {
    send_all(client, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  uint64_t first = 0, last = content->size() - 1;
  const size_t range = head.find("Range: bytes=");
  // Only a complete "first-last" range counts; anything else is answered as a plain request with
  // 200 and the whole file.
  const bool ranged = range != std::string::npos &&
                      std::sscanf(head.c_str() + range, "Range: bytes=%lu-%lu", &first, &last) == 2;
  const bool rogue = path.starts_with("packs/");
  if (!ranged || (rogue && fault_ == Fault::kIgnoresRange)) {
    send_all(client, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                 content->size()));
    send_all(client, *content);
    return;
  }
  std::string body = content->substr(first, last - first + 1);
  if (rogue && fault_ == Fault::kExtraBody) body += std::string(1 << 20, 'x');
  send_all(client, fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\n"
                               "Content-Length: {}\r\nConnection: close\r\n\r\n",
                               first, last, content->size(), body.size()));
  if (!(rogue && fault_ == Fault::kTrickles)) {
    send_all(client, body);
    return;
  }
  for (const char byte : body) {
    if (!send_all(client, std::string_view(&byte, 1))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace mosaicor
