// The proxy commands and the update manifest, against the fake service.
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "fakes/fake_service.hpp"
#include "fakes/service_client.hpp"
#include "net/commands.hpp"

namespace quillmere::net {
namespace {

using fakes::FakeService;
using fakes::Reply;
using testing::client_for;
using testing::service_url;
using testing::test_ca;

// Runs the proxy commands and the manifest fetch through a client against the fake service. A test
// registers routes on svc, calls a command with client, then checks both the answer and the
// request that svc recorded. gtest builds a new fixture for each TEST_F, so routes, recorded
// requests and cookies do not carry over from one test to the next. Where a command has to refuse
// its input, an empty list of recorded requests shows that it stopped before sending.
class CommandTest : public ::testing::Test {
 protected:
  FakeService svc{test_ca()};
  // Declared after svc because its initialiser uses svc and members are built in declaration
  // order. Destruction runs the other way, so the client goes while the service still exists.
  std::unique_ptr<HttpClient> client = client_for(svc);
  std::string url(const std::string& path) { return service_url(svc, path); }
};

TEST(MimeType, TypeSubtypeAndParametersWithQuotedPairs) {
  using namespace std::string_literals;
  // The strings are std::string so that the case with a NUL keeps its tail: as a plain literal it
  // would end right after the backslash and fail as an unfinished pair instead. Behind a backslash
  // a tab is accepted, while CR, NUL and DEL are refused.
  const std::pair<std::string, bool> cases[] = {
      {"text/plain", true},
      {"text/plain; charset=utf-8", true},
      {"text/plain;name=\"a \\\" b\"", true},
      {"text/plain;name=\"a\\\tb\"", true},
      {"text", false},
      {"text/", false},
      {"text/plain;", false},
      {"text/plain;name=\"open", false},
      {"text/plain;name=\"a\rb\"", false},
      {"text/plain;name=\"a\\\rb\"", false},
      {"text/plain;name=\"a\\\0b\""s, false},
      {"text/plain;name=\"a\\\x7f\"", false},
      {"text/plain;name=\"a\\", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_mime_type(text), ok) << text;
}

TEST_F(CommandTest, HttpRequestDecodesBodyB64AndHidesTheSessionCookie) {
  // The star matches whatever method is used, so one route serves the POST, PUT and DELETE below.
  // It echoes the body except for DELETE, since a 204 answer has no content.
  svc.route("*", "/api/r", [](const fakes::Request& r) {
    Reply reply = Reply::text(r.method == "DELETE" ? 204 : 200, r.method == "DELETE" ? "" : r.body);
    reply.headers.emplace_back("Set-Cookie", "session=x; Secure; HttpOnly");
    return reply;
  });
  // The last two members are the text body and the base64 body. A base64 body that is present wins
  // even when it is empty, so "ignored" is not sent and the echo comes back empty.
  auto empty = http_request(*client, {"POST", url("/api/r"), {}, "ignored", ""});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->body, "");
  EXPECT_EQ(svc.requests().back().header("content-length"), "0");
  // Header names in the answer are in lower case, so comparing with the lower-case name is enough.
  // The cookie is held back from the answer but still reaches the client's jar.
  for (const auto& [n, v] : empty->headers) EXPECT_NE(n, "set-cookie");
  EXPECT_TRUE(client->has_cookies());

  // The four bytes 01 02 7A 7A are also valid UTF-8, so the text answer can carry them unchanged.
  auto bytes = http_request(
      *client, {"PUT", url("/api/r"), {}, std::nullopt, base::base64_encode("\x01\x02zz")});
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->body, "\x01\x02zz");

