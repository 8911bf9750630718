// The request pipeline against the fake service over real HTTPS on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/fake_service.hpp"
#include "fakes/service_client.hpp"
#include "net/request.hpp"
#include "support/closed_port.hpp"
#include "support/must.hpp"

namespace quillmere::net {
namespace {

using fakes::FakeService;
using fakes::Reply;
using testing::client_for;
using testing::quick_limits;
using testing::service_url;
using testing::test_ca;
using namespace std::chrono_literals;

// Each test scripts a loopback HTTPS service, sends requests through a real HttpClient, and checks
// both the result and what the service recorded. A test first installs a handler with svc.route,
// then builds a request with req and passes it to the send functions, then reads the outcome and
// often the request log through last or svc.requests. That log keeps growing within a test, so
// checks for "nothing was sent" depend on what ran before them. The derived fixture adds a second
// client with short limits, so that deadlines run out quickly.
class RequestTest : public ::testing::Test {
 protected:
  // Declared before client because client_for(svc) uses it during member initialisation.
  // Destruction runs in reverse, so the client goes away while the service still exists.
  FakeService svc{test_ca()};
  std::unique_ptr<HttpClient> client = client_for(svc);

  // Turns a path into a full URL on this service, and the path may carry a query string. Leaving
  // body out means no body at all, which differs from passing an empty string: the first sends no
  // content-length, the second sends 0.
  HttpRequest req(std::string method, std::string path, Headers headers = {},
                  std::optional<std::string> body = std::nullopt) {
    return HttpRequest{std::move(method), service_url(svc, path), std::move(headers),
                       std::move(body)};
  }
  fakes::Request last() {
    auto all = svc.requests();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a void function. The empty
    // Request returned below then keeps back() from being called on an empty vector, and the test
    // goes on to fail in its own checks.
    EXPECT_FALSE(all.empty());
    return all.empty() ? fakes::Request{} : all.back();
  }
};

// The caller's headers keep their order and duplicates, and the pipeline's own same-origin value
// is appended after any value the caller gave. Defaults such as the user agent appear only where
// the caller set none.
TEST_F(RequestTest, SendsCallerHeadersInOrderThenSameOriginAndTheClientDefaults) {
  svc.route("GET", "/api/echo", [](const fakes::Request&) { return Reply::text(200, "hi"); });
  auto r = send_api_request(
      *client,
      req("GET", "/api/echo",
          {{"X-One", "1"}, {"Sec-Fetch-Site", "cross-site"}, {"X-One", "2"}, {"X-Empty", ""}}),
      std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().outer();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hi");
  auto got = last();
  EXPECT_EQ(got.header_all("x-one"), (std::vector<std::string>{"1", "2"}));
  // The caller's cross-site value is not replaced: both values arrive, with the pipeline's own
  // last.
  EXPECT_EQ(got.header_all("sec-fetch-site"),
            (std::vector<std::string>{"cross-site", "same-origin"}));
  EXPECT_TRUE(got.has_header("x-empty"));
  EXPECT_EQ(got.header("user-agent"), "Quillmere-Desktop");
  EXPECT_EQ(got.header("accept-encoding"), "gzip");
  EXPECT_FALSE(got.has_header("expect"));

  // User-Agent behaves differently from Sec-Fetch-Site: the caller's value takes the place of the
  // default, so exactly one arrives.
  ASSERT_TRUE(
      send_api_request(*client, req("GET", "/api/echo", {{"User-Agent", "Mine/1"}}), std::nullopt));
  EXPECT_EQ(last().header_all("user-agent"), (std::vector<std::string>{"Mine/1"}));
}

TEST_F(RequestTest, MethodsAreSentAsWrittenAndBadOnesRefusedBeforeSending) {
  // The handler echoes the method it received, so the comparison below catches any change of case,
  // such as "get" turning into "GET".
  svc.route("*", "/api/m", [](const fakes::Request& r) { return Reply::text(200, r.method); });
  for (std::string m : {"get", "PATCH", "PROPFIND", "OPTIONS"}) {
    auto r = send_api_request(*client, req(m, "/api/m"), std::nullopt);
    ASSERT_TRUE(r.has_value()) << m;
    EXPECT_EQ(r->body, m);
  }
  // Empties the log of the four accepted methods, so that the final check speaks for the refused
  // ones alone.
  svc.clear_requests();
  // A method must be a non-empty HTTP token. A space or line break would end it early in the
  // request line, and a parenthesis is a delimiter that tokens may not contain.
  for (std::string m : {"", "GE T", "GET\r\n", "G(ET"}) {
    auto r = send_api_request(*client, req(m, "/api/m"), std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().outer(), "invalid HTTP method");
  }
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(RequestTest, HeadersTheWireCannotCarryFailAsBuilderErrorAndSendNothing) {
  svc.route("GET", "/api/x", [](const fakes::Request&) { return Reply::text(200, ""); });
  // A line break in a value would start a second header, and a space, a colon or nothing at all
  // cannot stand in a name. The NUL case gives its length of 3 explicitly, since a string built
  // from the bare literal would stop after "a".
  const std::vector<std::pair<std::string, std::string>> bad = {{"X-A", "v\r\nX-Injected: 1"},
                                                                {"X A", "v"},
                                                                {"", "v"},
                                                                {"X-A", std::string("a\0b", 3)},
                                                                {"X-A:", "v"}};
  for (const auto& h : bad) {
    auto r = send_api_request(*client, req("GET", "/api/x", {h}), std::nullopt);
    ASSERT_FALSE(r.has_value()) << h.first;
    EXPECT_EQ(r.error().outer(), "builder error");
  }
  // Has to come before the tab request below, which does reach the service and would fill the log.
  EXPECT_TRUE(svc.requests().empty());
  // A tab inside a value is fine.
  ASSERT_TRUE(send_api_request(*client, req("GET", "/api/x", {{"X-A", "a\tb"}}), std::nullopt));
}

TEST_F(RequestTest, ByteBodyWinsOverTextBodyAndNoContentTypeIsAdded) {
  svc.route("*", "/api/b", [](const fakes::Request& r) { return Reply::text(200, r.body); });
  base::Bytes bytes = {'r', 'a', 'w'};
  // Both bodies are given here. The length of 3 checked below belongs to "raw"; "text" would have
  // given 4.
  auto r = send_api_request(*client, req("POST", "/api/b", {}, "text"), bytes);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "raw");
  EXPECT_EQ(last().header("content-length"), "3");
  EXPECT_FALSE(last().has_header("content-type"));

  ASSERT_TRUE(send_api_request(
      *client, req("PUT", "/api/b", {{"Content-Type", "application/json"}}, "{}"), std::nullopt));
  EXPECT_EQ(last().header_all("content-type"), (std::vector<std::string>{"application/json"}));
  EXPECT_EQ(last().body, "{}");

  // An empty text body is still a body; no body at all sends no length.
  ASSERT_TRUE(send_api_request(*client, req("POST", "/api/b", {}, ""), std::nullopt));
  EXPECT_EQ(last().header("content-length"), "0");
  // Added after the wildcard route for the same path. The 204 expected below shows that this
  // handler answers DELETE in place of the echoing one.
  svc.route("DELETE", "/api/b", [](const fakes::Request&) { return Reply::text(204, ""); });
  auto del = send_same_origin_request(*client, req("DELETE", "/api/b"));
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ(del->status, 204);
  EXPECT_EQ(del->body, "");
  EXPECT_FALSE(last().has_header("content-length"));
}

// An HTTP status, even 404 or 500, is a successful result to the caller; only transport and
// validation failures become errors. A redirect is handed back like any other answer, with its
// Location header intact.
TEST_F(RequestTest, EveryStatusIsAnAnswerAndRedirectsAreNotFollowed) {
  svc.route("GET", "/api/missing", [](const fakes::Request&) { return Reply::text(404, "nope"); });
  svc.route("GET", "/api/boom", [](const fakes::Request&) { return Reply::text(500, "down"); });
  svc.route("GET", "/api/moved", [this](const fakes::Request&) {
    Reply r = Reply::text(302, "");
    r.headers.emplace_back("Location", service_url(svc, "/api/elsewhere"));
    r.headers.emplace_back("Set-Cookie", "sid=abc; Path=/; Secure; HttpOnly");
    return r;
  });
  for (auto [path, status, body] :
       {std::tuple{"/api/missing", 404, "nope"}, std::tuple{"/api/boom", 500, "down"}}) {
    auto r = send_api_request(*client, req("GET", path), std::nullopt);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, body);
  }
  auto r = send_api_request(*client, req("GET", "/api/moved"), std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);
  bool has_location = false;
  // The lower-case comparison is enough, because response header names are lower-cased before they
  // reach the caller.
  for (const auto& [n, v] : r->headers)
    if (n == "location") has_location = v == service_url(svc, "/api/elsewhere");
  EXPECT_TRUE(has_location);
  // The three are missing, boom and moved. A followed redirect would have added a fourth.
  EXPECT_EQ(svc.requests().size(), 3u);  // the redirect target was never asked
  // The redirect's cookie went to the jar and comes back on the next request.
  EXPECT_TRUE(client->has_cookies());
  ASSERT_TRUE(send_api_request(*client, req("GET", "/api/missing"), std::nullopt));
  // Only the name and value travel back. Path, Secure and HttpOnly are instructions to the jar and
  // are not part of the Cookie header.
  EXPECT_EQ(last().header("cookie"), "sid=abc");
  // The interface never sees the session cookie.
  for (const auto& [n, v] : for_interface(*r).headers) EXPECT_NE(n, "set-cookie");
}

// Names are lower-cased and equal names are gathered at the place of the first one, so the second
// x-b moves ahead of x-a. X-Name disappears entirely because its value holds bytes outside ASCII,
// while a tab is kept.
TEST_F(RequestTest, ResponseHeadersAreLowerCasedGroupedAndPlainAsciiOnly) {
  svc.route("GET", "/api/h", [](const fakes::Request&) {
    Reply r;
    r.headers = {
        {"X-B", "1"}, {"X-Name", "caf\xC3\xA9"}, {"X-A", "2"}, {"x-b", "3"}, {"X-Tab", "a\tb"}};
    r.body = "ok";
    return r;
  });
  auto r = send_api_request(*client, req("GET", "/api/h"), std::nullopt);
  ASSERT_TRUE(r.has_value());
  // The content-length of 2 is not among the handler's headers. The service adds it for the body
  // "ok", which is why it comes last.
  Headers wanted = {
      {"x-b", "1"}, {"x-b", "3"}, {"x-a", "2"}, {"x-tab", "a\tb"}, {"content-length", "2"}};
  EXPECT_EQ(r->headers, wanted);
}

TEST_F(RequestTest, BodiesAreDecodedFromGzipAndFromUtf8WithReplacement) {
  svc.route("GET", "/api/gz", [](const fakes::Request&) {
    Reply r;
    r.headers = {{"Content-Encoding", "gzip"}};
    r.body = fakes::gzip("{\"big\":\"" + std::string(5000, 'z') + "\"}");
    return r;
  });
  svc.route("GET", "/api/badgz", [](const fakes::Request&) {
    Reply r;
    r.headers = {{"Content-Encoding", "gzip"}};
    // The explicit length of 14 is needed because the data contains NUL bytes, at which a plain C
    // string would end.
    r.body = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xff\xff\xff\xff", 14);
    return r;
  });
  svc.route("GET", "/api/utf8", [](const fakes::Request&) {
    // The literal is split because a hex escape takes in every hex digit after it: written
    // together, the "b" after \xFF would be read as part of the escape.
    return Reply::text(200,
                       "a\xFF"
                       "b\xE2\x82"
                       "c\xF0\x9F\x98\x80");
  });
  auto gz = send_api_request(*client, req("GET", "/api/gz"), std::nullopt);
  ASSERT_TRUE(gz.has_value());
  // 8 characters before the filler, 5000 of filler and 2 after it make 5010, so the size is that
  // of the decoded text and not of the compressed one.
  EXPECT_EQ(gz->body.size(), 5010u);
  auto bad = send_api_request(*client, req("GET", "/api/badgz"), std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().outer(), "error decoding response body");
  auto text = send_api_request(*client, req("GET", "/api/utf8"), std::nullopt);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->body,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xF0\x9F\x98\x80");
}

// One replacement character stands for the longest run that could still have begun a valid
// character. E2 82 is a proper start of a three-byte character and yields one. In ED A0 80 the
// second byte is already not allowed after ED, so each of the three bytes is replaced by itself.
TEST(Utf8Lossy, ReplacesEachBrokenSequenceOnce) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  for (const auto& c : std::vector<Case>{
           {"plain", "plain"},
           {"\xC0\xAF", R + R},                  // overlong form: two invalid bytes
           {"\xED\xA0\x80", R + R + R},          // a surrogate
           {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
           {"\xE2\x82", R},                      // cut off at the end
           {"\xE2\x82\xAC", "\xE2\x82\xAC"},
       })
    EXPECT_EQ(utf8_lossy(c.in), c.out);
}

// Adds a client with short limits for the same service. The base fixture is constructed first, so
// svc is ready when quick is made, and the inherited client stays available.
class FailureTest : public RequestTest {
 protected:
  std::unique_ptr<HttpClient> quick = client_for(svc, quick_limits());
};

// The error text depends on how far the exchange got. Without a response head the caller sees
// UNREACHABLE, whether the connection dropped, the certificate was rejected or nothing listened; a
// connection that breaks inside the body has a text of its own.
TEST_F(FailureTest, NetworkFaultsAnswerTheUnreachableTextAndBodyBreaksTheirOwn) {
  svc.route("GET", "/api/drop-before", [](const fakes::Request&) {
    Reply r;
    r.drop = Reply::Drop::BeforeHead;
    return r;
  });
  svc.route("GET", "/api/drop-mid", [](const fakes::Request&) {
    Reply r = Reply::text(200, std::string(100000, 'x'));
    r.drop = Reply::Drop::MidBody;
    return r;
  });
  auto before = send_api_request(*quick, req("GET", "/api/drop-before"), std::nullopt);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().outer(), UNREACHABLE);
  auto mid = send_api_request(*quick, req("GET", "/api/drop-mid"), std::nullopt);
  ASSERT_FALSE(mid.has_value());
  EXPECT_EQ(mid.error().outer(), "request or response body error");

