// The interface's requests to the service: the records of the proxy and upload commands, and
// the refusal of hostile requests before anything is sent.
#include <gtest/gtest.h>

#include <vector>

#include "args_support.hpp"
#include "net/commands.hpp"
#include "net/request.hpp"
#include "net/url.hpp"

namespace quillmere::records::args_testing {
namespace {

using net::BlobReplaceMeta;
using net::BlobReplaceRequest;
using net::MultipartFilePart;
using net::MultipartRequest;
using net::UploadMeta;
using net::UploadRequest;
using net::WebRequest;

void check(const std::vector<Row>& rows) {
  for (const auto& r : rows) EXPECT_EQ(r.read(r.input), r.want) << r.input;
}

TEST(ProxiedRequestRecords, WebRequest) {
  check({
      {arg<WebRequest>, R"({"method":"GET","url":"u","headers":[]})",
       R"({"method":"GET","url":"u","headers":[],"body":null,"bodyB64":null})"},
      {arg<WebRequest>,
       R"({"method":"POST","url":"u","headers":[["A","1"],["A","2"]],"body":"b","bodyB64":"Yg==",)"
       R"("query":{"x":[1,2]},"Method":5})",
       R"({"method":"POST","url":"u","headers":[["A","1"],["A","2"]],"body":"b","bodyB64":"Yg=="})"},
      {arg<WebRequest>, R"(["GET","u",[]])",
       "invalid type: sequence, expected struct WebRequest"},
      {arg<WebRequest>, "null", "invalid type: null, expected struct WebRequest"},
      {arg<WebRequest>, R"({"method":"GET","url":"u"})", "missing field `headers`"},
      {arg<WebRequest>, R"({"headers":[]})", "missing field `method`"},
      // bodyB64 is read first, whatever sorts before it; every wrong value beats a missing one.
      {arg<WebRequest>, R"({"body":1,"bodyB64":2})", "invalid type: integer `2`, expected a string"},
      {arg<WebRequest>, R"({"body":1,"bodyB64":null})", "invalid type: integer `1`, expected a string"},
      {arg<WebRequest>, R"({"url":7,"headers":5})", "invalid type: integer `5`, expected a sequence"},
      {arg<WebRequest>, R"({"method":"GET","url":"u","headers":[["a","b","c"]]})",
       "invalid length 3, expected 2 elements in sequence"},
      {arg<WebRequest>, R"({"method":"GET","url":"u","headers":[["a"]]})",
       "invalid length 1, expected a tuple of size 2"},
      {arg<WebRequest>, R"({"method":"GET","url":"u","headers":[[]]})",
       "invalid length 0, expected a tuple of size 2"},
      {arg<WebRequest>, R"({"method":"GET","url":"u","headers":[{"a":"b"}]})",
       "invalid type: map, expected a tuple of size 2"},
      {arg<WebRequest>, R"({"method":"GET","url":"u","headers":{"a":"b"}})",
       "invalid type: map, expected a sequence"},
      {arg<WebRequest>, R"({"method":"GET","url":"u","headers":[["a",1]]})",
       "invalid type: integer `1`, expected a string"},
  });
}

TEST(ProxiedRequestRecords, Multipart) {
  check({
      {arg<MultipartRequest>, R"(["POST","u",[["Content-Type","x"]],[["k","v"]],[["f","a.bin","application/octet-stream","AA=="]]])",
       R"({"method":"POST","url":"u","headers":[["Content-Type","x"]],"fields":[["k","v"]],)"
       R"("files":[{"name":"f","filename":"a.bin","mime":"application/octet-stream","dataB64":"AA=="}]})"},
      {arg<MultipartRequest>, R"(["POST","u",[],[],[],null])",
       "invalid length 6, expected fewer elements in array"},
      {arg<MultipartRequest>, R"(["POST","u",[],[]])",
       "invalid length 4, expected struct MultipartRequest with 5 elements"},
      {arg<MultipartRequest>, R"({"method":"POST","url":"u","headers":[["a","b","c"]],"fields":[],"files":[]})",
       "invalid length 3, expected fewer elements in array"},
      {arg<MultipartRequest>, R"({"method":"POST","url":"u","headers":[],"files":[]})",
       "missing field `fields`"},
      {arg<MultipartRequest>, R"({"files":["x"]})",
       "invalid type: string \"x\", expected struct MultipartFilePart"},
      {arg<MultipartFilePart>, R"({"name":"f","filename":"a","mime":"m"})", "missing field `dataB64`"},
      {arg<MultipartFilePart>, R"({"name":"f","filename":"a","mime":"m","dataB64":"!!"})",
       R"({"name":"f","filename":"a","mime":"m","dataB64":"!!"})"},
      {arg<MultipartFilePart>, R"(["f","a","m"])",
       "invalid length 3, expected struct MultipartFilePart with 4 elements"},
  });
}

TEST(UploadRecords, Reading) {
  check({
      {arg<UploadRequest>, "{}", "missing field `url`"},
      {arg<UploadRequest>, R"(["u","c","h",0,null,"AA=="])",
       R"({"url":"u","csrf":"c","headersBlob":"h","sizeBytes":0,"parentId":null,"ciphertextB64":"AA=="})"},
      {arg<UploadRequest>, R"(["u","c","h",0,null])",
       "invalid length 5, expected struct UploadRequest with 6 elements"},
      {arg<UploadRequest>, R"({"url":"u","csrf":"c","headersBlob":"h","sizeBytes":18446744073709551615,"ciphertextB64":"","opId":5})",
       R"({"url":"u","csrf":"c","headersBlob":"h","sizeBytes":18446744073709551615,"parentId":null,"ciphertextB64":""})"},
      {arg<UploadRequest>, R"({"sizeBytes":-1})", "invalid value: integer `-1`, expected u64"},
      {arg<UploadRequest>, R"({"sizeBytes":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {arg<UploadRequest>, R"({"sizeBytes":"5"})", "invalid type: string \"5\", expected u64"},
      {arg<UploadRequest>, R"({"csrf":null})", "invalid type: null, expected a string"},
      {arg<UploadRequest>, R"("req")", "invalid type: string \"req\", expected struct UploadRequest"},
      {arg<UploadMeta>, R"({"url":"u","csrf":"c","headersBlob":"h","sizeBytes":1,"parentId":null,"opId":null})",
       R"({"url":"u","csrf":"c","headersBlob":"h","sizeBytes":1,"parentId":null,"opId":null})"},
      {arg<UploadMeta>, R"(["u","c","h",1,"p"])",
       R"({"url":"u","csrf":"c","headersBlob":"h","sizeBytes":1,"parentId":"p","opId":null})"},
      {arg<UploadMeta>, R"(["u","c","h",1])",
       "invalid length 4, expected struct UploadMeta with 6 elements"},
      {arg<UploadMeta>, R"(["u","c","h",1,null,null,null])",
       "invalid length 7, expected fewer elements in array"},
      {arg<UploadMeta>, R"({"url":"u","csrf":"c","sizeBytes":1})", "missing field `headersBlob`"},
      {arg<BlobReplaceRequest>, R"(["u","c",1,"AA==",null])",
       R"({"url":"u","csrf":"c","sizeBytes":1,"ciphertextB64":"AA==","headersBlob":null,"expectedVersion":null})"},
      {arg<BlobReplaceRequest>, R"(["u","c",1,"AA==",null,-3])",
       R"({"url":"u","csrf":"c","sizeBytes":1,"ciphertextB64":"AA==","headersBlob":null,"expectedVersion":-3})"},
      {arg<BlobReplaceRequest>, R"(["u","c",1,"AA=="])",
       "invalid length 4, expected struct BlobReplaceRequest with 6 elements"},
      {arg<BlobReplaceRequest>, R"(["u","c",1,"AA==",null,1,2])",
       "invalid length 7, expected fewer elements in array"},
      {arg<BlobReplaceRequest>, R"({"url":"u","csrf":"c","sizeBytes":1})", "missing field `ciphertextB64`"},
      {arg<BlobReplaceRequest>, R"({"expectedVersion":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {arg<BlobReplaceRequest>, R"({"expectedVersion":"1"})", "invalid type: string \"1\", expected i64"},
      {arg<BlobReplaceMeta>, R"(["u","c",1,null])",
       R"({"url":"u","csrf":"c","sizeBytes":1,"headersBlob":null,"expectedVersion":null})"},
      {arg<BlobReplaceMeta>, R"(["u","c",1])",
       "invalid length 3, expected struct BlobReplaceMeta with 5 elements"},
      {arg<BlobReplaceMeta>, R"(["u","c",1,null,0,0,0])",
       "invalid length 7, expected fewer elements in array"},
      {arg<BlobReplaceMeta>, R"({"url":"u","csrf":"c"})", "missing field `sizeBytes`"},
      {arg<BlobReplaceMeta>, "true", "invalid type: boolean `true`, expected struct BlobReplaceMeta"},
  });
}

// Every hostile request is refused by the command itself, before it reaches the network: the
// client below has no test hooks, so anything that got through would try the real service.
TEST(ProxiedRequests, HostileRequestsAreRefusedBeforeSending) {
  auto client = net::HttpClient::create();
  ASSERT_TRUE(client.has_value()) << error_text(client.error());
  const std::string host(net::ALLOWED_HOSTS[0]);
  const std::string good = "https://" + host + "/api/x";
  struct Case {
    std::string what;
    WebRequest req;
    std::string want;
  };
  auto req = [&](std::string method, std::string url, net::HeaderPairs headers) {
    return WebRequest{std::move(method), std::move(url), std::move(headers), std::nullopt,
                      std::nullopt};
  };
  const std::vector<Case> cases = {
      {"CR LF in a header value", req("GET", good, {{"X-A", "1\r\nCookie: stolen=1"}}), "builder error"},
      {"LF in a header value", req("GET", good, {{"X-A", "1\nX-B: 2"}}), "builder error"},
      {"NUL in a header value", req("GET", good, {{"X-A", std::string("a\0b", 3)}}), "builder error"},
      {"CR LF in a header name", req("GET", good, {{"X-A\r\nX-B", "1"}}), "builder error"},
      {"colon in a header name", req("GET", good, {{"X-A: 1\r\n", "1"}}), "builder error"},
      {"space in a header name", req("GET", good, {{"X A", "1"}}), "builder error"},
      {"empty header name", req("GET", good, {{"", "1"}}), "builder error"},
      {"Host", req("GET", good, {{"Host", "evil.example"}}), "builder error"},
      {"host in lower case", req("GET", good, {{"host", "evil.example"}}), "builder error"},
      {"Content-Length", req("POST", good, {{"Content-Length", "0"}}), "builder error"},
      {"Transfer-Encoding", req("POST", good, {{"Transfer-Encoding", "chunked"}}), "builder error"},
      {"Connection", req("GET", good, {{"CONNECTION", "close"}}), "builder error"},
      {"Upgrade", req("GET", good, {{"Upgrade", "websocket"}}), "builder error"},
      {"own fetch-site marker", req("GET", good, {{"Sec-Fetch-Site", "cross-site"}}), "builder error"},
      {"empty method", req("", good, {}), "invalid HTTP method"},
      {"method with a space", req("GET /evil HTTP/1.1", good, {}), "invalid HTTP method"},
      {"method with CR LF", req("GET\r\nX-A: 1", good, {}), "invalid HTTP method"},
      {"method with a NUL", req(std::string("GE\0T", 4), good, {}), "invalid HTTP method"},
      {"other host", req("GET", "https://evil.example/api", {}),
       "refusing request to unknown host: Some(\"evil.example\")"},
      {"allowed host as a user name", req("GET", "https://" + host + "@evil.example/", {}),
       "refusing request to unknown host: Some(\"evil.example\")"},
      {"allowed host as a suffix", req("GET", "https://" + host + ".evil.example/", {}),
       "refusing request to unknown host: Some(\"" + host + ".evil.example\")"},
      {"plain http", req("GET", "http://" + host + "/api", {}),
       "refusing non-https url: http://" + host + "/api"},
      {"loopback", req("GET", "https://127.0.0.1/", {}),
       "refusing request to unknown host: Some(\"127.0.0.1\")"},
      {"user and password", req("GET", "https://user:secret@" + host + "/api", {}),
       "refusing url with user information"},
      {"user only", req("GET", "https://user@" + host + "/api", {}),
       "refusing url with user information"},
      {"password only", req("GET", "https://:secret@" + host + "/api", {}),
       "refusing url with user information"},
      {"relative url", req("GET", "/api/x", {}), "invalid url: relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto r = net::http_request(**client, c.req);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(error_text(r.error()), c.want) << c.what;
    // The multipart command refuses the same request the same way.
    MultipartRequest m{c.req.method, c.req.url, c.req.headers, {}, {}};
    auto rm = net::http_request_multipart(**client, m);
    ASSERT_FALSE(rm.has_value()) << c.what;
    EXPECT_EQ(error_text(rm.error()), c.want) << "multipart: " << c.what;
  }
  // The refusal never repeats a password from the URL.
  auto r = net::http_request(**client, req("GET", "https://u:hunter2@" + host + "/", {}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_text(r.error()).find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace quillmere::records::args_testing
