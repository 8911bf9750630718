// Many threads on one client, against an HTTP/2 server (nghttpd, which speaks nothing else) and
// over HTTP/1.1 against the fake service: every answer belongs to its own request.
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
#include <random>
#include <thread>

#include "fakes/service_client.hpp"
#include "net/request.hpp"
#include "support/must.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::net {
namespace {

namespace fs = std::filesystem;

// A loopback port free when asked, below the range the system hands out to outgoing connections
// and to listeners on port 0. It is let go before nghttpd binds it, so only a program binding a
// port of its own choice could take it in between (nghttpd then exits and is started again).
std::uint16_t free_loopback_port() {
  unsigned low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  const unsigned from = low > 11000 ? 10000 : 1024;
  static std::mt19937 rng(std::random_device{}());
  for (int i = 0; i < 100; ++i) {
    const auto port = static_cast<std::uint16_t>(from + rng() % (low - from));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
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
    fs::create_directories(dir_.path() / "docs");
    write(dir_.path() / "key.pem", testing::test_ca().server_key_pem);
    write(dir_.path() / "cert.pem", testing::test_ca().server_cert_pem);
    for (int attempt = 0; attempt < 3 && !running(); ++attempt) start();
  }
  ~Http2Server() { stop(); }
  void serve(const std::string& name, const std::string& content) {
    write(dir_.path() / "docs" / name, content);
  }
  bool running() const { return pid_ > 0 && accepts(port_); }
  std::uint16_t port() const { return port_; }

 private:
  // Starts nghttpd on a port picked now and waits (bounded by what a loaded machine needs) until
  // it accepts, or has exited because the port was taken after all.
  void start() {
    stop();
    port_ = free_loopback_port();
    const std::string port = std::to_string(port_),
                      docs = "--htdocs=" + (dir_.path() / "docs").string(),
                      key = (dir_.path() / "key.pem").string(),
                      cert = (dir_.path() / "cert.pem").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/sbin/nghttpd", "nghttpd", "--address=127.0.0.1", docs.c_str(), port.c_str(),
              key.c_str(), cert.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      if (accepts(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  static void write(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  test_support::TempDir dir_{"qm-h2"};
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

namespace quillmere::net {
namespace {

// Many threads on one client over HTTP/1.1: every answer is its own request's, and a
// connection is kept for the next request of whichever thread takes it, never used by two at
// once. The service sees about one connection per thread, not one per request (with the
// connections in one cache shared by every thread, nearly every request opened its own).
TEST(ManyThreads, ConnectionsAreKeptAndEachAnswerIsItsRequests) {
  fakes::FakeService svc(testing::test_ca());
  svc.record_bodies(false);
  svc.route("GET", "/api/n/*", [](const fakes::Request& r) {
    return fakes::Reply::text(200, "answer " + r.path.substr(7) + std::string(r.path.size() * 50, '.'));
  });
  auto client = testing::client_for(svc);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  constexpr int kThreads = 12, kEach = 60;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string n = std::to_string(t * 1000 + i), path = "/api/n/" + n;
        auto r = send_api_request(*client, {"GET", testing::service_url(svc, path), {}, {}},
                                  std::nullopt);
        if (r && r->status == 200 && r->body == "answer " + n + std::string(path.size() * 50, '.'))
          ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_LE(svc.connections(), 2 * kThreads);
}

}  // namespace
}  // namespace quillmere::net
