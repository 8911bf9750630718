// The outgoing message layouts byte for byte (boundaries and the date read back from the
// output), the plain layout's structure and refusals, and the bytes DATA carries.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "mail/smtp/build.hpp"
#include "mail/smtp/client.hpp"
#include "support/must.hpp"

namespace quillmere::mail::smtp {
namespace {

using test_support::must;

// The boundaries of the output, in order of their declarations.
std::vector<std::string> boundaries(const std::string& s) {
  std::vector<std::string> out;
  // Only a quoted value of exactly 24 lowercase hex digits matches. A boundary written in another
  // form is left out, so callers check the size before they index the result.
  std::regex re(R"re(boundary="([0-9a-f]{24})")re");
  for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

// Returns the id with its angle brackets, which is why callers compare against endings such as
// "@localhost>". A miss is recorded as a failure and gives an empty string, so the calling test
// runs on.
std::string id_of(const std::string& s) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(s, m, std::regex(R"(\r\nMessage-ID: (<[0-9a-f]{32}@[^>\r]+>)\r\n)"))) << s;
  return m[1];
}

// The pattern is not tied to the start of a line: the first "Date: " in the message is taken, even
// one inside an earlier header.
std::string date_of(const std::string& s) {
  std::smatch m;
  std::regex re(R"(Date: ([^\r]*)\r\n)");
  EXPECT_TRUE(std::regex_search(s, m, re));
  return m[1];
}

TEST(Layouts, SignedMessageIsWrittenExactlyWithCleanedHeaders) {
  // The subject literal is split after \x9F because the following e would otherwise be read as a
  // further hex digit. The quote, the backslash and the line breaks are dropped with nothing put
  // in their place, so "Bcc:" runs on from "Köln" inside the subject and starts no header.
  std::string msg = build_signed_message("ali\"ce@example.org", {"bob@example.org", "o\"dd@x.org"},
                                         {}, "Gr\xC3\xBC\xC3\x9F" "e\n\"aus\\ K\xC3\xB6ln\r\nBcc: x@y",
                                         "SIGNED\r\nPART", "-----SIG-----");
  auto b = boundaries(msg);
  ASSERT_EQ(b.size(), 1u);
  // The date, the id and the boundary change from run to run, so they are copied out of the
  // message; the date's form and the id's domain are checked below. The empty Cc list must leave
  // no Cc line.
  const std::string want =
      "From: alice@example.org\r\nTo: bob@example.org, odd@x.org\r\n"
      "Subject: Gr\xC3\xBC\xC3\x9F" "eaus K\xC3\xB6lnBcc: x@y\r\nDate: " + date_of(msg) +
      "\r\nMessage-ID: " + id_of(msg) + "\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/signed; micalg=\"pgp-sha512\"; protocol=\"application/pgp-signature\"; "
      "boundary=\"" + b[0] + "\"\r\n\r\nThis is an OpenPGP/MIME signed message (RFC 3156).\r\n--" +
      b[0] + "\r\nSIGNED\r\nPART\r\n--" + b[0] +
      "\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n"
      "Content-Description: OpenPGP digital signature\r\n"
      "Content-Disposition: attachment; filename=\"signature.asc\"\r\n\r\n-----SIG-----\r\n--" +
      b[0] + "--\r\n";
  EXPECT_EQ(msg, want);
  EXPECT_TRUE(id_of(msg).ends_with("@example.org>")) << id_of(msg);
  // A single-digit day has no leading zero: "5" matches and "05" does not.
  EXPECT_TRUE(std::regex_match(date_of(msg), std::regex(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), [1-9]\d? (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d [+-]\d{4})")))
      << date_of(msg);
}

TEST(Layouts, EncryptedMessageKeepsTheArmorAndEndsItsLineOnlyWhenNeeded) {
  // Armor that ends in a line feed is followed directly by the closing delimiter, its bare LF
  // kept. Armor without one gets CR LF first, or the delimiter would not start a line.
  for (const std::string armored : {"ARMOR\n", "ARMOR"}) {
    std::string msg = build_encrypted_message("a@x.org", {"b@x.org"}, {"c@x.org", "d@x.org"}, "S",
                                              armored);
    auto b = boundaries(msg);
    ASSERT_EQ(b.size(), 1u);
    const std::string want =
        "From: a@x.org\r\nTo: b@x.org\r\nCc: c@x.org, d@x.org\r\nSubject: S\r\nDate: " +
        date_of(msg) + "\r\nMessage-ID: " + id_of(msg) + "\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"" +
        b[0] + "\"\r\n\r\nThis is an OpenPGP/MIME encrypted message (RFC 3156).\r\n--" + b[0] +
        "\r\nContent-Type: application/pgp-encrypted\r\nContent-Description: PGP/MIME version "
        "identification\r\n\r\nVersion: 1\r\n--" + b[0] +
        "\r\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\r\n"
        "Content-Description: OpenPGP encrypted message\r\n"
        "Content-Disposition: inline; filename=\"encrypted.asc\"\r\n\r\n" +
        (armored == "ARMOR" ? "ARMOR\r\n" : "ARMOR\n") + "--" + b[0] + "--\r\n";
    EXPECT_EQ(msg, want);
  }
}

TEST(Layouts, BodyEntityForms) {
  EXPECT_EQ(build_body_part("hello", std::nullopt, {}),
            "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\nhello");
  // An empty HTML string counts as no HTML, so it yields the lone text part and no multipart
  // wrapper.
  EXPECT_EQ(build_body_part("hello", "", {}), build_body_part("hello", std::nullopt, {}));

  // A full base64 line holds 57 bytes as 76 characters. Of the 100 bytes 43 remain for the second
  // line: 42 of them make 56 characters, and the last byte becomes "qw==".
  base::Bytes hundred(100, 0xAB);
  // The name loses its quote, backslash and line feed and becomes report.bin. The type loses its
  // CR LF, so "X: 1" stays on the Content-Type line.
  std::string e = build_body_part("hi", "<p>hi</p>", {{"r\"ep\\ort\n.bin", "x/y\r\nX: 1", hundred}});
  auto b = boundaries(e);
  ASSERT_EQ(b.size(), 2u);
  const std::string& m = b[0];
  const std::string& alt = b[1];
  // With equal boundaries the end of the inner multipart would also end the outer one.
  EXPECT_NE(m, alt);
  std::string b64 = "q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6ur";
  const std::string want =
      "Content-Type: multipart/mixed; boundary=\"" + m + "\"\r\n\r\n--" + m + "\r\n" +
      "Content-Type: multipart/alternative; boundary=\"" + alt + "\"\r\n\r\n--" + alt +
      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\nhi\r\n--" +
      alt + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
      "<p>hi</p>\r\n--" + alt + "--\r\n\r\n--" + m +
      "\r\nContent-Type: x/yX: 1; name=\"report.bin\"\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"report.bin\"\r\n\r\n" + b64 + "\r\n" +
      b64.substr(0, 56) + "qw==" + "\r\n--" + m + "--\r\n";
  EXPECT_EQ(e, want);
  // Fresh boundaries every time.
  EXPECT_NE(boundaries(build_body_part("hi", "<p>hi</p>", {}))[0],
            boundaries(build_body_part("hi", "<p>hi</p>", {}))[0]);
}

// Searches the header block only, so body text cannot match. The first header has no CR LF before
// it, hence the separate starts_with. Without a blank line npos + 2 wraps to 1, and the single
// character left matches no name.
bool has_header_line(const std::string& msg, const std::string& name) {
  std::string head = msg.substr(0, msg.find("\r\n\r\n") + 2);
  return head.starts_with(name + ":") || head.find("\r\n" + name + ":") != std::string::npos;
}

TEST(PlainLayout, StructureAndNoInjectedHeaders) {
  std::string msg = must(build_message(
      "alice@localhost", {"Bob Example <bob@example.org>", "carol@example.org"}, {"dave@x.org"},
      "Hi\r\nBcc: evil@x.org", "Grüße\n", "<b>Grüße</b>",
      {{"a.png", "image/png", {1, 2, 3}}, {"b.bin", "not a type", {4}}}));
  for (const char* h : {"From", "To", "Cc", "Subject", "Date", "Message-ID", "MIME-Version"})
    EXPECT_TRUE(has_header_line(msg, h)) << h << "\n" << msg;
  EXPECT_FALSE(has_header_line(msg, "Bcc")) << msg;
  EXPECT_TRUE(id_of(msg).ends_with("@localhost>")) << id_of(msg);
  // A fresh id for every message, in every layout; the domain keeps only a domain's characters.
  EXPECT_NE(id_of(must(build_message("alice@localhost", {"b@x.org"}, {}, "S", "x", "", {}))),
            id_of(must(build_message("alice@localhost", {"b@x.org"}, {}, "S", "x", "", {}))));
  EXPECT_TRUE(new_message_id("a@ex<am>ple.org\r\n").ends_with("@example.org>"));
  EXPECT_TRUE(new_message_id("no address").ends_with("@localhost>"));
  EXPECT_NE(msg.find("bob@example.org"), std::string::npos);
  std::size_t mixed = msg.find("multipart/mixed"), alt = msg.find("multipart/alternative"),
              plain = msg.find("text/plain; charset=utf-8"), html = msg.find("text/html; charset=utf-8"),
              png = msg.find("image/png"), octet = msg.find("application/octet-stream");
  // This has to come before the order check: npos is the largest value, so a missing last part
  // would pass as coming after the others.
  for (std::size_t at : {mixed, alt, plain, html, png, octet}) EXPECT_NE(at, std::string::npos) << msg;
  EXPECT_TRUE(mixed < alt && alt < plain && plain < html && html < png && png < octet) << msg;
  EXPECT_EQ(msg.find("\n\n"), std::string::npos);  // CR LF line ends throughout
  // The text went in with a bare LF, so this walk also shows that it was converted.
  for (std::size_t i = msg.find('\n'); i != std::string::npos; i = msg.find('\n', i + 1))
    ASSERT_EQ(msg[i - 1], '\r');

  // Only the text part alone without HTML and attachments.
  std::string simple = must(build_message("alice@localhost", {"b@x.org"}, {}, "S", "x", "", {}));
  EXPECT_EQ(simple.find("multipart"), std::string::npos);
  EXPECT_NE(simple.find("text/plain; charset=utf-8"), std::string::npos);
}

TEST(PlainLayout, Refusals) {
  auto text = [](Result<std::string> r) { return r ? std::string("ok") : r.error().outer(); };
  // A Cc address alone does not count as a recipient.
  EXPECT_EQ(text(build_message("a@x.org", {}, {"c@x.org"}, "", "", {}, {})),
            "add at least one recipient");
  EXPECT_TRUE(text(build_message("not an address", {"b@x.org"}, {}, "", "", {}, {}))
                  .starts_with("invalid From 'not an address': "));
  EXPECT_TRUE(text(build_message("a@x.org", {"b@x.org", "broken", "c@x.org"}, {}, "", "", {}, {}))
                  .starts_with("invalid recipient 'broken': "));
  EXPECT_TRUE(text(build_message("a@x.org", {"b@x.org"}, {"@x.org"}, "", "", {}, {}))
                  .starts_with("invalid Cc '@x.org': "));
  // Groups nested 45,000 deep are refused, not followed down.
  std::string deep;
  // Each round opens one more group, and the single ";" added after the loop closes just one. The
  // refusal quotes the whole input back, all 135,004 characters of it.
  for (int i = 0; i < 45000; ++i) deep += "g: ";
  deep += "a@b;";
  EXPECT_EQ(text(build_message("a@x.org", {deep}, {}, "", "", {}, {})),
            "invalid recipient '" + deep + "': not a mailbox");
}

TEST(Transmission, DotStuffingAndLineEnds) {
  // A bare LF and a lone CR both end a line here, so c and d become two lines, and the last line
  // gains the CR LF it lacked.
  EXPECT_EQ(dot_stuffed(".a\n..b\r\nc\rd"), "..a\r\n...b\r\nc\r\nd\r\n");
  // Sent as it is, this lone dot would end DATA early.
  EXPECT_EQ(dot_stuffed("x\r\n.\r\n"), "x\r\n..\r\n");
  // Unlike dot_stuffed, to_crlf puts a CR before an LF that already has one, so its input should
  // have bare LF line ends.
  EXPECT_EQ(to_crlf("a\r\nb\nc"), "a\r\r\nb\r\nc");
}

TEST(Addresses, BareAddressesOnly) {
  for (const char* ok : {"a@b", "first.last+tag@mail.example.org", "x@[127.0.0.1]", "ü@bücher.de"})
    EXPECT_TRUE(parse_bare_address(ok)) << ok;
  // The last entry would carry a second command if it were written into a RCPT line.
  for (const char* bad : {"", "a", "@b", "a@", "Bob <b@x.org>", "a b@x.org", "a@-x.org", "a@x..org",
                          "\"a\"@x.org", "a@x.org\r\nRCPT TO:<c@y>"})
    EXPECT_FALSE(parse_bare_address(bad)) << bad;
}

}  // namespace
}  // namespace quillmere::mail::smtp
