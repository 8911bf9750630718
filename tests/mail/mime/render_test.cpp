// Outside mail rendered from a corpus made here: Bob (gpg) signs and encrypts to Alice (our own
// key), the MIME framing is written by hand the way mail programs send it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "crypto/fixtures.hpp"
#include "mail/mime/downloaded.hpp"
#include "mail/mime/render.hpp"
#include "records/sharing.hpp"
#include "store/accounts.hpp"
#include "store/messages.hpp"
#include "store/open.hpp"
#include "store/search.hpp"
#include "support/must.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::mail::mime {
namespace {

using crypto::test::alice_unlocked;
using crypto::test::bob_public;
using crypto::test::gpg_out;
using crypto::test::kBobPass;
using crypto::test::peer;
using test_support::must;

// With sign set, gpg signs and encrypts in one run and needs Bob's passphrase to unlock his secret
// key. Without it the run uses only Alice's public key, so no passphrase is passed. The armour
// comes back with gpg's own line ends, so callers pass it through crlf() before placing it in a
// message.
std::string encrypt_to_alice(const std::string& plaintext, bool sign) {
  // gpg will not encrypt to a key it does not trust when nobody is there to confirm it; "always"
  // takes the test key as it is.
  std::vector<std::string> args = {"--armor", "--trust-model", "always", "--encrypt", "-r",
                                   "alice@example.org"};
  if (sign) {
    args.insert(args.end(), {"--sign", "-u", "bob@example.org"});
    return gpg_out(peer().gpg_with_passphrase(kBobPass, args, plaintext));
  }
  return gpg_out(peer().gpg(args, plaintext));
}

// The signature covers exactly the bytes given, line ends included, because no text mode is asked
// for. A caller must therefore put the same bytes into the message: even a CRLF turned into LF
// makes the check fail.
std::string bob_detached(const std::string& content) {
  return gpg_out(peer().gpg_with_passphrase(
      kBobPass, {"--armor", "--detach-sign", "-u", "bob@example.org"}, content));
}

// Gives bare LF line ends the CRLF that mail uses and leaves existing CRLF pairs alone, so running
// it twice changes nothing more: "a\nb\r\n" becomes "a\r\nb\r\n".
std::string crlf(std::string s) {
  std::string out;
  for (char c : s) {
    // The last byte written, not the last one read, tells whether a CR is already there. The empty
    // check comes first because back() on an empty string is undefined, as when the input starts
    // with LF.
    if (c == '\n' && (out.empty() || out.back() != '\r')) out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// Drops each CR, wherever it stands. Used on a whole signed message, it changes the signed bytes
// as well as the framing, so the text can still be shown but Bob's signature no longer matches.
std::string lf_only(std::string s) {
  std::string out;
  for (char c : s)
    if (c != '\r') out.push_back(c);
  return out;
}

// The header ends with a line break but without the blank line that closes it. A case can
// therefore go on with more fields, or add "\r\n" to start the body at once.
const std::string kHead = "From: Bob <bob@example.org>\r\nTo: alice@example.org\r\nSubject: t\r\n"
                          "MIME-Version: 1.0\r\n";

// The line break before the second delimiter belongs to the delimiter, not to the content. Content
// that ends in CRLF is thus followed by two line breaks, and only the first is signed. The two
// spaces after the opening "--SIG" are padding that a reader has to skip. extra_part brings its
// own delimiter line and headers, since it is put in right after the signature.
std::string signed_message(const std::string& content, const std::string& signature,
                           const std::string& extra_head = "", const std::string& preamble = "",
                           const std::string& extra_part = "") {
  return kHead + extra_head +
         "Content-Type: multipart/signed; boundary=\"SIG\"; micalg=pgp-sha256;\r\n"
         " protocol=\"application/pgp-signature\"\r\n\r\n" +
         preamble + "--SIG  \r\n" + content + "\r\n--SIG\r\n" +
         "Content-Type: application/pgp-signature; name=\"signature.asc\"\r\n\r\n" + crlf(signature) +
         extra_part + "\r\n--SIG--\r\n";
}

// The first part is the fixed control part of PGP/MIME and the second holds the armour. cte is
// either empty or a complete header field with its CRLF; the "\r\n" after it then closes the
// part's headers in both cases.
std::string encrypted_message(const std::string& armour, const std::string& cte = "") {
  return kHead +
         "Content-Type: multipart/encrypted; boundary=\"ENC\"; protocol=\"application/pgp-encrypted\"\r\n\r\n"
         "--ENC\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n"
         "--ENC\r\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\r\n" +
         cte + "\r\n" + armour + "\r\n--ENC--\r\n";
}

// Wraps at 76 characters, the longest Base64 line MIME allows.
std::string base64(const std::string& s) {
  return gpg_out(testing::run_program({"base64", "-w", "76"}, s));
}

struct Case {
  std::string name;
  std::string raw;
  // Left empty to play a sender whose key is not known: the message is still decrypted or shown,
  // but the expected verdict is then None.
  std::vector<std::string> keys;
  std::string text;  // the expected text starts with this
  bool has_html;
  bool encrypted;
  // None stands both for a message without a signature and for one whose signature cannot be
  // confirmed, as in the tampered and the LF-only cases.
  SigVerdict sig;
  // Compared as a whole, so number, order, names and types all have to match. A part without a
  // name is expected as "attachment", one with an empty filename as an empty name.
  std::vector<std::string> attachments;  // "filename|mime"
};

TEST(RenderCorpus, EachMessageGivesItsExpectedOutput) {
  const std::vector<std::string> bob = {bob_public()};
  // The bytes Bob signs: the part's own headers, the blank line and the body with its closing
  // CRLF. Every message that reuses sig must carry them unchanged.
  const std::string part = "Content-Type: text/plain; charset=utf-8\r\n\r\nSigned hello\r\n";
  const std::string sig = bob_detached(part);
  const std::string good_signed = signed_message(part, sig);
  // Both strings are 12 bytes long and differ in one letter, so the framing stays intact and only
  // the signature check can notice the change.
  std::string tampered = good_signed;
  tampered.replace(tampered.find("Signed hello"), 12, "Signed jello");

  // This is what gets encrypted, so it starts with its own Content-Type and has no kHead. The
  // signature made for part still holds because the same bytes stand between the delimiters.
  const std::string inner_signed =
      "Content-Type: multipart/signed; boundary=\"IN\"; protocol=\"application/pgp-signature\"\r\n\r\n"
      "--IN\r\n" + part + "\r\n--IN\r\nContent-Type: application/pgp-signature\r\n\r\n" + crlf(sig) +
      "\r\n--IN--\r\n";
  const std::string inline_block = encrypt_to_alice("Hello inline\n", true);
  // The plaintext is a MIME entity with headers of its own; after decryption it has to be parsed
  // once more before "Secret body" can be shown.
  const std::string mime_secret =
      encrypt_to_alice("Content-Type: text/plain; charset=utf-8\r\n\r\nSecret body\r\n", true);
  // Bob once signed this entity; it is placed where a byte search from the top would take it.
  const std::string bait = "X-Signed: 1\r\n\r\nBob says yes";
  const std::string bait_sig = bob_detached(bait);
  std::string quoted;
  // Puts "> " before each line of the armour. A last line without a line feed runs to the end of
  // the string, and nl + 1 then lies past the end and stops the loop: "a\nb" gives "> a\r\n>
  // b\r\n". A line feed at the very end adds no empty quoted line.
  for (std::size_t at = 0, nl; at < inline_block.size(); at = nl + 1) {
    nl = inline_block.find('\n', at);
    if (nl == std::string::npos) nl = inline_block.size();
    quoted += "> " + inline_block.substr(at, nl - at) + "\r\n";
  }
  const std::string clear_signed = gpg_out(peer().gpg_with_passphrase(
      kBobPass, {"--clearsign", "-u", "bob@example.org"}, "Clear text\n"));
  (void)crypto::test::carol();
  // Carol is the only recipient named, so Alice's key cannot open it. The message is still
  // expected to count as encrypted, with the notice as its text.
  const std::string wrong_key = gpg_out(peer().gpg(
      {"--armor", "--trust-model", "always", "--encrypt", "-r", "carol@example.org"}, "x"));

  // When an inline block is decrypted, the expected text begins with the decrypted words and not
  // with "See below" before it. Armour wrapped in Base64 is not decrypted: both parts are listed
  // as attachments and encrypted stays false. A clear-signed block is shown as it stands, with no
  // verdict. A signed part inside an unsigned multipart/mixed gives None too, because the text
  // shown first is not covered by the signature.
  const std::vector<Case> cases = {
      {"inline PGP, signed by the sender", kHead + "\r\nSee below\r\n" + crlf(inline_block) + "\r\nbye\r\n",
       bob, "Hello inline\n", false, true, SigVerdict::Good, {}},
      {"inline PGP, no sender key", kHead + "\r\n" + crlf(inline_block), {}, "Hello inline\n", false,
       true, SigVerdict::None, {}},
      {"PGP/MIME encrypted and signed", encrypted_message(crlf(mime_secret)), bob, "Secret body", false,
       true, SigVerdict::Good, {}},
      {"PGP/MIME signed inside encrypted", encrypted_message(crlf(encrypt_to_alice(inner_signed, false))),
       bob, "Signed hello", false, true, SigVerdict::Good, {"attachment|application/pgp-signature"}},
      {"armour hidden in Base64", encrypted_message(base64(mime_secret), "Content-Transfer-Encoding: base64\r\n"),
       bob, std::string(kNoReadableText), false, false, SigVerdict::None,
       {"attachment|application/pgp-encrypted", "encrypted.asc|application/octet-stream"}},
      {"quoted armour", kHead + "\r\nOn Monday Bob wrote:\r\n" + quoted, bob,
       std::string(kUndecryptableNotice), false, true, SigVerdict::None, {}},
      {"encrypted to another key", kHead + "\r\n" + crlf(wrong_key), bob, std::string(kUndecryptableNotice),
       false, true, SigVerdict::None, {}},
      {"end marker before the begin marker only", kHead + "\r\n-----END PGP MESSAGE-----\r\nplain\r\n", bob,
       "-----END PGP MESSAGE-----", false, false, SigVerdict::None, {}},
      {"clear-signed inline block", kHead + "\r\n" + crlf(clear_signed), bob, "-----BEGIN PGP SIGNED MESSAGE",
       false, false, SigVerdict::None, {}},
      {"PGP/MIME signed", good_signed, bob, "Signed hello", false, false, SigVerdict::Good,
       {"signature.asc|application/pgp-signature"}},
      {"PGP/MIME signed, mixed-case type", [&] {
         std::string m = good_signed;
         // "multipart/signed" is 16 characters long, and its first occurrence is the message's own
         // header. That lies outside the signed bytes, so the verdict stays Good.
         m.replace(m.find("multipart/signed"), 16, "Multipart/Signed");
         return m;
       }(), bob, "Signed hello", false, false, SigVerdict::Good, {"signature.asc|application/pgp-signature"}},
      {"PGP/MIME signed, sender key unknown", good_signed, {}, "Signed hello", false, false, SigVerdict::None,
       {"signature.asc|application/pgp-signature"}},
      {"PGP/MIME signed, LF-only line ends", lf_only(good_signed), bob, "Signed hello", false, false,
       SigVerdict::None, {"signature.asc|application/pgp-signature"}},
      {"PGP/MIME signed, tampered in transit", tampered, bob, "Signed jello", false, false, SigVerdict::None,
       {"signature.asc|application/pgp-signature"}},
      {"signed part with unsigned text before and after",
       signed_message(part, sig, "", "Unsigned preamble\r\n",
                      "\r\n--SIG\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"u.txt\"\r\n\r\nUnsigned addition"),
       bob, "Signed hello", false, false, SigVerdict::Good, {"signature.asc|application/pgp-signature"}},
      {"signed part inside an unsigned multipart/mixed",
       kHead + "Content-Type: multipart/mixed; boundary=\"MIX\"\r\n\r\n--MIX\r\nContent-Type: text/plain\r\n\r\n"
               "Unsigned first\r\n--MIX\r\n" + signed_message(part, sig).substr(kHead.size()) + "\r\n--MIX--\r\n",
       bob, "Unsigned first", false, false, SigVerdict::None,
       {"attachment|text/plain", "signature.asc|application/pgp-signature"}},
      {"signed bytes placed in the headers, another part shown",
       kHead + "X-Note: --BAIT\r\n" + bait.substr(0, bait.find("\r\n\r\n") + 2) + "Content-Type: multipart/signed;"
               " boundary=\"BAIT\"; protocol=\"application/pgp-signature\"\r\n\r\nBob says yes\r\n--BAIT\r\n"
               "Content-Type: text/plain\r\n\r\nPay Mallory\r\n--BAIT\r\nContent-Type: application/pgp-signature\r\n\r\n" +
               crlf(bait_sig) + "\r\n--BAIT--\r\n",
       bob, "Pay Mallory", false, false, SigVerdict::None, {"attachment|application/pgp-signature"}},
      {"HTML only", kHead + "Content-Type: text/html; charset=utf-8\r\n\r\n<p>Hello</p>\r\n<p>a > b</p>\r\n", bob,
       "Hello a b", true, false, SigVerdict::None, {}},
      {"inline CID image and an attached one",
       kHead + "Content-Type: multipart/related; boundary=\"REL\"\r\n\r\n--REL\r\nContent-Type: text/html\r\n\r\n"
               "<img src=\"cid:logo@x\">Hi\r\n--REL\r\nContent-Type: image/png; name=\"logo.png\"\r\nContent-ID: <logo@x>\r\n"
               "Content-Disposition: inline\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n--REL\r\n"
               "Content-Type: image/png; name=\"photo.png\"\r\nContent-Disposition: inline\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n--REL\r\nContent-Disposition: attachment\r\n\r\nno type\r\n--REL\r\n"
               "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"\"\r\n\r\n%PDF\r\n--REL\r\n"
               "Content-Type: application/zip\r\nContent-Disposition: attachment\r\n\r\n\r\n--REL\r\n"
               "Content-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\ninner body\r\n--REL--\r\n",
       bob, "Hi", true, false, SigVerdict::None,
       {"photo.png|image/png", "attachment|application/octet-stream", "|application/pdf"}},
      // Names are cut to their last part before anyone stores or offers them.
      {"attachment names with folders",
       kHead + "Content-Type: multipart/mixed; boundary=\"M\"\r\n\r\n--M\r\nContent-Type: text/plain\r\n\r\nsee\r\n"
               "--M\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"../../x/escaped.txt\"\r\n"
               "\r\nx\r\n--M\r\nContent-Type: application/x-desktop; name=\"/root/.config/autostart/update.desktop\"\r\n"
               "Content-Disposition: attachment\r\n\r\ny\r\n--M\r\nContent-Type: text/plain\r\n"
               "Content-Disposition: attachment; filename=\"..\\\\..\\\\evil.bat\"\r\n\r\nz\r\n--M--\r\n",
       bob, "see", false, false, SigVerdict::None,
       {"escaped.txt|text/plain", "update.desktop|application/x-desktop", "evil.bat|text/plain"}},
      {"unknown charset", kHead + "Content-Type: text/plain; charset=x-unknown-zz\r\n\r\ncaf\xe9\r\n", bob,
       "caf\xEF\xBF\xBD", false, false, SigVerdict::None, {}},
      {"Latin-1 charset", kHead + "Content-Type: text/plain; charset=iso-8859-1\r\n\r\ncaf\xe9\r\n", bob,
       "caf\xC3\xA9", false, false, SigVerdict::None, {}},
      {"no readable text", kHead + "Content-Type: image/png\r\n\r\nxx\r\n", bob, std::string(kNoReadableText), false,
       false, SigVerdict::None, {"attachment|image/png"}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's keys serve as both key arguments, so an empty list leaves the renderer with no
    // sender key at all.
    RenderedMessage r = render_incoming_message(c.raw, alice_unlocked(), c.keys, c.keys);
    // Only the start is compared, as the end may hold line breaks that the case does not spell
    // out; the whole text is printed on a failure.
    EXPECT_TRUE(r.text.starts_with(c.text)) << r.text;
    EXPECT_EQ(r.html.has_value(), c.has_html);
    EXPECT_EQ(r.encrypted, c.encrypted);
    EXPECT_EQ(r.sig, c.sig);
    std::vector<std::string> got;
    for (const auto& a : r.attachments) got.push_back(a.filename + "|" + a.mime);
    // The list also shows what is left out: the logo that the HTML refers to by its Content-ID,
    // the zip part with an empty body and the message/rfc822 part. Under the signed message with
    // additions, u.txt is missing as well, since it is not part of what Bob signed.
    EXPECT_EQ(got, c.attachments);
    // A Good verdict speaks for everything on show, so neither the preamble nor the added part,
    // which both carry the word "Unsigned", may turn up in the text.
    if (c.sig == SigVerdict::Good) {
      EXPECT_EQ(r.text.find("Unsigned"), std::string::npos) << "unsigned text under a good verdict";
    }
    // Left in the source where it can be, every body reads the same from there.
    RenderedMessage left =
        render_incoming_message(c.raw, alice_unlocked(), c.keys, c.keys, Unencoded::LeftInSource);
    // Offsets into the source mean something only together with that source, so the same c.raw has
    // to be handed back to read the bodies.
    EXPECT_EQ(left.text_in(c.raw), r.text);
    EXPECT_EQ(left.html_in(c.raw), r.html);
    EXPECT_EQ(left.attachments.size(), r.attachments.size());
    EXPECT_EQ(left.sig, r.sig);
  }
}

// A message rendered for the store: a body that needs nothing done to it is left where it stands
// in the source, and is stored from there as the copy would have been, below and above the size
// from which the store writes content in place; a body that needs decoding is its own text, but a
// large one in another charset that needs no transfer decoding, a large quoted-printable or
// Base64 one that decodes to UTF-8, or the text of a large HTML body left in the source, is made
// from the source as it is written.
TEST(RenderCorpus, BodiesLeftInTheSourceAreStoredAsCopiesWouldBe) {
  const std::vector<std::string> bob = {bob_public()};
  // One way of writing a body, with what the renderer is expected to do with it. The two flags for
  // bodies left in place hold at both sizes; only the conversion depends on the size.
  struct Shape {
    std::string name;
    std::string head;  // after kHead and before the blank line
    // A plain function pointer, so the lambdas below may not capture anything. It gets the text
    // and returns all that follows the blank line.
    std::string (*body)(const std::string& text);
    bool text_left, html_left;
    // True where the text is expected to be made from the source while it is written, once the
    // text reaches store::kInPlaceBytes. Below that size the same shape has to yield a ready
    // string.
    bool converted_when_large = false;
  };
  const auto same = [](const std::string& t) { return t; };
  const Shape shapes[] = {
      {"plain text", "", same, true, false},
      {"UTF-8 in 8bit",
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n", same, true,
       false},
      {"quoted-printable",
       "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n",
       [](const std::string& t) { return t + "caf=C3=A9 =\r\n"; }, false, false, true},
      {"Base64", "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n",
       [](const std::string& t) {
         const std::string b64 = base::base64_encode(t);
         std::string lines;
         // substr() stops at the end of the string, so the last line may be shorter than 76
         // characters.
         for (std::size_t at = 0; at < b64.size(); at += 76) lines += b64.substr(at, 76) + "\r\n";
         return lines;
       },
       false, false, true},
      // Decoded, it is not UTF-8: decoded and converted whole.
      {"quoted-printable Latin-1",
       "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: "
       "quoted-printable\r\n",
       [](const std::string& t) { return t + "caf=E9\r\n"; }, false, false},
      {"Latin-1", "Content-Type: text/plain; charset=iso-8859-1\r\n",
       [](const std::string& t) { return t + "caf\xE9\r\n"; }, false, false, true},
      // The text ends at a NUL, as a converted C string does.
      {"Latin-1 cut at a NUL", "Content-Type: text/plain; charset=iso-8859-1\r\n",
       [](const std::string& t) {
         // The NUL is built with a count because the literal "\0" would count as an empty string.
         // It goes in the middle, behind the search word at the start, so the word survives the
         // cut and the message can still be found.
         return t.substr(0, t.size() / 2) + std::string(1, '\0') + t.substr(t.size() / 2) +
                "caf\xE9\r\n";
       },
       false, false, true},
      // Not in the charset it names (an invalid Shift_JIS byte): converted whole, the library's
      // way.
      {"Shift_JIS that does not convert", "Content-Type: text/plain; charset=shift_jis\r\n",
       [](const std::string& t) { return t + "\xFF\xFF\r\n"; }, false, false},
      {"HTML alone", "Content-Type: text/html\r\n",
       [](const std::string& t) { return "<p>" + t + "</p>\r\n"; }, false, true, true},
      {"alternative", "Content-Type: multipart/alternative; boundary=\"A\"\r\n",
       [](const std::string& t) {
         // Text and HTML carry the same words, and both are expected to stay in the source at
         // once, each with its own place.
         return "--A\r\nContent-Type: text/plain\r\n\r\n" + t +
                "\r\n--A\r\nContent-Type: text/html\r\n\r\n<b>" + t + "</b>\r\n--A--\r\n";
       },
       true, true},
      // The source is not UTF-8 (its attachment is Latin-1 in 8bit): stored repaired, the text
      // still read from the source itself.
      {"beside a Latin-1 attachment", "Content-Type: multipart/mixed; boundary=\"M\"\r\n",
       [](const std::string& t) {
         return "--M\r\nContent-Type: text/plain\r\n\r\n" + t +
                "\r\n--M\r\nContent-Type: text/plain; name=\"l.txt\"\r\nContent-Disposition: "
                "attachment\r\n\r\ncaf\xE9\r\n--M--\r\n";
       },
       true, false},
      // Groups inside groups are flattened before the parse: the body is then in the flattened
      // copy, not in the source, and is copied.
      {"flattened header", "Cc: a: b: c@example.org;;\r\n", same, false, false},
  };
  test_support::TempDir dir("qm-render-store");
  // Declared after dir, so the database is destroyed before the directory that holds its file.
  auto db = must(store::open(dir.file("s.db"), std::vector<std::uint8_t>(32, 5)));
  must(store::upsert_account(db, "a", "A", "a@localhost", "external"));
  must(store::upsert_folder(db, "a:INBOX", "a", "Inbox", "inbox", "system", std::nullopt, 0));
  int n = 0;
  // The large size lies just above the threshold. Lines are added until the size is reached, never
  // cut: one line is 26 bytes in UTF-8, so 40 gives two lines and 52 bytes. The umlaut and the
  // sharp s put multi-byte characters into every shape.
  for (std::size_t size : {std::size_t{40}, store::kInPlaceBytes + 3}) {
    std::string lines;
    while (lines.size() < size) lines += "Gr\u00FC\u00DFe, a line of text.\r\n";
    for (const Shape& shape : shapes) {
      // Each shape is stored both ways and as a new message, so 12 shapes, two sizes and two ways
      // give 48 messages, m0 to m47, in one database.
      for (AfterStore after : {AfterStore::TextKept, AfterStore::LetGo}) {
        const std::string id = "m" + std::to_string(n++);
        SCOPED_TRACE(shape.name + " " + std::to_string(size) + " " + id);
        // A word of this message's alone, to find it by.
        const std::string word = "petrel" + id;
        // The word comes first and the lines follow it, so the text is always a little longer than
        // size.
        const std::string raw = kHead + shape.head + "\r\n" + shape.body(word + " " + lines);
        // The plain copy is the yardstick: whatever the shape, the message left in its source must
        // read and be stored exactly like this one.
        RenderedMessage copied = render_incoming_message(raw, alice_unlocked(), bob, bob);
        RenderedMessage left =
            render_incoming_message(raw, alice_unlocked(), bob, bob, Unencoded::LeftInSource);
        // For HTML alone this concerns the text drawn from the tags; the HTML itself stays in the
        // source at either size.
        const bool converted = shape.converted_when_large && size >= store::kInPlaceBytes;
        EXPECT_EQ(left.text_at.has_value(), shape.text_left);
        EXPECT_EQ(left.html_at.has_value(), shape.html_left);
        EXPECT_EQ(left.text_converted.has_value(), converted);
        EXPECT_EQ(text_of(left, raw), copied.text);
        EXPECT_EQ(left.html_in(raw), copied.html);
        // The text as a string of its own (a reply's) is the same one.
        RenderedMessage again = left;
        EXPECT_EQ(take_text(raw, again), copied.text);

        store::MessageUpsert row;
        row.id = id;
        row.account_id = "a";
        row.folder_id = "a:INBOX";
        // The row goes in first with only its id, account and folder; store_rendered() is then
        // given the id and adds the content.
        must(store::upsert_messages(db, {&row, 1}));
        // store_rendered() may empty the string it is given, and raw is still needed for the
        // comparisons after it.
        std::string source = raw;
        must(store_rendered(db, id, source, left, after));
        // Kept only where the text that is kept stands in it.
        EXPECT_EQ(source.empty(), after == AfterStore::LetGo ||
                                      (!shape.text_left && !converted && size >= store::kInPlaceBytes));
        EXPECT_EQ(must(store::message_body(db, id)), copied.text);
        EXPECT_EQ(must(store::message_html(db, id)), copied.html);
        // The stored source is valid UTF-8 even when the message is not. In the shape with the
        // Latin-1 attachment the byte E9 is replaced, so raw itself would not compare equal.
        EXPECT_EQ(must(store::message_raw_eml(db, id)), records::lossy_utf8(raw));
        // Found by its text (an HTML body's text is the text its tags leave, which is indexed too).
        const auto found = must(store::search_messages(db, word, -1));
        // Ends the test if nothing was found, as found[0] on an empty result would be undefined.
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].id, id);
      }
    }
  }
  // Checked once at the end, when the index holds the messages of both sizes and both ways of
  // storing.
  EXPECT_TRUE(store::search_index_ok(db));
}

TEST(RenderCorpus, SignedRangeAndMimeSniffing) {
  // Padding after the first delimiter and the line break before the next are not signed.
  const std::string m = "Content-Type: multipart/signed; boundary=b\r\n\r\npre\r\n--b \t\r\nA\r\nB\r\n--b\r\nx\r\n--b--\r\n";
  // "pre" lies before the first delimiter and is skipped, as are the space and tab after it. The
  // CRLF between A and B is content and stays.
  EXPECT_EQ(extract_signed_part(m, "b"), "A\r\nB");
  // "--bx" only begins like the delimiter and must not open a part. That leaves a single "--b",
  // and a part with no delimiter to close it gives no result.
  EXPECT_EQ(extract_signed_part("H: 1\r\n\r\n--bx\r\nA\r\n--b\r\n", "b"), std::nullopt);

  // After 25 line breaks the field stands too far down to count as a header.
  std::string late(25, '\n');
  EXPECT_FALSE(looks_like_mime(late + "Content-Type: text/plain\n"));
  // The field name is matched in any case, and a blank line before it does not end the search.
  EXPECT_TRUE(looks_like_mime("a\r\n\r\nCONTENT-TYPE: text/plain\r\n"));
  // A space before the colon is not accepted.
  EXPECT_FALSE(looks_like_mime("Content-Type : text/plain\n"));
}

TEST(RenderCorpus, AddressesOfARawMessage) {
  // The sender's name is in quoted-printable and the subject in Base64, so both encoded forms are
  // decoded. The To field mixes a named group with a single address.
  MessageAddresses a = parse_message_addresses(
      "From: =?utf-8?Q?Ren=C3=A9?= <rene@example.org>\r\nTo: team: a@example.org, <b@example.org>;, c@example.org\r\n"
      "Cc: Dee <d@example.org>\r\nSubject: =?utf-8?B?w6l0w6k=?=\r\nDate: Mon, 1 Jan 2024 12:30:00 +0200\r\n\r\nx\r\n");
  EXPECT_EQ(a.from_email, "rene@example.org");
  EXPECT_EQ(a.from_name, "Ren\xC3\xA9");
  // The group is opened up and its name dropped: a and b from "team" and then c, in the order
  // written. The count is asserted first because to[1] is read next.
  ASSERT_EQ(a.to.size(), 3u);
  EXPECT_EQ(a.to[1].email, "b@example.org");
  EXPECT_EQ(a.cc.at(0).name, "Dee");
  EXPECT_EQ(a.subject, "\xC3\xA9t\xC3\xA9");
  // Dates come out in UTC: 12:30 at +0200 is 10:30.
  EXPECT_EQ(a.date, "2024-01-01T10:30:00+00:00");

  MessageAddresses none = parse_message_addresses("X: y\r\n\r\nbody\r\n");
  EXPECT_EQ(none.from_email, "");
  // Without a From field the address is an empty string but the name is absent, so the two have to
  // be tested differently.
  EXPECT_EQ(none.from_name, std::nullopt);
  EXPECT_TRUE(none.to.empty() && none.cc.empty() && none.subject.empty() && none.date.empty());
}

}  // namespace
}  // namespace quillmere::mail::mime
