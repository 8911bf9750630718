// Hostile messages through the render path a message open runs (render_incoming_message and
// the address fields), each within a bound on time and on memory: nested address groups (a
// stack overflow inside GMime before the check), deep multiparts, header fields and blocks
// beyond the limits, and the shapes just inside them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "crypto/fixtures.hpp"
#include "mail/mime/render.hpp"
#include "support/process_memory.hpp"

namespace quillmere::mail::mime {
namespace {

using Clock = std::chrono::steady_clock;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

std::string nested_multiparts(int depth) {
  std::string m;
  for (int i = 0; i < depth; ++i)
    m += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" +
         std::to_string(i) + "\r\n";
  return m + "Content-Type: text/plain\r\n\r\ndeep\r\n";
}

std::string many_addresses(std::size_t n) {
  std::string to = "To: ";
  for (std::size_t i = 0; i < n; ++i) to += "u" + std::to_string(i) + "@example.org, ";
  return to + "last@example.org\r\nSubject: many\r\n\r\nhello\r\n";
}

// The process's peak resident memory above what it held before `fn` ran, in bytes.
std::size_t peak_growth(const std::function<void()>& fn) {
  test_support::reset_peak_memory();
  const std::size_t before = test_support::process_memory("VmRSS:");
  fn();
  const std::size_t peak = test_support::process_memory("VmHWM:");
  return peak > before ? peak - before : 0;
}

struct Case {
  std::string name;
  std::string raw;
  std::string text;             // the rendered text, or empty for "anything but a notice"
  std::vector<std::string> to;  // the To addresses, when checked
  std::string subject;
};

TEST(HostileMessages, RenderWithinBoundsOfTimeAndMemory) {
  const std::string body = "\r\n\r\nhello\r\n";
  const std::vector<Case> cases = {
      {"groups nested 45,000 deep",
       "To: " + repeat("g: ", 45000) + "a@b;" + body,
       "hello\r\n",
       {"a@b"},
       ""},
      {"nested groups hidden by quoted semicolons",
       "To: " + repeat("\"x;\" g: ", 30000) + "a@b;" + body,
       "hello\r\n",
       {"a@b"},
       ""},
      {"nested groups in a forwarded message",
       "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\nContent-Type: "
       "message/rfc822\r\n\r\n"
       "From: " +
           repeat("g: ", 45000) + "a@b;\r\nSubject: inner\r\n\r\nx\r\n--m--\r\n",
       "",
       {},
       ""},
      {"nested groups after a line GMime might take for a boundary",
       "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m \t\r\nContent-Type: "
       "message/rfc822\r\n\r\n"
       "To: " +
           repeat("g: ", 45000) + "a@b;\r\n\r\nx\r\n--m--\r\n",
       "",
       {},
       ""},
      {"colons beyond any quoting",
       "To: \"" + repeat("g: ", 30000) + "a@b;" + body,
       "hello\r\n",
       {},
       ""},
      {"a small nested group keeps its address",
       "To: team: sub: a@b.org;, c@d.org;\r\nSubject: s" + body,
       "hello\r\n",
       {"a@b.org", "c@d.org"},
       "s"},
      {"multiparts 65 deep", nested_multiparts(65), std::string(kTooDeep), {}, ""},
      {"multiparts 40,000 deep", nested_multiparts(40000), std::string(kTooDeep), {}, ""},
      {"one header field over 256 KiB",
       "Subject: " + std::string(300 * 1024, 'x') + body,
       std::string(kHeaderTooLarge),
       {},
       ""},
      {"a header block over 1 MiB",
       repeat("X-Filler: a short value\r\n", 50000) + "Subject: s" + body,
       std::string(kHeaderTooLarge),
       {},
       ""},
      {"a To field of 10,000 addresses", many_addresses(10000), "hello\r\n", {}, "many"},
  };
  const crypto::UnlockedKey& key = crypto::test::alice_unlocked();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderedMessage r;
    MessageAddresses ad;
    auto start = Clock::now();
    std::size_t grew = peak_growth([&] {
      r = render_incoming_message(c.raw, key, {}, {});
      ad = parse_message_addresses(c.raw);
    });
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Generous bounds (a busy machine, two cores): a runaway shape takes far more.
    EXPECT_LT(seconds, 20.0);
    EXPECT_LT(grew, 64u * 1024 * 1024 + 16 * c.raw.size());
    if (c.text.empty()) {
      EXPECT_NE(r.text, kTooDeep);
      EXPECT_NE(r.text, kHeaderTooLarge);
    } else {
      EXPECT_EQ(r.text, c.text);
    }
    if (!c.to.empty()) {
      std::vector<std::string> to;
      for (const auto& a : ad.to) to.push_back(a.email);
      EXPECT_EQ(to, c.to);
    }
    if (c.name.starts_with("a To field")) {
      EXPECT_EQ(ad.to.size(), 10001u);
    }
    EXPECT_EQ(ad.subject, c.subject);
  }
}

TEST(HostileMessages, OnlyFieldsThatNeedItAreFlattened) {
  // A few plain groups cost no copy; groups inside groups, or very many, are flattened to the
  // same length.
  EXPECT_TRUE(check_before_parse("To: undisclosed-recipients:;\r\nCc: Team: a@b, c@d;\r\n\r\nx")
                  .flattened.empty());
  const std::string nested = "To: a: b: c@d;;\r\nSubject: s\r\n\r\nx";
  Checked c = check_before_parse(nested);
  EXPECT_EQ(c.flattened, "To:       c@d  \r\nSubject: s\r\n\r\nx");
  std::string many = "To: ";
  for (int i = 0; i < 101; ++i) many += "g" + std::to_string(i) + ": a@b;, ";
  many += "\r\n\r\nx";
  EXPECT_EQ(check_before_parse(many).flattened.size(), many.size());
  EXPECT_EQ(parse_message_addresses(many).to.size(), 101u);
}

// An encrypted mail whose block unpacks to 80 MiB (gpg compresses it to a few KiB): refused at
// the incoming limit with the refusal's own text, not the key's notice, and without unpacking
// it whole; the limit grows with the size of the block.
TEST(HostileMessages, ADecompressionBombIsRefusedWithItsOwnText) {
  auto made = crypto::test::peer().gpg({"--armor", "--trust-model", "always", "--compress-algo",
                                        "zlib", "-z", "9", "--encrypt", "-r", "alice@example.org"},
                                       std::string(80u << 20, 'a'));
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_LT(made.out.size(), 256u * 1024);
  const std::string raw = "From: x@example.org\r\nSubject: bomb\r\n\r\n" + made.out;
  const crypto::UnlockedKey& key = crypto::test::alice_unlocked();
  RenderedMessage r;
  std::size_t grew = peak_growth([&] {
    OpenedMessage opened = open_incoming_message(raw, key, {});
    r = render_opened_message(raw, std::move(opened), {});
  });
  EXPECT_EQ(r.text,
            "decrypted output exceeds 64 MiB and was refused (possible decompression bomb)");
  EXPECT_TRUE(r.encrypted);
  EXPECT_EQ(r.sig, SigVerdict::None);
  EXPECT_TRUE(r.attachments.empty());
  // At most the limit's worth of plaintext twice (a buffer's copy as it grows), and a margin.
  EXPECT_LT(grew, (2 * 64u + 16) << 20);
  EXPECT_EQ(render_incoming_message(raw, key, {}, {}).text, r.text);

  EXPECT_EQ(incoming_limit_mib(2048), 64u);
  EXPECT_EQ(incoming_limit_mib(20u << 20), 160u);
  EXPECT_EQ(incoming_limit_mib(600u << 20), 600u);
}

}  // namespace
}  // namespace quillmere::mail::mime
