// The proxy named by the environment: HTTPS_PROXY or ALL_PROXY in either case, minus NO_PROXY.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/connect_proxy.hpp"
#include "fakes/fake_service.hpp"
#include "fakes/service_client.hpp"
#include "net/request.hpp"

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

}  // namespace
}  // namespace quillmere::net