  // A server whose certificate comes from a CA we do not trust.
  auto other_ca = fakes::TestCa::make({std::string(ALLOWED_HOSTS[0])});
  FakeService stranger(other_ca);
  auto to_stranger = client_for(stranger, quick_limits());
  auto tls =
      send_api_request(*to_stranger, {"GET", service_url(stranger, "/"), {}, {}}, std::nullopt);
  ASSERT_FALSE(tls.has_value());
  EXPECT_EQ(tls.error().outer(), UNREACHABLE);
  // The handshake fails before any HTTP is exchanged, so the service has no request to record.
  EXPECT_TRUE(stranger.requests().empty());

  // Nobody listening.
  test_support::ClosedPort closed;
  const std::uint16_t closed_port = closed.port();
  // The middle entry maps the allowed host name and the closed port to loopback. The URL can then
  // use an allowed name while the connection still goes to a port on this machine.
  HttpClient::TestHooks hooks{
      test_ca().ca_pem,
      {std::string(ALLOWED_HOSTS[0]) + ":" + std::to_string(closed_port) + ":127.0.0.1"},
      quick_limits()};
  auto lonely = HttpClient::create_for_tests(hooks);
  ASSERT_TRUE(lonely.has_value());
  // The first dereference opens the result, the second the client pointer inside it.
  auto refused = send_api_request(
      **lonely,
      {"GET",
       "https://" + std::string(ALLOWED_HOSTS[0]) + ":" + std::to_string(closed_port) + "/",
       {},
       {}},
      std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().outer(), UNREACHABLE);
}

TEST_F(FailureTest, SendDeadlineGrowsOneStepPerWhole32KiBOfBody) {
  // Limits: 1 s base plus 1 s per 32768 bytes; the answer's head comes after 1.5 s.
  svc.route("POST", "/api/slow", [](const fakes::Request&) {
    Reply r = Reply::text(200, "late");
    r.head_delay = 1500ms;
    return r;
  });
  // 32767 bytes contain no whole step, so the deadline stays at 1 s and passes before the head
  // arrives at 1.5 s. One byte more completes a step, giving 2 s, and the same answer is in time.
  auto small =
      send_api_request(*quick, req("POST", "/api/slow", {}, std::string(32767, 'a')), std::nullopt);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().outer(), UNREACHABLE);
  auto big =
      send_api_request(*quick, req("POST", "/api/slow", {}, std::string(32768, 'a')), std::nullopt);
  ASSERT_TRUE(big.has_value()) << big.error().outer();
  EXPECT_EQ(big->body, "late");
}

