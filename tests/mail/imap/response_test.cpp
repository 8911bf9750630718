// The IMAP response framer and parser, bytes in, objects out.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "mail/imap/response.hpp"
#include "support/must.hpp"

namespace quillmere::mail::imap {
namespace {

using test_support::must;

std::vector<std::string> frames_of(const std::string& bytes, std::size_t chunk) {
  Framer f;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < bytes.size(); i += chunk) {
    f.feed(std::string_view(bytes).substr(i, chunk));
    while (auto frame = must(f.next())) out.push_back(*frame);
  }
  EXPECT_EQ(f.buffered(), 0u) << "bytes left over";
  return out;
}

TEST(ImapFramer, FollowsLiteralsExactlyWhateverTheChunking) {
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> frames;
  };
  const std::vector<Case> cases = {
      {"plain lines", "* OK hi\r\nA1 OK done\r\n", {"* OK hi\r\n", "A1 OK done\r\n"}},
      // The literal holds a line feed and something that looks like a tagged completion.
      {"literal with a fake completion",
       "* 1 FETCH (BODY[] {14}\r\nA1 OK x\r\nbye\r\n)\r\nA1 OK done\r\n",
       {"* 1 FETCH (BODY[] {14}\r\nA1 OK x\r\nbye\r\n)\r\n", "A1 OK done\r\n"}},
      {"two literals in one response",
       "* LIST () \"/\" {3}\r\na\"b ENVELOPE {2}\r\n{}\r\n",
       {"* LIST () \"/\" {3}\r\na\"b ENVELOPE {2}\r\n{}\r\n"}},
      {"empty literal", "* 2 FETCH (BODY[] {0}\r\n)\r\n", {"* 2 FETCH (BODY[] {0}\r\n)\r\n"}},
      // Status and continuation lines are text: a trailing "{5}" there is no literal.
      {"status text ending in braces", "* OK see {5}\r\nA1 NO nope {2}\r\n+ go {9}\r\n",
       {"* OK see {5}\r\n", "A1 NO nope {2}\r\n", "+ go {9}\r\n"}},
      // Inside a quoted string braces are data.
      {"braces inside a quoted string", "* LIST () \"/\" \"x {3}\"\r\n",
       {"* LIST () \"/\" \"x {3}\"\r\n"}},
      {"bare line feeds", "* OK a\nA1 OK b\n", {"* OK a\n", "A1 OK b\n"}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, c.bytes.size()}) {
      EXPECT_EQ(frames_of(c.bytes, chunk), c.frames) << c.name << ", chunks of " << chunk;
    }
  }
}

TEST(ImapFramer, RefusesALiteralAboveTheCapBeforeItsBytes) {
  Framer f(100);
  f.feed("* 1 FETCH (BODY[] {100}\r\n");
  EXPECT_EQ(must(f.next()), std::nullopt);  // at the cap: waits for the bytes
  Framer g(100);
  g.feed("* 1 FETCH (BODY[] {101}\r\n");    // not one byte of the literal has arrived
  auto r = g.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "literal of 101 bytes exceeds the limit of 100 bytes");
  Framer h;
  h.feed("* 1 FETCH (BODY[] {99999999999999999999999}\r\n");
  EXPECT_FALSE(h.next());
  // The default cap is the largest message a server may hand us.
  Framer d;
  d.feed("* 1 FETCH (BODY[] {629145601}\r\n");
  EXPECT_FALSE(d.next());
}

TEST(ImapFramer, BoundsTheWholeResponseBeforeTheLiteralThatWouldPassIt) {
  // Each literal is under the cap; the third would take the response past its budget (the cap
  // and one line by default), and is refused on its announcement.
  Framer f(600, 1000);
  const std::string lit(600, 'x');
  f.feed("* 1 FETCH (A {600}\r\n" + lit + " B {600}\r\n" + lit);
  EXPECT_EQ(must(f.next()), std::nullopt);
  f.feed(" C {600}\r\n");
  auto r = f.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "response exceeds the limit of 1600 bytes");
  // A lower budget (what is left of a command's answer) counts the line too.
  Framer g;
  g.set_budget(40);
  g.feed("* LIST () \"/\" " + std::string(40, 'n') + "\r\n");
  EXPECT_FALSE(g.next());
  Framer h;
  h.set_budget(40);
  h.feed("* LIST () \"/\" {30}\r\n");
  EXPECT_FALSE(h.next());
}

TEST(ImapFramer, LargeResponsesComeOutWholeWithWhatFollows) {
  const std::string body(200 * 1024, 'b');
  const std::string big = "* 1 FETCH (BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
  for (std::size_t chunk : {std::size_t{65536}, std::size_t{7}, big.size() + 100}) {
    EXPECT_EQ(frames_of("* OK a\r\n" + big + "A1 OK done\r\n", chunk),
              (std::vector<std::string>{"* OK a\r\n", big, "A1 OK done\r\n"}))
        << "chunks of " << chunk;
  }
}

