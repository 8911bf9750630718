// The allow-list of service hosts. The check is the same in every build: the test hooks only
// change name resolution and the trusted root, never what check_api_url accepts.
#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "net/url.hpp"

namespace quillmere::net {
namespace {

TEST(CheckApiUrl, AcceptsTheServiceHostsWhateverPortQueryOrCase) {
  const std::string h0(ALLOWED_HOSTS[0]), h1(ALLOWED_HOSTS[1]), h2(ALLOWED_HOSTS[2]);
  std::string upper = h0;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& url : {
           "https://" + h0 + "/api/sync/changes?since=5",
           "https://" + upper + "/x",
           "https://" + h1 + ":8443/api?q=1#frag",
           "https://" + h2 + "/",
           "  https://" + h0 + "/a\tb\n  ",
           // A special scheme reads its authority after any number of slashes, or none.
           "https:" + h0 + "/api",
           "https:/" + h0 + "/api",
           "https:///" + h0 + "/api",
           "\x01 https:\\\\" + h0 + "/api\x1f",
           std::string(DEFAULT_BASE),
       }) {
    auto r = check_api_url(url);
    ASSERT_TRUE(r.has_value()) << url << ": " << r.error().outer();
    EXPECT_EQ(r->scheme(), "https");
  }
  EXPECT_EQ(check_api_url("https://" + upper + "/x")->host(), h0);
  EXPECT_EQ(check_api_url("https:" + h0 + "/api")->text(), "https://" + h0 + "/api");
  // User information is never taken: it would be sent as credentials.
  auto with_user = check_api_url("https://user:secret@" + h2 + "/");
  ASSERT_FALSE(with_user);
  EXPECT_EQ(with_user.error().outer(), "refusing url with user information");
}

TEST(CheckApiUrl, RefusesEverythingElseWithItsText) {
  const std::string h0(ALLOWED_HOSTS[0]);
  struct Case {
    std::string url;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"http://" + h0 + "/api", "refusing non-https url: http://" + h0 + "/api"},
      {"HTTP://" + h0, "refusing non-https url: HTTP://" + h0},
      {"wss://" + h0 + "/", "refusing non-https url: wss://" + h0 + "/"},
      {"mailto:someone@" + h0, "refusing non-https url: mailto:someone@" + h0},
      {"https://127.0.0.1/api", "refusing request to unknown host: Some(\"127.0.0.1\")"},
      {"https://localhost:8443/", "refusing request to unknown host: Some(\"localhost\")"},
      {"https://[::1]/", "refusing request to unknown host: Some(\"[::1]\")"},
      {"https://" + h0 + ".evil.example/",
       "refusing request to unknown host: Some(\"" + h0 + ".evil.example\")"},
      {"https://" + h0 + "@evil.example/",
       "refusing request to unknown host: Some(\"evil.example\")"},
      {"https://" + h0 + ":pw@evil.example/",
       "refusing request to unknown host: Some(\"evil.example\")"},
      {"https://evil.example\\@" + h0 + "/",
       "refusing request to unknown host: Some(\"evil.example\")"},
      {"https://" + h0 + "./", "refusing request to unknown host: Some(\"" + h0 + ".\")"},
      {"https://x" + h0 + "/", "refusing request to unknown host: Some(\"x" + h0 + "\")"},
      {"/api/files", "invalid url: relative URL without a base"},
      {h0 + "/api", "invalid url: relative URL without a base"},
      {"https://" + h0 + ":99999/", "invalid url: invalid port number"},
      {"file:///etc/passwd", "refusing non-https url: file:///etc/passwd"},
      {"file://" + h0 + "/x", "refusing non-https url: file://" + h0 + "/x"},
      {"https://" + h0 + std::string("/a\0b", 4), "invalid url: invalid URL syntax"},
      {"https://" + h0 + std::string("\0.evil.example/", 15), "invalid url: invalid URL syntax"},
  };
  for (const auto& c : cases) {
    auto r = check_api_url(c.url);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().outer(), c.text) << c.url;
  }
}

