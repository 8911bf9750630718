// The cookie jar: what responses set, what requests carry, and the saved text form.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_service.hpp"
#include "fakes/service_client.hpp"
#include "net/request.hpp"

namespace quillmere::net {
namespace {

using fakes::Reply;
using namespace std::chrono_literals;

// Cookies are mostly set from this host, which lies below quillmere.com, so it may also set
// cookies for that parent domain. Expected texts are built around the constant instead of
// repeating the name.
const std::string kHost(ALLOWED_HOSTS[0]);

TEST(CookieText, EachCookieIsOneLineInItsSavedForm) {
  struct Case {
    std::string set_cookie, request_path, line;
  };
  // The flag beside the path tells whether a Path attribute gave it; otherwise it comes from the
  // request path, cut at its last slash, so /api/files/x gives /api/files. Attributes are written
  // in a fixed order, whatever order they came in. SameSite=None and Partitioned both add Secure.
  // Domain loses its leading dot and its capitals and is saved as Suffix, while a cookie without
  // Domain is saved as HostOnly.
  const std::vector<Case> cases = {
      {"sid=1; Path=/; Secure; HttpOnly; SameSite=Lax", "/api/login",
       R"({"raw_cookie":"sid=1; HttpOnly; SameSite=Lax; Secure; Path=/","path":["/",true],"domain":{"HostOnly":")" +
           kHost + R"("},"expires":"SessionEnd"})"},
      {"e=f; Expires=Wed, 21 Oct 2037 07:28:00 GMT", "/api/files/x",
       R"({"raw_cookie":"e=f; Expires=Wed, 21 Oct 2037 07:28:00 GMT","path":["/api/files",false],"domain":{"HostOnly":")" +
           kHost + R"("},"expires":{"AtUtc":"2037-10-21T07:28:00Z"}})"},
      {"n=v; SameSite=None", "/",
       R"({"raw_cookie":"n=v; SameSite=None; Secure","path":["/",false],"domain":{"HostOnly":")" +
           kHost + R"("},"expires":"SessionEnd"})"},
      {"p=q; Partitioned; Domain=.QUILLMERE.com; Path=/api", "/",
       R"({"raw_cookie":"p=q; Partitioned; Secure; Path=/api; Domain=quillmere.com","path":["/api",true],"domain":{"Suffix":"quillmere.com"},"expires":"SessionEnd"})"},
  };
  // A Domain of two leading dots keeps both through every save and load.
  const std::string dots =
      R"({"raw_cookie":"d=1; Domain=..x","path":["/",false],"domain":{"Suffix":".x"},"expires":"SessionEnd"})"
      "\n";
  // Just one dot is dropped in forming the suffix, so "..x" stands beside ".x". Dropping another
  // on loading would change which domain the cookie belongs to.
  CookieJar loaded;
  ASSERT_TRUE(loaded.import_text(dots).has_value());
  EXPECT_EQ(loaded.export_text(), dots);
  for (const auto& c : cases) {
    // A new jar for each case keeps the export to a single line.
    CookieJar jar;
    jar.store_response(kHost, c.request_path, {c.set_cookie});
    EXPECT_EQ(jar.export_text(), c.line + "\n") << c.set_cookie;
    // The text reads back to the same cookie.
    CookieJar again;
    ASSERT_TRUE(again.import_text(jar.export_text()).has_value()) << c.set_cookie;
    EXPECT_EQ(again.export_text(), jar.export_text());
  }
}

