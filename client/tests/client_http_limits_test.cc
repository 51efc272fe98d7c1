// HttpTransport against a hostile origin on a loopback port, served by a
// thread of the test: a body without end, and one that trickles.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/http_transport.h"
#include "common/file_io.h"
#include "common/testing/nginx_origin.h"

namespace mosaicor {
namespace {

// Answers each connection with a 200 and then `chunk` every `pause`, until
// the client goes or the origin is destroyed.
class HostileOrigin {
 public:
  HostileOrigin(std::string chunk, std::chrono::milliseconds pause)
      : chunk_(std::move(chunk)), pause_(pause) {
    // If no loopback listener can be had, no thread starts and port_ stays 0, so the test fails
    // rather than waits.
    auto [listener, port] = listen_on_loopback(4);
    if (!listener.valid()) return;
    listener_ = std::move(listener);
    port_ = port;
    server_ = std::thread([this] { serve(); });
  }
  ~HostileOrigin() {
    // serve checks stop_ between polls and between sends, so setting it before join lets the
    // thread leave within one poll timeout or one pause.
    stop_ = true;
    if (server_.joinable()) server_.join();
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}/game/", port_); }

 private:
  void serve() {
    while (!stop_) {
      pollfd waiting{listener_.get(), POLLIN, 0};
      // The 100 ms timeout bounds how long serve can miss stop_ while no client connects.
      if (::poll(&waiting, 1, 100) <= 0) continue;
      const UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.valid()) continue;
      char request[4096];
      (void)!::read(client.get(), request, sizeof request);
      // The head has no Content-Length, so the body has no declared end and lasts until the
      // connection closes.
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
      if (::send(client.get(), head.data(), head.size(), MSG_NOSIGNAL) < 0) continue;
      // MSG_NOSIGNAL turns a client that has gone into a failed send instead of SIGPIPE, and the
      // failed send ends this connection's loop.
      while (!stop_ && ::send(client.get(), chunk_.data(), chunk_.size(), MSG_NOSIGNAL) > 0) {
        std::this_thread::sleep_for(pause_);
      }
    }
  }

  std::string chunk_;
  std::chrono::milliseconds pause_;
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

TEST(HttpLimitsTest, AHostileOriginEndsInAnError) {
  struct Case {
    const char* name;
    std::string chunk;
    std::chrono::milliseconds pause;
    ClientError::Kind kind;
    const char* cause;
  };
  // 64 KiB chunks sent without pause pass the 1048576-byte cap given to fetch within 17 chunks.
  // One byte every 400 ms stays far under the cap, so only the 2-second total timeout can end it.
  const Case cases[] = {
      {"a body without end", std::string(65536, ' '), std::chrono::milliseconds(0),
       ClientError::Kind::kTooLarge, "is larger than 1048576 bytes"},
      {"a trickle", " ", std::chrono::milliseconds(400), ClientError::Kind::kIo, "timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostileOrigin origin(c.chunk, c.pause);
    auto transport = HttpTransport::open(origin.url(), {.total_seconds = 2});
    ASSERT_TRUE(transport.has_value()) << transport.error().message();
    const auto fetched = (*transport)->fetch("manifest.json", uint64_t{1} << 20);
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().kind(), c.kind) << fetched.error().message();
    EXPECT_NE(fetched.error().message().find(c.cause), std::string::npos)
        << fetched.error().message();
    // The message must name the full URL, which is the origin's base plus the fetched path.
    EXPECT_NE(fetched.error().message().find(origin.url() + "manifest.json"), std::string::npos)
        << fetched.error().message();
  }
}

}  // namespace
}  // namespace mosaicor
