// The proxy named by the environment: HTTPS_PROXY or ALL_PROXY in either case, minus NO_PROXY.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/connect_proxy.hpp"
#include "fakes/fake_service.hpp"
#include "fakes/service_client.hpp"
#include "net/request.hpp"
#include "support/must.hpp"

namespace quillmere::net {
namespace {

// Sets environment variables for one scope.
class Env {
 public:
  void set(const char* name, const std::string& value) {
    names_.push_back(name);
    ::setenv(name, value.c_str(), 1);
  }
  ~Env() {
    for (const char* n : names_) ::unsetenv(n);
  }

 private:
  std::vector<const char*> names_;
};

TEST(EnvironmentProxy, RequestsGoThroughTheNamedProxyUnlessExcepted) {
  fakes::FakeService svc(testing::test_ca());
  svc.route("GET", "/api/ping",
            [](const fakes::Request&) { return fakes::Reply::text(200, "pong"); });
  fakes::ConnectProxy proxy(svc.port());
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string target = std::string(ALLOWED_HOSTS[0]) + ":" + std::to_string(svc.port());
  auto ping = [&] {
    // A fresh client each time, so no pooled connection hides the route taken.
    auto client = testing::client_for(svc, {}, testing::test_ca().ca_pem, /*direct=*/false);
    auto r = send_api_request(*client, {"GET", testing::service_url(svc, "/api/ping"), {}, {}},
                              std::nullopt);
    return r ? r->body : r.error().outer();
  };
  std::size_t tunnelled = 0;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    Env env;
    env.set(name, proxy_url);
    EXPECT_EQ(ping(), "pong") << name;
    ASSERT_EQ(proxy.targets().size(), ++tunnelled) << name;
    EXPECT_EQ(proxy.targets().back(), target);
  }
  for (const char* except : {"NO_PROXY", "no_proxy"}) {
    Env env;
    env.set("HTTPS_PROXY", proxy_url);
    env.set(except, std::string(ALLOWED_HOSTS[0]));
    EXPECT_EQ(ping(), "pong") << except;
    EXPECT_EQ(proxy.targets().size(), tunnelled) << except;
  }
  {
    // No proxy at all: straight to the service.
    EXPECT_EQ(ping(), "pong");
    EXPECT_EQ(proxy.targets().size(), tunnelled);
  }
}

// Behind a CONNECT proxy the exchange starts at the service's answer: the proxy's own answer
// (with a cookie and a header of its own) reaches neither the jar nor the response, the
// service's cookie is kept, and a slow upload is judged by the send deadline, not by the gap
// between pieces counted from the proxy's answer.
TEST(EnvironmentProxy, TheProxysAnswerIsNotTheServices) {
  fakes::FakeService svc(testing::test_ca());
  svc.route("POST", "/api/upload", [](const fakes::Request& r) {
    auto reply = fakes::Reply::text(200, std::to_string(r.body.size()));
    reply.headers.push_back({"Set-Cookie", "session=from-service; Path=/; Secure; HttpOnly"});
    return reply;
  });
  fakes::ConnectProxy proxy(
      svc.port(), {.connect_headers = "Set-Cookie: planted=by-proxy; Path=/\r\nX-Proxy: yes\r\n",
                   .upload_pause = std::chrono::milliseconds(100)});
  Env env;
  env.set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  // Pieces may stall 700 ms; the 256 KiB body may take 1 s + 8 s.
  auto client = testing::client_for(svc, testing::quick_limits(), testing::test_ca().ca_pem,
                                    /*direct=*/false);
  ASSERT_NE(client, nullptr);
  const std::string body(256 * 1024, 'b');
  const auto started = std::chrono::steady_clock::now();
  auto r = must(send_api_request(
      *client, {"POST", testing::service_url(svc, "/api/upload"), {}, body}, std::nullopt));
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700));
  ASSERT_EQ(proxy.targets().size(), 1u);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(body.size()));
  for (const auto& [name, value] : r.headers) {
    EXPECT_NE(name, "x-proxy");
    EXPECT_EQ(value.find("planted"), std::string::npos) << name;
  }
  auto sent = client->jar().header_for(std::string(ALLOWED_HOSTS[0]), "/api", true);
  EXPECT_EQ(sent, std::optional<std::string>("session=from-service"));
}

}  // namespace
}  // namespace quillmere::net