TEST(CookieJar, KeepsOnlyWhatTheHostMaySetAndSendsByDomainAndPath) {
  CookieJar jar;
  // Three of the eight are kept: sub, api and age. The others have no equals sign, no name, a
  // domain the host does not belong to, or a lifetime that is already over.
  jar.store_response(kHost, "/",
                     {"noequals", "=v", "evil=1; Domain=other.example",
                      "sub=1; Domain=quillmere.com", "api=1; Path=/api", "age=1; Max-Age=3600",
                      "gone=1; Max-Age=0", "old=1; Expires=Thu, 01 Jan 1970 00:00:01 GMT"});
  EXPECT_EQ(jar.size(), 3u);
  // The longer path goes first, so api leads although it was stored after sub; cookies with equal
  // paths keep the order in which they were stored.
  EXPECT_EQ(jar.header_for(kHost, "/api/files", true), "api=1; sub=1; age=1");
  // A path matches at a slash, not by bare prefix: /api covers /api/files but not /apix.
  EXPECT_EQ(jar.header_for(kHost, "/apix", true), "sub=1; age=1");
  // Just the cookie with a Domain reaches the parent; api and age belong to the host that set
  // them.
  EXPECT_EQ(jar.header_for("quillmere.com", "/api", true), "sub=1");
  // No match gives nullopt, not an empty string.
  EXPECT_EQ(jar.header_for(std::string(ALLOWED_HOSTS[1]), "/", true), std::nullopt);
  // A later cookie of the same domain, path and name replaces the earlier; Max-Age=0 removes it.
  jar.store_response(kHost, "/", {"api=2; Path=/api", "age=x; Max-Age=0"});
  EXPECT_EQ(jar.header_for(kHost, "/api", true), "api=2; sub=1");
  // Same name, domain and path: a Domain cookie replaces a host-only one and the other way round.
  CookieJar both;
  both.store_response("quillmere.com", "/", {"s=host"});
  both.store_response("quillmere.com", "/", {"s=domain; Domain=quillmere.com"});
  EXPECT_EQ(both.size(), 1u);
  // The cookie now has a Domain, so the host below sees it too; once the host-only form is back,
  // that host gets nothing.
  EXPECT_EQ(both.header_for(kHost, "/", true), "s=domain");
  both.store_response("quillmere.com", "/", {"s=host again"});
  EXPECT_EQ(both.size(), 1u);
  EXPECT_EQ(both.header_for("quillmere.com", "/", true), "s=host again");
  EXPECT_EQ(both.header_for(kHost, "/", true), std::nullopt);
  // The removal names a Domain while the held cookie is host-only, and it still removes it,
  // because that difference is not part of a cookie's identity.
  both.store_response("quillmere.com", "/", {"s=x; Domain=quillmere.com; Max-Age=0"});
  EXPECT_EQ(both.size(), 0u);
}

