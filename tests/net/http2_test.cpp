// Many threads on one client against an HTTP/2 server (nghttpd, which speaks nothing else):
// every answer belongs to its own request.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/service_client.hpp"
#include "net/request.hpp"
#include "support/must.hpp"

namespace quillmere::net {
namespace {

namespace fs = std::filesystem;

std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    addr.sin_port = 0;
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// nghttpd on 127.0.0.1 serving a folder with the test CA's server certificate.
class Http2Server {
 public:
  Http2Server() {
    dir_ = fs::temp_directory_path() / ("qm-h2-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "docs");
    write(dir_ / "key.pem", testing::test_ca().server_key_pem);
    write(dir_ / "cert.pem", testing::test_ca().server_cert_pem);
    port_ = free_loopback_port();
    const std::string port = std::to_string(port_), docs = "--htdocs=" + (dir_ / "docs").string(),
                      key = (dir_ / "key.pem").string(), cert = (dir_ / "cert.pem").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/sbin/nghttpd", "nghttpd", "--address=127.0.0.1", docs.c_str(), port.c_str(),
              key.c_str(), cert.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100 && !accepts(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Http2Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void serve(const std::string& name, const std::string& content) {
    write(dir_ / "docs" / name, content);
  }
  bool running() const { return pid_ > 0 && accepts(port_); }
  std::uint16_t port() const { return port_; }

 private:
  static void write(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  fs::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST(Http2, ManyThreadsOnOneClientEachGetTheirOwnAnswer) {
  Http2Server server;
  ASSERT_TRUE(server.running()) << "nghttpd (package nghttp2-server) did not start";
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i)
    server.serve("n" + std::to_string(i), "answer " + std::to_string(i) + std::string(i * 97, '.'));

  HttpClient::TestHooks hooks;
  hooks.ca_pem = testing::test_ca().ca_pem;
  hooks.resolve.push_back(std::string(ALLOWED_HOSTS[0]) + ":" + std::to_string(server.port()) +
                          ":127.0.0.1");
  auto client = must(HttpClient::create_for_tests(std::move(hooks)));
  const std::string base =
      "https://" + std::string(ALLOWED_HOSTS[0]) + ":" + std::to_string(server.port()) + "/n";

  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  constexpr int kThreads = 16, kEach = 25;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        int n = (t * 7 + i) % kFiles;
        auto r = send_api_request(*client, {"GET", base + std::to_string(n), {}, {}},
                                  std::nullopt);
        if (r && r->status == 200 &&
            r->body == "answer " + std::to_string(n) + std::string(n * 97, '.'))
          ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
}

}  // namespace
}  // namespace quillmere::net