TEST_F(FailureTest, BodyPiecesMayTakeLongAsLongAsNoGapExceedsTheLimit) {
  // Piece limit 700 ms: five pieces 300 ms apart outlast it in total but never in one gap.
  svc.route("GET", "/api/trickle", [](const fakes::Request&) {
    Reply r;
    // Five gaps of 300 ms add up to 1.5 s, more than twice the limit, yet each gap alone is well
    // under 700 ms.
    for (int i = 0; i < 5; ++i) r.pieces.emplace_back(300ms, std::to_string(i));
    return r;
  });
  svc.route("GET", "/api/stall", [](const fakes::Request&) {
    Reply r;
    r.pieces = {{0ms, "a"}, {1500ms, "b"}};
    return r;
  });
  auto slow = send_api_request(*quick, req("GET", "/api/trickle"), std::nullopt);
  ASSERT_TRUE(slow.has_value()) << slow.error().outer();
  EXPECT_EQ(slow->body, "01234");
  auto stalled = send_api_request(*quick, req("GET", "/api/stall"), std::nullopt);
  ASSERT_FALSE(stalled.has_value());
  // A stall inside the body gives the unreachable text, unlike a connection that breaks there,
  // which gives "request or response body error".
  EXPECT_EQ(stalled.error().outer(), UNREACHABLE);
}