TEST(CookieJar, LimitsPerCookieDomainAndJarKeepItSavable) {
  CookieJar jar;
  // One cookie: at most 4096 bytes in all, and UTF-8 text only.
  jar.store_response(kHost, "/", {"big=" + std::string(4092, 'x'), "huge=" + std::string(4092, 'x'),
                                  "bad=\xFF\xFE", "good=\xC3\xA9"});
  // "big=" and 4092 bytes make exactly 4096 and fit; "huge=" is one byte longer and is dropped. FF
  // FE is not UTF-8, whereas C3 A9 is one valid character.
  std::vector<std::string> names;
  for (const auto& c : jar.cookies()) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"big", "good"}));
  CookieJar reread;
  EXPECT_TRUE(reread.import_text(jar.export_text()));
  EXPECT_EQ(reread.size(), 2u);

  // Per domain: the oldest gives way; a replacement keeps its place.
  jar.clear();
  // Five more than the cap are stored, so c0 to c4 are pushed out and c5 becomes the oldest.
  // Setting c54 again replaces a held cookie, so it must not push out c5 as well.
  for (std::size_t i = 0; i < CookieJar::kCookiesPerDomain + 5; ++i)
    jar.store_response(kHost, "/", {"c" + std::to_string(i) + "=v"});
  jar.store_response(kHost, "/", {"c54=again"});
  auto held = jar.cookies();
  ASSERT_EQ(held.size(), CookieJar::kCookiesPerDomain);
  EXPECT_EQ(held.front().name, "c5");
  EXPECT_EQ(held.back().name, "c54");
  EXPECT_EQ(held.back().value, "again");

  // The same within one response: each cookie is held to the cap as it is read.
  std::vector<std::string> many;
  // With a cap of 50, m0 to m4 are gone once m54 is read. "m54=again" then replaces in place, but
  // "m0=back" counts as new: it goes to the end and pushes out m5, leaving m6 in front. Applying
  // the cap after the whole response would give a different jar.
  for (std::size_t i = 0; i < CookieJar::kCookiesPerDomain + 5; ++i)
    many.push_back("m" + std::to_string(i) + "=v");
  many.push_back("m54=again");
  many.push_back("m0=back");
  jar.clear();
  jar.store_response(kHost, "/", many);
  held = jar.cookies();
  ASSERT_EQ(held.size(), CookieJar::kCookiesPerDomain);
  EXPECT_EQ(held.front().name, "m6");
  EXPECT_EQ(held[CookieJar::kCookiesPerDomain - 2].value, "again");
  EXPECT_EQ(held.back().name, "m0");

  // In all: cookies of many domains (hosts below the allowed one) stop at the total.
  jar.clear();
  // Forty cookies per domain stay under the cap per domain, so the total is what bites. Ten
  // domains too many make 400 cookies too many, and the oldest go first: h0 to h9 vanish and h10
  // is in front.
  for (std::size_t d = 0; d < CookieJar::kCookiesTotal / 40 + 10; ++d)
    for (int i = 0; i < 40; ++i)
      jar.store_response("h" + std::to_string(d) + "." + kHost, "/",
                         {"k" + std::to_string(i) + "=v; Domain=h" + std::to_string(d) + "." + kHost});
  EXPECT_EQ(jar.size(), CookieJar::kCookiesTotal);
  EXPECT_EQ(jar.cookies().front().domain, "h10." + kHost);
  // An import is held to the same limits.
  std::string text;
  for (std::size_t i = 0; i < CookieJar::kCookiesPerDomain * 2; ++i)
    text += R"({"raw_cookie":"n)" + std::to_string(i) +
            R"(=v","path":["/",false],"domain":{"HostOnly":")" + kHost +
            R"("},"expires":"SessionEnd"})" + "\n";
  // Too many cookies do not make the import fail; it succeeds and holds no more than the cap.
  ASSERT_TRUE(reread.import_text(text));
  EXPECT_EQ(reread.size(), CookieJar::kCookiesPerDomain);
}

TEST(CookieJar, ImportReplacesTheJarAndAFaultyTextLeavesItAlone) {
  CookieJar jar;
  jar.store_response(kHost, "/", {"keep=1; Path=/"});
  const std::string good = jar.export_text();
  const std::string missing = R"({"raw_cookie":"a=b","path":["/",true],"domain":"NotPresent"})";
  // The first text fails through its blank line, since good already ends in a line break. The next
  // two begin with a valid line, so they would show an import that changes the jar before it has
  // read the whole text.
  for (
      const std::string& bad :
      {good + "\n" + good, good + missing + "\n", good + "not json\n",
       std::string(
           R"({"raw_cookie":"novalue","path":["/",true],"domain":"Empty","expires":"SessionEnd"})"),
       std::string(
           R"({"raw_cookie":"a=b","path":["/",true],"domain":"Empty","expires":{"AtUtc":"yesterday"}})")}) {
    auto r = jar.import_text(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().outer().starts_with("load cookies: ")) << r.error().outer();
    // The export is compared, not just the size, so a changed value or attribute would be noticed
    // too.
    EXPECT_EQ(jar.export_text(), good);
  }
  auto missing_text = jar.import_text(missing);
  EXPECT_EQ(missing_text.error().outer(), "load cookies: missing field `expires`");
  // Members in any order, other keys ignored, any RFC 3339 time; a later line wins.
  ASSERT_TRUE(
      jar.import_text(
             R"({"x":1,"expires":{"AtUtc":"2040-01-01T01:00:00.5+01:00"},"domain":{"HostOnly":")" +
             kHost +
             R"("},"path":["/",false],"raw_cookie":"k=1"})"
             "\n"
             R"({"raw_cookie":"k=2","path":["/",false],"domain":{"HostOnly":")" +
             kHost + R"("},"expires":"SessionEnd"})")
          .has_value());
  // Both lines give the same name, path and domain, so the second replaces the first, just as with
  // responses.
  EXPECT_EQ(jar.header_for(kHost, "/", true), "k=2");
  // An empty text is valid and empties the jar; it does not mean "nothing to load".
  ASSERT_TRUE(jar.import_text("").has_value());
  EXPECT_EQ(jar.size(), 0u);
}