TEST(ImapFramer, BoundsALineWithoutEnd) {
  Framer f(kMaxLiteral, 1000);
  f.feed(std::string(1001, 'x'));
  EXPECT_FALSE(f.next());
}

TEST(ImapFramer, MemoryFollowsWhatArrivesNotWhatIsAnnounced) {
  // A 32-byte line announcing 600 MiB: nothing is set aside for bytes that have not come.
  Framer f;
  f.feed("* 1 FETCH (BODY[] {629145600}\r\n");
  EXPECT_EQ(must(f.next()), std::nullopt);
  f.feed(std::string(1000, 'x'));
  EXPECT_EQ(must(f.next()), std::nullopt);
  EXPECT_LT(f.reserved(), 64u * 1024);
  // While a literal arrives the buffer grows with it, to no more than its end.
  Framer g;
  const std::size_t n = 3 * 1024 * 1024 + 5;
  const std::string head = "* 1 FETCH (BODY[] {" + std::to_string(n) + "}\r\n";
  g.feed(head);
  const std::string chunk(64 * 1024, 'y');
  for (std::size_t sent = 0; sent < n; sent += chunk.size()) {
    g.feed(std::string_view(chunk).substr(0, std::min(chunk.size(), n - sent)));
    EXPECT_EQ(must(g.next()), std::nullopt);
    EXPECT_LE(g.reserved(), std::max<std::size_t>(2 * (sent + chunk.size()), 128 * 1024));
  }
  EXPECT_LT(g.reserved(), n + 8192);
  g.feed(")\r\n");
  EXPECT_EQ(must(g.next())->size(), head.size() + n + 3);
  // Empty literals do not start the line cap again: it counts every byte outside literals.
  Framer h(kMaxLiteral, 1000);
  std::string chained = "* 1 FETCH (";
  for (int i = 0; i < 20; ++i) chained += std::string(60, 'a') + " {0}\r\n";
  h.feed(chained);
  auto r = h.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "response line too long");
}

TEST(ImapParser, ReadsStatusDataAndContinuations) {
  auto no = must(parse_response("A7 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"));
  EXPECT_EQ(no.kind, Response::Kind::Tagged);
  EXPECT_EQ(no.tag, "A7");
  EXPECT_EQ(no.status, Status::No);
  EXPECT_EQ(no.code, "AUTHENTICATIONFAILED");
  EXPECT_EQ(no.text, "Authentication failed.");

  auto greet = must(parse_response("* ok [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n"));
  EXPECT_EQ(greet.kind, Response::Kind::Untagged);
  EXPECT_EQ(greet.status, Status::Ok);
  EXPECT_EQ(greet.code, "CAPABILITY IMAP4rev1 STARTTLS");

  auto bare = must(parse_response("A2 OK\r\n"));
  EXPECT_EQ(bare.status, Status::Ok);
  EXPECT_EQ(bare.code, std::nullopt);
  EXPECT_EQ(bare.text, "");

  auto cont = must(parse_response("+ go ahead\r\n"));
  EXPECT_EQ(cont.kind, Response::Kind::Continuation);
  EXPECT_EQ(cont.text, "go ahead");

  auto list = must(parse_response("* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent \\\"x\\\\y\"\r\n"));
  ASSERT_EQ(list.data().size(), 4u);
  EXPECT_TRUE(list.data()[0].is_atom("list"));
  ASSERT_EQ(list.data()[1].items().size(), 2u);
  EXPECT_EQ(list.data()[1].items()[1].text(), "\\Sent");
  EXPECT_EQ(list.data()[2].text(), "/");
  EXPECT_EQ(list.data()[3].text(), "Sent \"x\\y");

  auto fetch = must(parse_response(
      "* 12 FETCH (UID 4000000000 FLAGS (\\Seen \\*) BODY[HEADER.FIELDS (FROM)] {5}\r\nab\r\nc "
      "X NIL)\r\n"));
  ASSERT_EQ(fetch.data().size(), 3u);
  EXPECT_EQ(fetch.data()[0].number(), 12u);
  const auto items = fetch.data()[2].items();
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items[1].number(), 4000000000u);
  EXPECT_EQ(items[3].items()[1].text(), "\\*");
  EXPECT_EQ(items[4].text(), "BODY[HEADER.FIELDS (FROM)]");
  EXPECT_TRUE(items[5].literal());
  EXPECT_EQ(items[5].text(), "ab\r\nc");
  EXPECT_EQ(items[7].type(), Value::Type::Nil);
  // Past the end of a list: NIL.
  EXPECT_EQ(items[8].type(), Value::Type::Nil);
  EXPECT_EQ(items[3].items()[2].text(), "");

  // A large literal is handed on as the frame itself.
  const std::string body(100000, 'b');
  auto big = must(parse_response("* 1 FETCH (UID 3 BODY[] {100000}\r\n" + body + ")\r\n"));
  EXPECT_EQ(big.take_text(big.data()[2].items()[3]), body);
}

