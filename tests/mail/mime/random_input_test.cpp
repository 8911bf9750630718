// Random and mutated messages through the MIME path: no crash, no leak of the bounds, every
// answer well formed. Built with the address and undefined-behaviour checkers.
#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <iconv.h>

#include <random>
#include <string>
#include <vector>

#include "mail/mime/render.hpp"
#include "records/json.hpp"
#include "store/db.hpp"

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

// A large text in another charset is converted as it is read, in pieces whose ends fall inside
// the characters (multibyte ones among them), to the very text the whole conversion gives; one
// that does not convert cleanly is converted whole, the library's way.
TEST(MimeRandomInput, LargeTextsInOtherCharsetsReadAsTheWholeConversion) {
  struct Charset {
    const char* name;
    std::vector<std::string> words;  // UTF-8, each in the charset
    const char* stray;               // a byte that is no character of it (none for KOI8-R)
  };
  const Charset charsets[] = {
      {"koi8-r", {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\xD0\xBC\xD0\xB8\xD1\x80"}, ""},
      {"shift_jis", {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xE3\x81\x8B\xE3\x81\xAA", "\xEF\xBD\xB1"}, "\xFF"},
      {"euc-jp", {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xE3\x81\x8B\xE3\x81\xAA"}, "\xFF"},
      {"gb18030", {"\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x98\x80", "\xC3\xA9"}, "\xFF"},
      {"windows-1252", {"\xE2\x82\xAC", "caf\xC3\xA9", "\xE2\x80\x9C"}, "\x81"},
  };
  std::mt19937 rng(20261219);
  for (const Charset& c : charsets) {
    SCOPED_TRACE(c.name);
    std::string utf8;
    // Its UTF-8 takes up to three times the bytes the charset does.
    while (utf8.size() < 3 * store::kInPlaceBytes + 4096 + rng() % 4096) {
      utf8 += c.words[rng() % c.words.size()];
      utf8 += rng() % 9 == 0 ? "\r\n" : " ";
    }
    iconv_t cd = iconv_open(c.name, "UTF-8");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string body(4 * utf8.size(), '\0');
    char* in = utf8.data();
    char* out = body.data();
    std::size_t in_left = utf8.size(), out_left = body.size();
    ASSERT_NE(iconv(cd, &in, &in_left, &out, &out_left), static_cast<std::size_t>(-1));
    iconv_close(cd);
    body.resize(body.size() - out_left);
    ASSERT_GE(body.size(), store::kInPlaceBytes);
    const std::string head = std::string("Content-Type: text/plain; charset=") + c.name +
                             "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    for (bool clean : {true, false}) {
      if (!clean && !*c.stray) continue;
      const std::string m = head + body + (clean ? "" : c.stray);
      RenderedBody whole = render_mime_message(m);
      RenderedBody left = render_mime_message(m, Unencoded::LeftInSource);
      EXPECT_EQ(left.text_converted.has_value(), clean);
      EXPECT_TRUE(text_of(left, m) == whole.text) << whole.text.size();
      if (!clean) continue;
      EXPECT_TRUE(whole.text.starts_with(utf8.substr(0, 100)));
      for (std::size_t limit : {std::size_t{1}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1})
        EXPECT_TRUE(text_of(left, m, limit) == whole.text.substr(0, limit)) << limit;
    }
  }
}

// A large quoted-printable or Base64 text is decoded as it is read, in pieces whose ends fall
// inside escapes, soft line breaks and characters, to the very text the whole decoding gives; one
// that does not decode to UTF-8 is decoded whole.
TEST(MimeRandomInput, LargeEncodedTextsReadAsTheWholeDecoding) {
  // Lines end in LF alone, which the quoted-printable encoder keeps (it makes a CR LF one LF).
  const std::vector<std::string> words = {"Gr\xC3\xBC\xC3\x9F" "e", "\xE6\x97\xA5\xE6\x9C\xAC",
                                          "\xF0\x9F\x98\x80", "a=b", "tab\t", "end ", "\n"};
  std::mt19937 rng(20261220);
  g_mime_init();
  for (GMimeContentEncoding encoding :
       {GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE, GMIME_CONTENT_ENCODING_BASE64}) {
    SCOPED_TRACE(encoding);
    // Texts of several lengths, so that the pieces' ends fall at many places.
    for (int round = 0; round < 8; ++round) {
      const bool valid = round > 0;
      std::string text;
      const std::size_t length = (1 + round % 3) * store::kInPlaceBytes + rng() % 65536;
      while (text.size() < length) text += words[rng() % words.size()];
      // A byte no UTF-8 character starts with, deep in the text.
      if (!valid) text.insert(text.size() / 2, "\xFF");
      GMimeEncoding state;
      g_mime_encoding_init_encode(&state, encoding);
      std::string body(g_mime_encoding_outlen(&state, text.size()), '\0');
      body.resize(g_mime_encoding_flush(&state, text.data(), text.size(), body.data()));
      const std::string m = std::string("Content-Type: text/plain; charset=utf-8\r\n") +
                            "Content-Transfer-Encoding: " +
                            (encoding == GMIME_CONTENT_ENCODING_BASE64 ? "base64" : "quoted-printable") +
                            "\r\n\r\n" + body;
      RenderedBody whole = render_mime_message(m);
      RenderedBody left = render_mime_message(m, Unencoded::LeftInSource);
      EXPECT_EQ(left.text_converted.has_value(), valid);
      EXPECT_TRUE(text_of(left, m) == whole.text) << whole.text.size();
      if (!valid) continue;
      EXPECT_TRUE(whole.text == text) << whole.text.size() << " of " << text.size();
      for (std::size_t limit : {std::size_t{1}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1})
        EXPECT_TRUE(text_of(left, m, limit) == whole.text.substr(0, limit)) << limit;
    }
  }
}

// A large HTML body's text is made from it as it is read, in pieces whose ends fall inside runs
// of white space, tags and characters, to the very text the whole body gives.
TEST(MimeRandomInput, LargeHtmlTextsReadAsTheWholeText) {
  const std::vector<std::string> atoms = {
      "<p>", "</p>", "<b class=\"x\">", " ", "\t", "\r\n", "  ", "\xC2\x85", "\xC2\xA0",
      "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\x85", "\xE3\x80\x80", "\xE2\x80\x8B",
      "\xE2\x81\x9F", "a", "Gr\xC3\xBC\xC3\x9F" "e", "\xF0\x9F\x98\x80", "a > b"};
  std::mt19937 rng(20261221);
  for (int round = 0; round < 4; ++round) {
    std::string html;
    const std::size_t length = (1 + round % 2) * store::kInPlaceBytes + rng() % 65536;
    while (html.size() < length) html += atoms[rng() % atoms.size()];
    const std::string m = "Content-Type: text/html; charset=utf-8\r\n\r\n" + html;
    RenderedBody whole = render_mime_message(m);
    RenderedBody left = render_mime_message(m, Unencoded::LeftInSource);
    ASSERT_TRUE(left.text_converted.has_value());
    EXPECT_TRUE(text_of(left, m) == whole.text) << whole.text.size();
    for (std::size_t limit : {std::size_t{1}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1})
      EXPECT_TRUE(text_of(left, m, limit) == whole.text.substr(0, limit)) << limit;
  }
}

}  // namespace
}  // namespace quillmere::mail::mime