TEST(CookieJar, ExpiredCookiesAreSavedButNotLoaded) {
  auto client = HttpClient::create();
  ASSERT_TRUE(client.has_value());
  auto& c = **client;
  c.jar().store_response(kHost, "/", {"brief=1; Max-Age=1"});
  // Just over the one second of Max-Age, so the cookie was valid when stored and has run out by
  // now.
  std::this_thread::sleep_for(1100ms);
  // An expired cookie still counts as held and is still exported; the lifetime is checked when a
  // header is built and when a text is loaded. Loading drops it without an error, which is why the
  // import succeeds and leaves the jar empty.
  EXPECT_TRUE(c.has_cookies());
  auto text = c.export_cookies();
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("brief=1"), std::string::npos);
  EXPECT_EQ(c.jar().header_for(kHost, "/", true), std::nullopt);
  ASSERT_TRUE(c.import_cookies(*text).has_value());
  EXPECT_FALSE(c.has_cookies());
}

TEST(CookieJar, ASavedSessionIsSentAgainAfterLoading) {
  fakes::FakeService svc(testing::test_ca());
  // Two separate Set-Cookie headers, so the answer's headers must be a list that keeps repeated
  // names.
  svc.route("POST", "/api/login", [](const fakes::Request&) {
    Reply r = Reply::json(200, "{}");
    r.headers.emplace_back("Set-Cookie", "session=s3cr3t; Path=/; Secure; HttpOnly");
    r.headers.emplace_back("Set-Cookie", "csrf=t0k; Path=/");
    return r;
  });
  // Echoes the Cookie header, so the body of the answer shows exactly what the client sent.
  svc.route("GET", "/api/me",
            [](const fakes::Request& r) { return Reply::text(200, r.header("cookie")); });
  auto client = testing::client_for(svc);
  auto login = send_api_request(*client, {"POST", testing::service_url(svc, "/api/login"), {}, ""},
                                std::nullopt);
  ASSERT_TRUE(login.has_value());
  // Both cookies are in the answer the back end sees; the interface's copy has neither.
  EXPECT_EQ(std::count_if(login->headers.begin(), login->headers.end(),
                          [](auto& h) { return h.first == "set-cookie"; }),
            2);
  EXPECT_TRUE(for_interface(*login).headers.size() < login->headers.size());

  auto saved = client->export_cookies();
  ASSERT_TRUE(saved.has_value());
  // Cleared between saving and loading, so the cookies that arrive at /api/me can come only from
  // the saved text.
  ASSERT_TRUE(client->clear_cookies().has_value());
  EXPECT_FALSE(client->has_cookies());
  ASSERT_TRUE(client->import_cookies(*saved).has_value());
  auto me = send_api_request(*client, {"GET", testing::service_url(svc, "/api/me"), {}, {}},
                             std::nullopt);
  ASSERT_TRUE(me.has_value());
  // Both have the path /, so they go out in the order they were set, which the saved text has to
  // preserve.
  EXPECT_EQ(me->body, "session=s3cr3t; csrf=t0k");
}

}  // namespace
}  // namespace quillmere::net
