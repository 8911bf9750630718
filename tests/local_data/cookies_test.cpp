// The session cookies kept in the store: saved by persist_session, restored by store_open only
// into an empty jar, forgotten by signing out. The API client reaches the fake service on
// loopback through the probe's test hooks.
#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_service.hpp"
#include "fakes/service_client.hpp"
#include "local_data/fixture.hpp"

namespace quillmere::local_data::test {
namespace {

TEST(SessionCookies, SavedInTheStoreAndRestoredOnlyIntoAnEmptyJar) {
  fakes::FakeService svc(net::testing::test_ca());
  svc.route("GET", "/api/login/*", [](const fakes::Request& r) {
    fakes::Reply reply = fakes::Reply::json(200, "{}");
    std::string name = r.path.substr(r.path.rfind('/') + 1);
    reply.headers.emplace_back("Set-Cookie", name + "=1; Path=/; Secure; HttpOnly");
    return reply;
  });
  svc.route("GET", "/api/echo", [](const fakes::Request&) { return fakes::Reply::json(200, "{}"); });

  CommandProbe probe_for_home;
  fs::path ca = probe_for_home.home() / "ca.pem";
  write_file(ca, net::testing::test_ca().ca_pem);
  CommandProbe p({.env = {{"QM_SERVICE_URL", "https://127.0.0.1:" + std::to_string(svc.port())},
                          {"QM_TEST_CA", ca.string()}}});
  const std::string host(net::ALLOWED_HOSTS[0]);
  auto get = [&](const std::string& path) {
    return p.call("http_request", "{\"req\":{\"method\":\"GET\",\"url\":" +
                                      q("https://" + host + path) + ",\"headers\":[]}}");
  };
  // The cookies the service saw on the last echo request.
  auto cookies_seen = [&] {
    EXPECT_TRUE(get("/api/echo").starts_with("ok:")) << "echo";
    auto reqs = svc.requests();
    return reqs.empty() ? std::string("none") : reqs.back().header("cookie");
  };

  ASSERT_TRUE(unlock(p, ann()).starts_with("ok:"));
  ASSERT_EQ(p.call("store_open", user_args("abc")), "ok:null");
  ASSERT_TRUE(get("/api/login/sid").starts_with("ok:"));
  EXPECT_EQ(cookies_seen(), "sid=1");
  ASSERT_EQ(p.call("persist_session"), "ok:null");

  // Signing out empties the jar; the next open brings the saved session back.
  ASSERT_EQ(p.call("sign_out"), "ok:null");
  EXPECT_EQ(cookies_seen(), "");
  ASSERT_TRUE(unlock(p, ann()).starts_with("ok:"));
  ASSERT_EQ(p.call("store_open", user_args("abc")), "ok:null");
  EXPECT_EQ(cookies_seen(), "sid=1");

  // A jar that holds cookies is left alone: the saved entry (sid only) is not loaded over it.
  ASSERT_TRUE(get("/api/login/extra").starts_with("ok:"));
  ASSERT_EQ(p.call("store_open", user_args("abc")), "ok:null");
  std::string seen = cookies_seen();
  EXPECT_NE(seen.find("extra=1"), std::string::npos) << seen;
  EXPECT_NE(seen.find("sid=1"), std::string::npos) << seen;
}

}  // namespace
}  // namespace quillmere::local_data::test