  // With neither body given no Content-Length goes out, unlike the empty base64 body above, which
  // sent a length of 0.
  auto del = http_request(*client, {"DELETE", url("/api/r"), {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ(del->status, 204);
  EXPECT_FALSE(svc.requests().back().has_header("content-length"));

  svc.clear_requests();
  // The decoder takes no line breaks: YWJj fills offsets 0 to 3, so the newline, byte value 10, is
  // the bad symbol at offset 4. The recorded requests were cleared just before, so the empty list
  // below shows that decoding comes before sending.
  auto bad = http_request(*client, {"POST", url("/api/r"), {}, std::nullopt, "YWJj\nZA=="});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().outer(), "bad body base64: Invalid symbol 10, offset 4.");
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(CommandTest, GetBytesAnswersTheBodyAsItCameAndFailsOutsideSuccess) {
  // A PNG's first bytes: not UTF-8, which the text answer of http_request would have replaced.
  const std::string png("\x89PNG\r\n\x1a\n\x00\x00\xff\xfe", 12);
  svc.route("GET", "/api/image-proxy", [&](const fakes::Request&) { return Reply::text(200, png, "image/png"); });
  svc.route("GET", "/api/gone", [](const fakes::Request&) { return Reply::text(404, "not here"); });
  // The route is registered for the bare path, so the query plays no part in matching it.
  auto got = http_get_bytes(*client, url("/api/image-proxy?u=x&t=y"));
  ASSERT_TRUE(got.has_value()) << got.error().outer();
  EXPECT_EQ(std::string(got->begin(), got->end()), png);
  EXPECT_EQ(svc.requests().back().header("sec-fetch-site"), "same-origin");
  // A status outside success becomes an error whose text holds the code alone; the body "not here"
  // does not appear in it.
  auto gone = http_get_bytes(*client, url("/api/gone"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().outer(), "HTTP 404");
  // Only the service's own hosts.
  EXPECT_FALSE(http_get_bytes(*client, "https://elsewhere.test/a.png").has_value());
}

TEST_F(CommandTest, HttpRequestReadsItsArgumentFromAnObjectOnly) {
  // The base64 body has no key here and body is null, yet the object is accepted: both bodies are
  // optional.
  auto call = records::parse_value(
      R"({"req":{"method":"GET","url":"https://x","headers":[["a","b"]],"body":null}})");
  ASSERT_TRUE(call.has_value());
  auto req = records::read_arg<WebRequest>(*call, "http_request", "req");
  ASSERT_TRUE(req.has_value()) << req.error().outer();
  EXPECT_EQ(req->headers, (HeaderPairs{{"a", "b"}}));
  EXPECT_FALSE(req->body.has_value());
  // The same values given by position are refused, so a caller cannot depend on the order of the
  // members.
  auto arr = records::parse_value(R"({"req":["GET","https://x",[],null,null]})");
  EXPECT_FALSE(records::read_arg<WebRequest>(*arr, "http_request", "req").has_value());
  auto missing = records::parse_value(R"({"req":{"method":"GET","url":"https://x"}})");
  auto r = records::read_arg<WebRequest>(*missing, "http_request", "req");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().outer(),
            "invalid args `req` for command `http_request`: missing field `headers`");
  // The answer's JSON form.
  EXPECT_EQ(records::write(WebResponse{204, {{"x-a", "1"}}, "ok"}),
            R"({"status":204,"headers":[["x-a","1"]],"body":"ok"})");
}

TEST_F(CommandTest, MultipartSendsFieldsThenFilesUnderTheFormsOwnContentType) {
  svc.route("POST", "/api/form", [](const fakes::Request&) { return Reply::json(201, "{}"); });
  // The doc file holds seven bytes: a NUL, a byte that is not UTF-8, and a line break with two
  // dashes, which is how a boundary line starts. The explicit length keeps the NUL from ending the
  // data early. All seven must come back from the parsed form.
  MultipartRequest req{"POST",
                       url("/api/form"),
                       {{"content-type", "text/plain"}, {"X-CSRF-Token", "tok"}},
                       {{"title", "Hello"}, {"note", ""}},
                       {{"doc", "a.bin", "application/octet-stream",
                         base::base64_encode(std::string_view("\x00\xff\r\n--x", 7))},
                        {"pic", "p.png", "image/png; charset=binary", base::base64_encode("PNG")}}};
  auto r = http_request_multipart(*client, req);
  ASSERT_TRUE(r.has_value()) << r.error().outer();
  EXPECT_EQ(r->status, 201);
  auto got = svc.requests().back();
  // The caller's text/plain has to give way: a receiver can split the body only with the boundary
  // named in the form's own Content-Type. Two such headers would leave it unclear which one
  // counts.
  EXPECT_EQ(got.header_all("content-type").size(), 1u);
  EXPECT_TRUE(got.header("content-type").starts_with("multipart/form-data; boundary="));
  EXPECT_EQ(got.header("x-csrf-token"), "tok");
  EXPECT_EQ(got.header("sec-fetch-site"), "same-origin");
  auto parts = fakes::parse_multipart(got.header("content-type"), got.body);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 4u);
  EXPECT_EQ((*parts)[0].name, "title");
  EXPECT_EQ((*parts)[0].data, "Hello");
  // A plain field carries no filename, which is how a receiver tells it from a file.
  EXPECT_FALSE((*parts)[0].filename.has_value());
  EXPECT_EQ((*parts)[1].name, "note");
  EXPECT_EQ((*parts)[1].data, "");
  EXPECT_EQ((*parts)[2].name, "doc");
  EXPECT_EQ((*parts)[2].filename, "a.bin");
  EXPECT_EQ((*parts)[2].content_type, "application/octet-stream");
  EXPECT_EQ((*parts)[2].data, std::string("\x00\xff\r\n--x", 7));
  EXPECT_EQ((*parts)[3].content_type, "image/png; charset=binary");

  // Neither fields nor files: a form without parts.
  auto none = http_request_multipart(*client, {"POST", url("/api/form"), {}, {}, {}});
  ASSERT_TRUE(none.has_value());
  // A form without parts must still parse: the result is an empty list, not a failed parse.
  auto empty = fakes::parse_multipart(svc.requests().back().header("content-type"),
                                      svc.requests().back().body);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(CommandTest, MultipartNamesCannotBreakOutOfTheirPart) {
  svc.route("POST", "/api/form", [](const fakes::Request&) { return Reply::json(200, "{}"); });
  // Written raw, the quote in the field name would close it and the line break would start a
  // header of its own. The file name would add a second name parameter, and its blank line would
  // end the part's headers, making "boom" the start of the data.
  MultipartRequest req{
      "POST",
      url("/api/form"),
      {},
      {{"a\"\r\nX-Evil: 1", "v"}},
      {{"f", "x\"; name=\"other\r\n\r\nboom", "text/plain", base::base64_encode("d")}}};
  ASSERT_TRUE(http_request_multipart(*client, req).has_value());
  auto got = svc.requests().back();
  auto parts = fakes::parse_multipart(got.header("content-type"), got.body);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 2u);
  for (const auto& p : *parts)
    for (const auto& [n, v] : p.headers) EXPECT_NE(n, "X-Evil");
  EXPECT_EQ((*parts)[1].data, "d");
}

TEST_F(CommandTest, MultipartFailsAtTheFirstBadStep) {
  struct Case {
    MultipartRequest req;
    std::string text;
  };
  const std::string ok_url = url("/api/form");
  // Several cases carry more than one fault, and the expected text shows which is found first. The
  // first has a bad scheme, method and base64, and the scheme is reported. The second has a bad
  // method and base64 without its padding ("YQ" for "YQ=="), and the base64 is reported. A bad
  // method shows up once the URL and the parts are in order.
  const std::vector<Case> cases = {
      {{"BAD METHOD",
        "http://" + std::string(ALLOWED_HOSTS[0]) + "/",
        {},
        {},
        {{"f", "n", "x", "!!"}}},
       "refusing non-https url: http://" + std::string(ALLOWED_HOSTS[0]) + "/"},
      {{"BAD METHOD", ok_url, {}, {}, {{"f", "n", "text/plain", "YQ"}}},
       "bad part base64: Invalid padding"},
      {{"POST", ok_url, {}, {}, {{"f", "n", "not a type", "YQ=="}}}, "builder error"},
      {{"BAD METHOD", ok_url, {}, {}, {}}, "invalid HTTP method"},
      {{"POST", ok_url, {{"X-A", "a\nb"}}, {}, {}}, "builder error"},
  };
  for (const auto& c : cases) {
    auto r = http_request_multipart(*client, c.req);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().outer(), c.text);
  }
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(CommandTest, TrailersOfAChunkedAnswerAreNotAmongItsHeaders) {
  svc.route("GET", "/api/chunked", [](const fakes::Request&) {
    Reply reply;
    // raw gives the answer's exact bytes, so the test can place a header after the last chunk. The
    // chunk of size 2 is "hi", and size 0 ends the body.
    reply.raw =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Head: h\r\n\r\n"
        "2\r\nhi\r\n0\r\nX-Trailer: t\r\n\r\n";
    return reply;
  });
  auto r = http_request(*client, {"GET", url("/api/chunked"), {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(r.has_value()) << r.error().outer();
  EXPECT_EQ(r->body, "hi");
  // The whole list is compared, so a trailer added to it would fail here. Names come back in lower
  // case and in the order sent.
  EXPECT_EQ(r->headers, (Headers{{"transfer-encoding", "chunked"}, {"x-head", "h"}}));
}

TEST_F(CommandTest, UpdateManifestIsFetchedWithoutServiceHeadersOrCookies) {
  svc.route("GET", "/desktop-version.json",
            [](const fakes::Request&) { return Reply::json(200, R"({"version":"2026.1"})"); });
  // A cookie the service set for its parent domain must not travel to the maker's web site.
  client->jar().store_response(std::string(ALLOWED_HOSTS[0]), "/",
                               {"session=s; Domain=" + testing::manifest_host() + "; Path=/"});
  auto r = fetch_update_manifest(*client);
  ASSERT_TRUE(r.has_value()) << r.error().outer();
  EXPECT_EQ(*r, R"({"version":"2026.1"})");
  auto got = svc.requests().back();
  EXPECT_EQ(got.path, "/desktop-version.json");
  // These two headers are what a call to the service may carry; the manifest request goes out
  // without them although it uses the same client and jar.
  EXPECT_FALSE(got.has_header("sec-fetch-site"));
  EXPECT_FALSE(got.has_header("cookie"));
  EXPECT_EQ(got.header("user-agent"), "Quillmere-Desktop");

  struct Case {
    int status;
    std::string body, answer;
  };
  // An empty body with status 200 is a success, not an error. For the others the text is the code
  // and its standard phrase, with a fixed placeholder for 599, which has none; the body "moved" is
  // not quoted.
  for (const auto& c :
       std::vector<Case>{{200, "", ""},
                         {301, "moved", "manifest fetch failed: 301 Moved Permanently"},
                         {404, "", "manifest fetch failed: 404 Not Found"},
                         {599, "", "manifest fetch failed: 599 <unknown status code>"},
                         // The status is judged before the body, which here cannot be decoded.
                         {503, "not gzip", "manifest fetch failed: 503 Service Unavailable"}}) {
    // Registering the path again puts the new answer in force. The handler copies c because the
    // service keeps it after this pass of the loop, and after the temporary vector is gone.
    svc.route("GET", "/desktop-version.json", [c](const fakes::Request&) {
      Reply reply = Reply::text(c.status, c.body);
      // The redirect must not be followed: the expected answer is the 301 itself.
      if (c.status == 301) reply.headers.emplace_back("Location", "https://elsewhere.example/");
      if (c.status == 503) reply.headers.emplace_back("Content-Encoding", "gzip");
      return reply;
    });
    auto m = fetch_update_manifest(*client);
    if (c.status == 200) {
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(*m, "");
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().outer(), c.answer);
    }
  }
}

}  // namespace
}  // namespace quillmere::net