// Spaces, controls and the other bytes the URL rules encode after the host are percent-encoded,
// not refused; what is already encoded stays.
TEST(CheckApiUrl, EncodesSpacesAndControlsAfterTheHost) {
  const std::string h0(ALLOWED_HOSTS[0]), base = "https://" + h0;
  const std::pair<std::string, std::string> cases[] = {
      {base + "/a b", base + "/a%20b"},
      {base + "/a\x01z\x7f", base + "/a%01z%7F"},
      {base + "/\"<>`{}", base + "/%22%3C%3E%60%7B%7D"},
      {base + "/caf\xc3\xa9", base + "/caf%C3%A9"},
      {base + "/a%20b", base + "/a%20b"},
      {base + "/p q?x y='1'#f g`", base + "/p%20q?x%20y=%271%27#f%20g%60"},
  };
  for (const auto& [url, text] : cases) {
    auto r = check_api_url(url);
    ASSERT_TRUE(r.has_value()) << url << ": " << r.error().outer();
    EXPECT_EQ(r->text(), text);
  }
}

TEST(CheckApiUrl, InternationalNamesAreComparedInTheirAsciiForm) {
  // A Cyrillic "а" in place of the first letter never equals the allowed name.
  auto lookalike =
      check_api_url("https://\xD0\xB0" + std::string(ALLOWED_HOSTS[0]).substr(1) + "/");
  ASSERT_FALSE(lookalike.has_value());
  auto idn = check_api_url(
      "https://b\xC3\xBC"
      "cher.example/");
  ASSERT_FALSE(idn.has_value());
  EXPECT_EQ(idn.error().outer(),
            "refusing request to unknown host: Some(\"xn--bcher-kva.example\")");
}

// A parsed URL's written form parses back to itself: a host is taken only as written.
TEST(ParsedUrl, HostsArePlainSoTheWrittenUrlReadsBack) {
  for (std::string bad : {"http://%up:80/", "https:126%2e3.1/p", "https://ex%61mple.com/",
                          "https://[::1%25lo]/", "https://a\x7f.example/", "https://a\x01b.example/",
                          "https://user@a%2eb/", "https://\xEF\xBC\x85up/"}) {
    auto r = ParsedUrl::parse(bad);
    ASSERT_FALSE(r.has_value()) << bad << " gave " << r->text();
    EXPECT_EQ(r.error().outer(), "invalid domain character") << bad;
  }
  for (std::string good : {"https://Example.COM:8443/a%20b?q=%25#f", "http:126.3.1/x",
                           "https://us%40er:p%25w@example.com/", "https://b\xC3\xBC" "cher.example/p",
                           "https://[::1]:99/", "http:E@\xC2\xB2"}) {
    auto first = ParsedUrl::parse(good);
    ASSERT_TRUE(first.has_value()) << good << ": " << first.error().outer();
    auto again = ParsedUrl::parse(first->text());
    ASSERT_TRUE(again.has_value()) << first->text();
    EXPECT_EQ(again->text(), first->text());
    EXPECT_EQ(again->host(), first->host());
  }
}

TEST(UploadsUrl, CutsAtTheFirstApiFiles) {
  EXPECT_EQ(uploads_url("https://h/x/api/files/abc/api/files"), "https://h/x/api/files/uploads");
  EXPECT_EQ(uploads_url("https://h/api/files"), "https://h/api/files/uploads");
  EXPECT_FALSE(uploads_url("https://h/api/file").has_value());
}

TEST(ServerBase, StartsAtTheBuiltInBaseAndTakesOnlyAllowedHosts) {
  auto client = HttpClient::create();
  ASSERT_TRUE(client.has_value());
  auto& c = **client;
  EXPECT_EQ(c.base_url(), DEFAULT_BASE);
  const std::string slashed = "https://" + std::string(ALLOWED_HOSTS[1]) + "/";
  ASSERT_TRUE(c.set_base(slashed).has_value());
  EXPECT_EQ(c.base_url() + "/api/sync/changes",
            "https://" + std::string(ALLOWED_HOSTS[1]) + "//api/sync/changes");
  auto refused = c.set_base("https://127.0.0.1:9000");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().outer(), "refusing request to unknown host: Some(\"127.0.0.1\")");
  EXPECT_EQ(c.base_url(), slashed);
}

}  // namespace
}  // namespace quillmere::net
