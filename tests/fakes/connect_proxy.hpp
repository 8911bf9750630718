// A plain HTTP CONNECT proxy on 127.0.0.1 that tunnels every request to one local port, and
// records the targets clients asked for. It can add header lines of its own to its CONNECT
// answer and hold back what the client sends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::fakes {

class ConnectProxy {
 public:
  struct Options {
    // Header lines ("Name: value\r\n" each) added to the CONNECT answer.
    std::string connect_headers;
    // Pause before each piece the client sends, once its first 8 KiB (the TLS handshake) passed.
    std::chrono::milliseconds upload_pause{0};
  };
  explicit ConnectProxy(std::uint16_t target_port) : ConnectProxy(target_port, Options{}) {}
  ConnectProxy(std::uint16_t target_port, Options options);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "host:port" of every CONNECT request, in arrival order.
  std::vector<std::string> targets() const;

 private:
  void accept_loop();
  void tunnel(int client);

  std::uint16_t target_port_;
  Options options_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<std::thread> workers_;
};

}  // namespace quillmere::fakes
