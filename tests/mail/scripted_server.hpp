// A scripted mail server on 127.0.0.1 for the faults real servers will not produce: each
// accepted connection runs the script on the server's own thread.
//
//   ScriptedServer server([](ScriptedConn& c) {
//     c.send("* OK ready\r\n");
//     std::string line = c.read_line();        // "" when the client closed or went quiet
//     c.send("A1 NO [AUTHENTICATIONFAILED] nope\r\n");
//   });
//   ... connect to server.port() ...
//   server.lines()                             // every line the clients sent, in order
//
// lines() first waits (bounded) until every connection the clients made has been served to the
// end of its script, so a line the client sent just before it returned is always there.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::mail::testing {

class ScriptedConn {
 public:
  ScriptedConn(int fd, std::vector<std::string>& lines, std::mutex& m)
      : fd_(fd), lines_(lines), m_(m) {}

  void send(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  // One line from the client (with its line ending), "" on close or after the time-out.
  std::string read_line(int timeout_ms = 5000) {
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto pos = pending_.find('\n');
      if (pos != std::string::npos) {
        line = pending_.substr(0, pos + 1);
        pending_.erase(0, pos + 1);
        std::lock_guard lock(m_);
        lines_.push_back(line);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return {};
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Waits until the client closes (or the time-out passes).
  void wait_for_close(int timeout_ms = 5000) {
    while (!read_line(timeout_ms).empty()) {
    }
  }

  int fd() const { return fd_; }

 private:
  int fd_;
  std::string pending_;
  std::vector<std::string>& lines_;
  std::mutex& m_;
};

class ScriptedServer {
 public:
  using Script = std::function<void(ScriptedConn&)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listen_fd_, 8);
    // Non-blocking, so that accepting under the lock never waits.
    fcntl(listen_fd_, F_SETFL, fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { serve(); });
  }

  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
  }

  std::uint16_t port() const { return port_; }
  // Every line the clients sent, once no connection is waiting to be accepted and none is
  // being served (at most `bound`; past it the test fails, as it would read too early).
  std::vector<std::string> lines(std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    std::unique_lock lock(m_);
    auto until = std::chrono::steady_clock::now() + bound;
    while (serving_ || waiting_to_be_accepted()) {
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << "the scripted server was still serving a connection after "
                      << bound.count() << " ms";
        break;
      }
      idle_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return lines_;
  }

 private:
  // Called with m_ held: the serving thread accepts under the same lock, so a connection is
  // either still queued here or already counted in serving_.
  bool waiting_to_be_accepted() const {
    pollfd p{listen_fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
  }

  void serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd;
      {
        std::lock_guard lock(m_);
        fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        serving_ = true;
        // The accepted socket must block like an ordinary one.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      }
      ScriptedConn conn(fd, lines_, m_);
      script_(conn);
      close(fd);
      {
        std::lock_guard lock(m_);
        serving_ = false;
      }
      idle_.notify_all();
    }
  }

  Script script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::condition_variable idle_;
  bool serving_ = false;  // guarded by m_
  std::vector<std::string> lines_;
};

}  // namespace quillmere::mail::testing
