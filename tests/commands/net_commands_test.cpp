// The API client's commands through the dispatcher, against the fake service on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "commands/dispatcher.hpp"
#include "fakes/fake_service.hpp"
#include "fakes/service_client.hpp"
#include "test_app.hpp"

namespace quillmere::commands {
using namespace quillmere::base;
namespace {

using testing::Answer;
using testing::show;
using testing::TestApp;
using testing::call;

class NetApp : public TestApp {
 public:
  explicit NetApp(const fakes::FakeService& svc) {
    http = std::shared_ptr<net::HttpClient>(net::testing::client_for(svc));
    // Commands that declare an Http holder find their client here, so they reach the fake service
    // without knowing it.
    states().put(HolderKind::Http, http);
  }
  std::shared_ptr<net::HttpClient> http;
};

TEST(ApiCommands, RequestRoundTripAndRefusals) {
  fakes::FakeService svc(net::testing::test_ca());
  svc.route("POST", "/api/echo", [](const fakes::Request& r) {
    auto reply = fakes::Reply::text(201, "got " + r.body);
    // A cookie set by the service, there so that the test can check that the reply handed to the
    // caller leaves it out.
    reply.headers.emplace_back("Set-Cookie", "session=x; Secure; HttpOnly");
    return reply;
  });
  NetApp app(svc);
  std::string url = net::testing::service_url(svc, "/api/echo");

  // The URL is spliced between raw strings because it is known only once the service runs. The
  // command is a task, and call waits for its answer.
  std::string reply = call(
      app, "http_request",
      R"({"req":{"method":"POST","url":")" + url + R"(","headers":[["X-A","1"]],"body":"hi"}})");
  ASSERT_TRUE(reply.starts_with(R"(ok:{"status":201,"headers":[)")) << reply;
  EXPECT_NE(reply.find(R"("body":"got hi"})"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("set-cookie"), std::string::npos) << reply;
  // An assertion that ends the test, since the next line indexes the first request.
  ASSERT_EQ(svc.requests().size(), 1u);
  EXPECT_EQ(svc.requests()[0].header("x-a"), "1");

  // Refused before anything is sent: the record's reader, then the client's own checks.
  EXPECT_EQ(call(app, "http_request", R"({"req":["GET",")" + url + R"(",[]]})"),
            "err:invalid args `req` for command `http_request`: invalid type: sequence, expected "
            "struct WebRequest");
  // The url "x" is no valid address either, but the record's reader fails first on the missing
  // headers.
  EXPECT_EQ(call(app, "http_request", R"({"req":{"method":"GET","url":"x"}})"),
            "err:invalid args `req` for command `http_request`: missing field `headers`");
  // A well-formed record this time, so the refusal comes from the client's check of the host.
  std::string foreign =
      call(app, "http_request",
           R"({"req":{"method":"GET","url":"https://elsewhere.example/api","headers":[]}})");
  EXPECT_TRUE(foreign.starts_with("err:refusing request to unknown host: ")) << foreign;
  // Still the one request from the round trip: none of the three refused calls reached the
  // service.
  EXPECT_EQ(svc.requests().size(), 1u);

  EXPECT_EQ(call(app, "net_set_base", R"({"base":"http://app.quillmere.com"})"),
            "err:refusing non-https url: http://app.quillmere.com");
  // The service's own address is accepted, so the refusal above is about the scheme and not about
  // changing the base as such.
  EXPECT_EQ(
      call(app, "net_set_base", R"({"base":")" + net::testing::service_url(svc, "") + R"("})"),
      "ok:null");
}

}  // namespace
}  // namespace quillmere::commands