TEST_F(FailureTest, ResponseBodiesAreCapped) {
  Limits l = quick_limits();
  l.max_body = 4096;
  auto capped = client_for(svc, l);
  svc.route("GET", "/api/huge",
            [](const fakes::Request&) { return Reply::text(200, std::string(10000, 'h')); });
  // Exactly as long as the cap, which shows that the limit itself is still allowed.
  svc.route("GET", "/api/fits",
            [](const fakes::Request&) { return Reply::text(200, std::string(4096, 'h')); });
  auto r = send_api_request(*capped, req("GET", "/api/huge"), std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().outer(), "response body too large");
  EXPECT_TRUE(send_api_request(*capped, req("GET", "/api/fits"), std::nullopt).has_value());
}

TEST_F(FailureTest, TheReplyTextIsCappedNotOnlyTheBody) {
  // 4096 body bytes fit the body cap everywhere; as reply text a control byte takes six bytes,
  // an invalid byte three, a quote two.
  Limits l = quick_limits();
  // Raised far above the 4096 bytes sent, so that a refusal below can only come from the reply
  // text cap.
  l.max_body = 1 << 20;
  // Four times the body size. Quotes and line breaks need 8192 bytes and invalid bytes 12288, so
  // they fit; control bytes need 24576 and do not.
  l.max_reply_text = 16384;
  auto capped = client_for(svc, l);
  struct Case {
    const char* name;
    char byte;
    bool fits;
  } cases[] = {
      {"plain", 'h', true},          {"invalid bytes", '\xFF', true},
      {"quotes", '"', true},         {"control bytes", '\x01', false},
      {"line breaks", '\n', true},   {"escape bytes", '\x1B', false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Routing the same path again replaces the handler for each case. It holds c by reference,
    // which is fine because the request is finished within the same pass.
    svc.route("GET", "/api/body", [&](const fakes::Request&) {
      return Reply::text(200, std::string(4096, c.byte), "application/octet-stream");
    });
    auto r = send_api_request(*capped, req("GET", "/api/body"), std::nullopt);
    if (c.fits) {
      EXPECT_EQ(must(std::move(r)).status, 200);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().outer(), "response body too large");
    }
  }
}