TEST(ImapParser, RefusesMalformedResponses) {
  for (const char* bad : {"", "\r\n", "A1 FETCH (\r\n", "* LIST (\"unterminated\r\n",
                          "A1 BOGUS x\r\n", "* 1 FETCH (BODY[] {9}\r\nshort)\r\n",
                          "* OK [ALERT never closed\r\n", "* X )\r\n"}) {
    EXPECT_FALSE(parse_response(bad)) << bad;
  }
  std::string deep = "* X " + std::string(200, '(') + std::string(200, ')') + "\r\n";
  EXPECT_FALSE(parse_response(deep));
}

TEST(ImapParser, HoldsAtMostOneValuePerFiveBytes) {
  auto values = [](const std::string& atom, std::size_t n) {
    std::string s = "* 1 FETCH (X (";
    for (std::size_t i = 0; i < n; ++i) s += atom;
    return s + "))\r\n";
  };
  // Dense short atoms (or empty lists) beyond a few thousand are refused.
  for (const std::string atom : {"a ", "()", "a()"}) {
    auto r = parse_response(values(atom, 100000));
    ASSERT_FALSE(r) << atom;
    EXPECT_EQ(r.error().outer(), "response holds too many values");
    EXPECT_TRUE(parse_response(values(atom, 1000))) << atom;
  }
  // What servers send passes: every UID of a mailbox of 200,000, the addresses of a message to
  // a hundred thousand.
  std::string search = "* SEARCH";
  for (int u = 1; u <= 200000; ++u) search += " " + std::to_string(u);
  auto found = must(parse_response(search + "\r\n"));
  EXPECT_EQ(found.data().size(), 200001u);
  EXPECT_TRUE(parse_response(values("(\"Bob\" NIL \"bob\" \"example.org\") ", 100000)));
}

// Random bytes, and mutations of real responses, through the framer and the parser: no crash,
// no hang, every call returns (run under the address and undefined-behaviour checkers).
TEST(ImapParser, SurvivesRandomInput) {
  const std::vector<std::string> seeds = {
      "* 1 FETCH (UID 5 ENVELOPE (\"Mon, 1 Jan 2024 10:00:00 +0000\" {4}\r\nsubj ((\"A\" NIL "
      "\"a\" \"b.c\")) NIL NIL NIL NIL NIL NIL \"<id>\") FLAGS (\\Seen) INTERNALDATE "
      "\"01-Jan-2024 10:00:00 +0000\")\r\n",
      "* LIST (\\Noselect) \"/\" {3}\r\nabc\r\n", "A1 NO [CODE x] text {5}\r\n", "+ \r\n",
      "* SEARCH 1 2 3\r\n", "* OK [CAPABILITY IMAP4rev1] hi\r\n"};
  std::mt19937 rng(20261215);
  const std::string alphabet = "()[]{}\"\\ *+~0123456789ABCNILOK\r\n\x80\xff";
  for (int round = 0; round < 100000; ++round) {
    std::string input;
    if (round % 2 == 0) {
      input = seeds[rng() % seeds.size()];
      int edits = 1 + static_cast<int>(rng() % 6);
      for (int e = 0; e < edits && !input.empty(); ++e) {
        std::size_t at = rng() % input.size();
        switch (rng() % 3) {
          case 0: input[at] = alphabet[rng() % alphabet.size()]; break;
          case 1: input.erase(at, 1 + rng() % 4); break;
          default: input.insert(at, 1, alphabet[rng() % alphabet.size()]);
        }
      }
    } else {
      std::size_t n = rng() % 200;
      for (std::size_t i = 0; i < n; ++i) input.push_back(alphabet[rng() % alphabet.size()]);
    }
    Framer f(1 << 20, 1 << 16);
    std::size_t pos = 0;
    int steps = 0;
    while (pos < input.size() && steps++ < 1000) {
      std::size_t n = 1 + rng() % 16;
      f.feed(std::string_view(input).substr(pos, n));
      pos += n;
      for (;;) {
        auto frame = f.next();
        if (!frame || !*frame) break;
        (void)parse_response(**frame);
      }
    }
    (void)parse_response(input);
  }
}

}  // namespace
}  // namespace quillmere::mail::imap
