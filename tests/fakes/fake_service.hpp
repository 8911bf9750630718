// A fake Quillmere service: HTTPS/1.1 on 127.0.0.1 with a certificate of a test CA.
//
// Tests script the answers per route and inspect every request afterwards:
//
//   fakes::FakeService svc(ca);
//   svc.route("GET", "/api/ping", [](const fakes::Request&) { return fakes::Reply::text(200, "ok");
//   });
//   ... client requests https://app.quillmere.com:<svc.port()>/api/ping ...
//   EXPECT_EQ(svc.requests().at(0).header("sec-fetch-site"), "same-origin");
//
// A Reply can also delay its head, send its body in timed pieces, drop the connection at a
// chosen point or write raw bytes. Unrouted requests get 404.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/test_ca.hpp"

namespace quillmere::fakes {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as on the request line
  std::string path;    // without the query
  std::string query;   // without the "?"
  HeaderList headers;  // in arrival order, names as sent
  std::string body;    // empty when the service does not record bodies
  std::size_t body_size = 0;
  int connection = 0;  // which connection carried it (counted from 1)

  // The first value of a header (name compared without regard to case), or "".
  std::string header(std::string_view name) const;
  std::vector<std::string> header_all(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The value of a query parameter, or "".
  std::string query_param(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string reason;  // "" picks the standard phrase
  HeaderList headers;
  std::string body;
  // Send the body chunked, in these pieces, each after its delay (the body field is ignored).
  std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces;
  std::chrono::milliseconds head_delay{0};
  enum class Drop : std::uint8_t { None, BeforeHead, AfterHead, MidBody } drop = Drop::None;
  std::optional<std::string> raw;  // written as it is, then the connection is closed

  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply json(int status, std::string body);
};

using Handler = std::function<Reply(const Request&)>;

class FakeService {
 public:
  explicit FakeService(const TestCa& ca);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://{host}:{port}{path}".
  std::string url(std::string_view host, std::string_view path) const;

  // A route matches the method ("*" any) and the path exactly, or every path that starts with
  // the text before a final "*". Later routes win over earlier ones.
  void route(std::string method, std::string path, Handler handler);
  void clear_routes();

  std::vector<Request> requests() const;
  void clear_requests();
  // Bodies are kept in the request log unless this is switched off (large uploads).
  void record_bodies(bool on) { record_bodies_ = on; }
  int connections() const { return connections_.load(); }

 private:
  void accept_loop();
  void serve(int fd, int connection);
  Reply dispatch(const Request& r);

  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> record_bodies_{true};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::pair<std::string, std::string>, Handler>> routes_;
  std::vector<Request> log_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Finished workers are joined as new connections come, so a long-running service (the
  // process form) does not keep a thread for every connection it ever served.
  std::vector<Worker> workers_;
  std::vector<int> open_fds_;
};

// gzip-compresses text (for answers with "Content-Encoding: gzip").
std::string gzip(std::string_view data);

// One part of a multipart/form-data body.
struct FormPart {
  HeaderList headers;
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;  // "" when the part has none
  std::string data;
};

// Splits a multipart/form-data body strictly by RFC 7578 framing (CRLF line ends, the boundary
// from the content type); nothing when the framing is broken.
std::optional<std::vector<FormPart>> parse_multipart(std::string_view content_type,
                                                     std::string_view body);

}  // namespace quillmere::fakes