TEST_F(RequestTest, ThreadsShareOneClientAndItsConnections) {
  svc.route("GET", "/api/n",
            [](const fakes::Request& r) { return Reply::text(200, r.query_param("i")); });
  svc.route("HEAD", "/api/n", [](const fakes::Request&) { return Reply::text(200, "never sent"); });
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(send_api_request(*client, req("GET", "/api/n?i=0"), std::nullopt));
  // Requests sent one after another share a single connection, so the service counts one after
  // five of them.
  EXPECT_EQ(svc.connections(), 1);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        // Every request has its own number, since i stays below 100: thread 5 ends with 507. An
        // answer delivered to the wrong thread would therefore not match n.
        std::string n = std::to_string(t * 100 + i);
        auto r = send_api_request(*client, req("GET", "/api/n?i=" + n), std::nullopt);
        // The workers only count successes, and the main thread judges the total after joining
        // them. It expects 6 threads times 8 requests, or 48.
        if (r && r->body == n) ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 48);
  EXPECT_LE(svc.connections(), 12);  // connections are reused, not one per request
  // A HEAD answer has no body, so the client must not wait for the text that the handler supplied.
  auto head = send_api_request(*client, req("HEAD", "/api/n"), std::nullopt);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
}

TEST_F(RequestTest, RefusedUrlsSendNothing) {
  // Right host and right port, so the scheme is the only thing wrong with this URL.
  auto r = send_api_request(
      *client,
      {"GET",
       "http://" + std::string(ALLOWED_HOSTS[0]) + ":" + std::to_string(svc.port()) + "/",
       {},
       {}},
      std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().outer().starts_with("refusing non-https url: http://"));
  // The service does listen on this address, but the URL names it directly instead of using the
  // allowed host name.
  auto loop = send_api_request(
      *client, {"GET", "https://127.0.0.1:" + std::to_string(svc.port()) + "/", {}, {}},
      std::nullopt);
  ASSERT_FALSE(loop.has_value());
  EXPECT_TRUE(svc.requests().empty());
}

}  // namespace
}  // namespace quillmere::net
