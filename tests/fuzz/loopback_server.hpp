// A server on 127.0.0.1 that answers one connection with the fuzz input: it sends the bytes,
// closes its sending side and reads what the client writes until the client closes. For the
// targets that run a mail client's session over a real socket.
//
//   LoopbackServer server;                  // listens on an ephemeral loopback port
//   auto done = server.answer_once(bytes);  // on its own thread
//   run_client("127.0.0.1", server.port());
//   done.join();
//
// Thread rules: one answer_once at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace quillmere::fuzz {

class LoopbackServer {
 public:
  LoopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackServer() { ::close(fd_); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Serves the next connection (waiting at most 10 s for it).
  std::thread answer_once(std::string bytes) {
    return std::thread([this, bytes = std::move(bytes)] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string_view left(bytes);
      while (!left.empty()) {
        ssize_t n = ::send(c, left.data(), left.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        left.remove_prefix(static_cast<std::size_t>(n));
      }
      ::shutdown(c, SHUT_WR);
      char sink[4096];
      for (;;) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 10000) != 1 || ::recv(c, sink, sizeof sink, 0) <= 0) break;
      }
      ::close(c);
    });
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace quillmere::fuzz
