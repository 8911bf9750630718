// Random and mutated messages through the MIME path: no crash, no leak of the bounds, every
// answer well formed. Built with the address and undefined-behaviour checkers.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "mail/mime/render.hpp"
#include "records/json.hpp"

namespace quillmere::mail::mime {
namespace {

const char* kSeeds[] = {
    "From: a@b\r\nContent-Type: multipart/signed; boundary=B; protocol=\"application/pgp-signature\"\r\n\r\n"
    "--B\r\nContent-Type: text/plain\r\n\r\nhello\r\n--B\r\nContent-Type: application/pgp-signature\r\n\r\n"
    "-----BEGIN PGP SIGNATURE-----\r\nabc\r\n-----END PGP SIGNATURE-----\r\n--B--\r\n",
    "Content-Type: multipart/alternative; boundary=x\r\n\r\n--x\r\nContent-Type: text/html; charset=iso-8859-1\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n\r\n<p>caf=E9</p>\r\n--x\r\nContent-Type: text/plain\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\naGVsbG8=\r\n--x--\r\n",
    "Subject: =?utf-8?B?w6k=?=\r\nTo: g: a@b, c@d;\r\nDate: Mon, 1 Jan 2024 10:00:00 +0200\r\n"
    "Content-Type: message/rfc822\r\n\r\nContent-Type: text/plain; charset=x-none\r\n\r\n\xff\xfe\r\n",
    "To: g: h: \"q:;\" i: a@b;;;, (c: d;) <@r:e@f>\r\nCc: [x:y] k: l@m;\r\nContent-Type: multipart/digest;"
    " boundary=d\r\n\r\n--d\r\n\r\nFrom: n: o: p@q;;\r\n\r\nx\r\n--d \r\nTo: s: t: u@v;;\r\n\r\n--d--\r\n",
};

TEST(MimeRandomInput, MutatedAndRandomMessagesRenderWithoutFault) {
  std::mt19937 rng(20261215);
  const std::string alphabet = "-\r\n:;=\"<>/ ab=?BQ\xc3\xa9\xff";
  for (int round = 0; round < 3000; ++round) {
    std::string m = kSeeds[round % std::size(kSeeds)];
    int edits = 1 + static_cast<int>(rng() % 12);
    for (int e = 0; e < edits && !m.empty(); ++e) {
      std::size_t at = rng() % m.size();
      switch (rng() % 4) {
        case 0: m[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: m.erase(at, 1 + rng() % 8); break;
        case 2: m.insert(at, m.substr(rng() % m.size(), 1 + rng() % 40)); break;
        default: m.insert(at, 1, static_cast<char>(rng() % 256)); break;
      }
    }
    if (round % 10 == 0) {
      m.clear();
      for (int i = 0, n = static_cast<int>(rng() % 600); i < n; ++i)
        m.push_back(static_cast<char>(rng() % 256));
    }
    Checked c = check_before_parse(m);
    EXPECT_TRUE(c.flattened.empty() || c.flattened.size() == m.size());
    EXPECT_LE(c.header_end, m.size());
    RenderedBody b = render_mime_message(m);
    EXPECT_TRUE(records::valid_utf8(b.text));
    for (const auto& a : b.attachments) EXPECT_FALSE(a.bytes.empty());
    RenderedBody left = render_mime_message(m, Unencoded::LeftInSource);
    EXPECT_EQ(left.text_in(m), b.text);
    EXPECT_EQ(left.html_in(m), b.html);
    (void)verify_pgp_mime_signature(m, {"not a key"});
    (void)looks_like_mime(m);
    (void)extract_armored_message(m);
    MessageAddresses ad = parse_message_addresses(m);
    EXPECT_TRUE(records::valid_utf8(ad.subject));
  }
}

TEST(MimeRandomInput, DeepNestingIsRefusedWithItsText) {
  for (int depth : {65, 5000}) {
    std::string m;
    for (int i = 0; i < depth; ++i)
      m += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" +
           std::to_string(i) + "\r\n";
    m += "Content-Type: text/plain\r\n\r\ndeep\r\n";
    EXPECT_EQ(render_mime_message(m).text, kTooDeep) << depth;
  }
}

// A Base64 attachment is decoded into room sized from its text: padding in the middle, bytes
// outside the alphabet, blanks and a cut last group never write past it, and the bytes are those
// GMime's decoder gives with its own (looser) room.
TEST(MimeRandomInput, Base64AttachmentsDecodeWithinTheirRoom) {
  std::mt19937 rng(20261218);
  const std::string alphabet = "QUJDQUJD+/= \t\r\n-_*\x80\xff";
  std::vector<std::string> bodies = {"aGVsbG8=", "aGVs\r\nbG8=\r\n", "a=G=V=s=b=G=8", "====",
                                     "aGVsbG8", "aG\tVs bG8=", "*-_\x80" "aGVs", "YQ==YQ==YQ==", std::string(400, 'Q')};
  for (int i = 0; i < 500; ++i) {
    std::string b;
    for (int n = static_cast<int>(rng() % 300); n > 0; --n) b += alphabet[rng() % alphabet.size()];
    bodies.push_back(b);
  }
  g_mime_init();
  for (const std::string& body : bodies) {
    const std::string m =
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
        "see\r\n--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: "
        "base64\r\n\r\n" + body + "\r\n--b--\r\n";
    std::string want(body.size() + 8, '\0');
    int state = 0;
    guint32 save = 0;
    want.resize(g_mime_encoding_base64_decode_step(reinterpret_cast<const unsigned char*>(body.data()),
                                                   body.size(), reinterpret_cast<unsigned char*>(want.data()),
                                                   &state, &save));
    RenderedBody r = render_mime_message(m);
    if (want.empty()) continue;  // an empty part is no attachment
    ASSERT_EQ(r.attachments.size(), 1u) << body;
    EXPECT_EQ(std::string(r.attachments[0].bytes.begin(), r.attachments[0].bytes.end()), want) << body;
  }
}

}  // namespace
}  // namespace quillmere::mail::mime
