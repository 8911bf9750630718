// The streamed GET against the fake service: the body arrives in pieces, a refusal's body is not
// read, and the answer's cookies go into the client's jar like those of any other answer.
#include <gtest/gtest.h>

#include "fakes/fake_service.hpp"
#include "fakes/service_client.hpp"
#include "net/stream_get.hpp"
#include "support/must.hpp"

namespace quillmere::net {
namespace {

using fakes::Reply;
using test_support::must;
using namespace std::chrono_literals;

struct Collected {
  std::string body;
  int pieces = 0;
  BodySink sink() {
    return [this](std::span<const std::uint8_t> p) -> Result<void> {
      body.append(reinterpret_cast<const char*>(p.data()), p.size());
      ++pieces;
      return {};
    };
  }
};

TEST(StreamGet, BodyComesInPiecesAndCookiesOfEveryAnswerAreKept) {
  fakes::FakeService svc(testing::test_ca());
  svc.route("GET", "/api/files/a", [](const fakes::Request&) {
    Reply r;
    r.headers.emplace_back("Set-Cookie", "session=renewed; Path=/; Secure; HttpOnly");
    r.headers.emplace_back("Set-Cookie", "files=1; Path=/api/files");
    r.pieces = {{0ms, "first "}, {20ms, "second "}, {20ms, "third"}};
    return r;
  });
  svc.route("GET", "/api/files/gone", [](const fakes::Request&) {
    Reply r = Reply::text(404, "not here");
    r.headers.emplace_back("Set-Cookie", "seen=404; Path=/");
    return r;
  });
  svc.route("GET", "/api/echo", [](const fakes::Request& r) { return Reply::text(200, r.header("cookie")); });
  auto client = testing::client_for(svc);

  Collected got;
  EXPECT_EQ(must(stream_get(*client, testing::service_url(svc, "/api/files/a"), {}, got.sink())), 200);
  EXPECT_EQ(got.body, "first second third");
  EXPECT_GE(got.pieces, 2);

  Collected refused;
  EXPECT_EQ(must(stream_get(*client, testing::service_url(svc, "/api/files/gone"), {}, refused.sink())), 404);
  EXPECT_EQ(refused.pieces, 0);

  // The next requests carry what both answers set, each by its path.
  Collected echo;
  must(stream_get(*client, testing::service_url(svc, "/api/echo"), {}, echo.sink()));
  EXPECT_EQ(echo.body, "session=renewed; seen=404");
  Collected files;
  svc.route("GET", "/api/files/b", [](const fakes::Request& r) { return Reply::text(200, r.header("cookie")); });
  must(stream_get(*client, testing::service_url(svc, "/api/files/b"), {}, files.sink()));
  EXPECT_EQ(files.body, "files=1; session=renewed; seen=404");
}

TEST(StreamGet, ASinkFailureEndsTheTransferWithItsText) {
  fakes::FakeService svc(testing::test_ca());
  svc.route("GET", "/api/files/a", [](const fakes::Request&) { return Reply::text(200, std::string(1 << 20, 'x')); });
  auto client = testing::client_for(svc);
  auto r = stream_get(*client, testing::service_url(svc, "/api/files/a"), {},
                      [](std::span<const std::uint8_t>) -> Result<void> { return fail("disk full"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(std::move(r.error())), "disk full");
}

}  // namespace
}  // namespace quillmere::net
