// The one HTTPS client of the back end: shared connections, the cookie jar and the server base.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/cookies.hpp"

namespace quillmere::net {

namespace detail {
struct ClientAccess;
}

// Time limits and caps of a request. The commands always use the defaults; only the test build
// can shorten them.
struct Limits {
  std::chrono::milliseconds connect{15000};       // name resolution, TCP and TLS
  std::chrono::milliseconds send_base{60000};     // until the response head has arrived...
  std::chrono::milliseconds per_32k{1000};        // ...plus this per whole 32768 bytes sent
  std::chrono::milliseconds piece{60000};         // longest gap between pieces of a response body
  std::size_t max_body = std::size_t{256} << 20;  // largest response body kept in memory
  // Largest body as the reply to the interface writes it (a control byte takes six bytes
  // there, an invalid byte three), so that no body grows into a larger reply than this.
  std::size_t max_reply_text = std::size_t{256} << 20;
};

// The failure text of every network problem a user can act on.
inline constexpr std::string_view UNREACHABLE =
    "Could not reach Quillmere. Check your connection and try again.";

class HttpClient {
 public:
  // Builds the client: empty cookie jar, the built-in server base, the system's trusted roots.
  // Test builds only: with QM_SERVICE_URL set ("https://{loopback address}:{port}"), every
  // service host and the update manifest's host are reached at that address instead, and the
  // CA in the PEM file named by QM_TEST_CA (when set) is the only trusted root.
  static Result<std::unique_ptr<HttpClient>> create();

#if QM_TEST_HOOKS
  // Test builds only: trust this CA (PEM) instead of the system's roots, resolve
  // "host:port:address" entries without DNS, reach "host:port:address:port" elsewhere, and use
  // shorter limits.
  struct TestHooks {
    std::string ca_pem;
    std::vector<std::string> resolve;
    Limits limits;
    std::vector<std::string> connect_to;
    // Reach the hosts above directly even when the environment names a proxy.
    bool direct = true;
  };
  static Result<std::unique_ptr<HttpClient>> create_for_tests(TestHooks hooks);
#endif

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The server base URL that callers put in front of an API path.
  std::string base_url() const;
  // Replaces the base after checking it as an API URL; the text is kept as given.
  Result<void> set_base(std::string_view base);

  bool has_cookies() const;
  Result<void> clear_cookies();
  // One compact JSON object per cookie and line.
  Result<std::string> export_cookies() const;
  // Replaces the whole jar by the cookies of the text; on a fault the jar is left as it was.
  Result<void> import_cookies(std::string_view text);

  // Sets up the transfer library now instead of at the first transfer (which does it if this was
  // not called): loading it, where the executable loads it on its first use. Any thread.
  void prepare() const;

  CookieJar& jar() { return jar_; }
  const Limits& limits() const { return limits_; }

 private:
  // The transfer library's side of the client (its settings, its pool of drivers) is the
  // module's own: net/detail/client_access.hpp.
  friend struct detail::ClientAccess;
  struct Shared;
  HttpClient();
  static Result<std::unique_ptr<HttpClient>> create_default();

  std::unique_ptr<Shared> shared_;
  CookieJar jar_;
  mutable std::mutex base_mutex_;
  std::string base_;
  Limits limits_;
};

}  // namespace quillmere::net
