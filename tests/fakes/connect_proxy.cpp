/*
 * Accepts loopback connections on a port the kernel picks and gives each one a thread that reads a
 * CONNECT request, notes its target and then copies bytes both ways. Whatever host the client
 * names, the upstream side is the one local target port. The accept thread, the tunnel threads and
 * callers of targets() share the lists under one mutex. Every wait for input is a short poll, so
 * that the stop flag set by the destructor is noticed and the threads can be joined.
 */
#include "fakes/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace quillmere::fakes {

namespace {

// The port in addr stays 0, so bind takes a free one. getsockname then reads the real number back
// into addr, and the caller gets it through port.
int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a vanished peer into a false result instead of a SIGPIPE that would end the process.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

ConnectProxy::ConnectProxy(std::uint16_t target_port, Options options)
    : target_port_(target_port), options_(std::move(options)) {
  listen_fd_ = listen_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first. After that nothing adds to workers_, so the list can be walked
// without the mutex.
ConnectProxy::~ConnectProxy() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  ::close(listen_fd_);
}

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

void ConnectProxy::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { tunnel(fd); });
  }
}

void ConnectProxy::tunnel(int client) {
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && !stop_) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  auto end = head.find("\r\n\r\n");
  if (end == std::string::npos || !head.starts_with("CONNECT ")) {
    ::close(client);
    return;
  }
  // The target starts after the 8 characters of "CONNECT ". For "CONNECT a.test:443 HTTP/1.1" the
  // next space is at 18, so 10 characters are kept: "a.test:443".
  auto sp = head.find(' ', 8);
  {
    std::lock_guard lock(mutex_);
    targets_.push_back(head.substr(8, sp - 8));
  }
  int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(target_port_);
  const std::string ok =
      "HTTP/1.1 200 Connection established\r\n" + options_.connect_headers + "\r\n";
  // The order matters: the client hears 200 only once the upstream connection stands. Bytes that
  // arrived together with the request head already belong to the tunnel and are passed on before
  // the relay starts.
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      !write_all(client, ok.data(), ok.size()) ||
      (head.size() > end + 4 &&
       !write_all(upstream, head.data() + end + 4, head.size() - end - 4))) {
    ::close(upstream);
    ::close(client);
    return;
  }
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  std::size_t sent_up = 0;
  while (!stop_) {
    if (::poll(fds, 2, 100) <= 0) continue;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (i == 0 && n > 0) {
        // The count is tested before this piece is added. With pieces of 5000 bytes the first two
        // pass at 0 and 5000, and the third waits at 10000. The sleep holds the tunnel's only
        // thread, so answers wait as well.
        if (sent_up >= 8192 && options_.upload_pause.count() > 0)
          std::this_thread::sleep_for(options_.upload_pause);
        sent_up += static_cast<std::size_t>(n);
      }
      // The end of either side, or a failed write, ends the whole tunnel; there is no half-closed
      // state.
      if (n <= 0 || !write_all(fds[1 - i].fd, buf, static_cast<std::size_t>(n))) done = true;
    }
    if (done) break;
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace quillmere::fakes
