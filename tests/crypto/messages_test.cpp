// Encryption and signing: every form we write, read back by GnuPG.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "crypto/fixtures.hpp"
#include "support/must.hpp"

namespace quillmere::crypto::test {
namespace {

// Counts overlapping matches too, since each search resumes one character past the last hit: "aa"
// is found twice in "aaa".
std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

std::string without_cr_lf(std::string s) {
  // Erasing the CR leaves pos on the LF, so the search goes on from there and takes one CR per
  // line ending: "a\r\r\n" becomes "a\r\n". A CR with no LF after it stays.
  for (auto pos = s.find("\r\n"); pos != std::string::npos; pos = s.find("\r\n", pos))
    s.erase(pos, 1);
  return s;
}

// The line after the armour's first line is empty: no header lines.
bool armour_without_headers(const std::string& armored, const std::string& type) {
  std::string first = "-----BEGIN PGP " + type + "-----";
  if (armored.rfind(first, 0) != 0) return false;
  auto rest = armored.substr(first.size());
  // The first newline ends the BEGIN line and the second must follow at once; an armour header
  // such as "Comment:" would stand between them. Both line-ending styles pass, but not a mixture.
  return rest.rfind("\n\n", 0) == 0 || rest.rfind("\r\n\r\n", 0) == 0;
}

// Each case goes to Bob and Alice in one message, so gpg can open it with Bob's key and our own
// reader with Alice's. The packet dump then pins the format, which a successful decryption alone
// would not show.
TEST(Encrypt, EveryFormDecryptsAndVerifiesInGnupg) {
  // CRLF, a bare LF and non-ASCII letters in one body make a line-ending or character-set
  // conversion visible.
  const std::string body = "Grüße\r\nline two\n";
  const std::string bytes_b64 = "AAEC/w==";
  struct Case {
    std::string name;
    bool binary, sign, wildcard;
  } cases[] = {
      {"text", false, false, false},
      {"text signed", false, true, false},
      {"binary", true, false, false},
      {"binary signed", true, true, false},
      {"hidden recipients signed", false, true, true},
      {"hidden recipients", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto armored =
        encrypt_for_recipients(&alice_unlocked(), bytes_of(body), c.binary,
                               {bob_public(), alice().publicKeyArmored}, c.sign, c.wildcard);
    ASSERT_TRUE(armored) << armored.error().chain();
    EXPECT_TRUE(armour_without_headers(*armored, "MESSAGE")) << *armored;

    // Status lines go to descriptor 2, so GOODSIG arrives in dec.err among the diagnostics, and
    // dec.out holds nothing but the plaintext.
    auto dec = peer().gpg_with_passphrase(kBobPass, {"--status-fd", "2", "--decrypt"}, *armored);
    ASSERT_EQ(dec.status, 0) << dec.err;
    // gpg turns text-mode line endings into local ones on output; our reader shows the bytes
    // were written unchanged.
    EXPECT_EQ(dec.out, c.binary ? body : without_cr_lf(body));
    auto ours = decrypt_bytes(alice_unlocked(), bytes_of(*armored));
    ASSERT_TRUE(ours) << ours.error().chain();
    EXPECT_EQ(text_of(*ours), body);
    // Compared with c.sign rather than just expected, so an unsigned form that reports a signature
    // fails as well.
    EXPECT_EQ(dec.err.find("GOODSIG") != std::string::npos, c.sign) << dec.err;

    auto dump = peer().gpg_with_passphrase(kBobPass, {"--list-packets"}, *armored).out;
    EXPECT_EQ(count(dump, ":pubkey enc packet: version 3"), 2u) << dump;
    // An all-zero key ID is OpenPGP's mark for a hidden recipient. With wildcard set both
    // session-key packets must carry it; one real ID left in would reveal that recipient.
    EXPECT_EQ(count(dump, "keyid 0000000000000000"), c.wildcard ? 2u : 0u);
    // Method 2 shows that the encrypted data carries integrity protection.
    EXPECT_NE(dump.find("mdc_method: 2"), std::string::npos);
    EXPECT_EQ(dump.find(":compressed packet:"), std::string::npos);
    // gpg prints the literal format as a letter and its hex code: 0x62 is "b" for binary, 0x75 is
    // "u" for UTF-8 text. The zero date and empty name keep file details out of the message.
    EXPECT_NE(dump.find(std::string(":literal data packet:\n\tmode ") + (c.binary ? "b" : "u") +
                        " (" + (c.binary ? "62" : "75") + "), created 0, name=\"\""),
              std::string::npos)
        << dump;
    if (c.sign) {
      EXPECT_NE(dump.find(":onepass_sig packet:"), std::string::npos);
      // Class 0x00 is a signature over the bytes as they stand, expected for the text form too,
      // and digest 10 is SHA-512. This line matches the one-pass packet ahead of the data, the
      // next one the signature packet behind it.
      EXPECT_NE(dump.find("sigclass 0x00, digest 10"), std::string::npos) << dump;
      EXPECT_NE(dump.find("digest algo 10"), std::string::npos);
      // The second implementation verifies the signature too.
      auto to_share = must(encrypt_for_recipients(&alice_unlocked(), bytes_of(body), c.binary,
                                                  {share_peer_key().pub}, true, c.wildcard));
      auto by_sq = sqop_decrypt_verified(share_peer_key().sec, alice().publicKeyArmored, to_share);
      EXPECT_EQ(by_sq.status, 0) << by_sq.err;
      // Unlike gpg's output above, this is compared with the unconverted body in text mode as
      // well.
      EXPECT_EQ(by_sq.out, body);
      std::string primary = alice_unlocked().cert.fingerprint();
      // The report is searched for the fingerprint in capitals. The cast to unsigned char is
      // needed because toupper is undefined for negative char values.
      for (char& ch : primary) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_NE(by_sq.err.find(" " + primary), std::string::npos) << by_sq.err;
    }
  }
  // gpg's session-key report tells AES-256 for the data.
  auto armored =
      encrypt_for_recipients(nullptr, bytes_of("x"), false, {bob_public()}, false, false);
  ASSERT_TRUE(armored);
  auto dec = peer().gpg_with_passphrase(kBobPass, {"--show-session-key", "--decrypt"}, *armored);
  // The number before the colon is the OpenPGP cipher number, and 9 stands for AES-256.
  EXPECT_NE(dec.err.find("session key: '9:"), std::string::npos) << dec.err;

  // An empty text (a chat message that is only an attachment) is a message too, signed.
  auto empty = encrypt_for_recipients(&alice_unlocked(), bytes_of(""), false, {bob_public()}, true, false);
  ASSERT_TRUE(empty) << empty.error().chain();
  auto opened = peer().gpg_with_passphrase(kBobPass, {"--status-fd", "2", "--decrypt"}, *empty);
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out, "");
  // Empty output alone would prove little; the zero status and the good signature show that a real
  // message was opened.
  EXPECT_NE(opened.err.find("GOODSIG"), std::string::npos) << opened.err;
}

TEST(Encrypt, ChoosesRecipientKeysAndChecksInOrder) {
  // Two transport subkeys: two session keys, and gpg opens the message.
  auto two = encrypt_for_recipients(nullptr, bytes_of("x"), false, {carol().pub}, false, false);
  ASSERT_TRUE(two);
  EXPECT_EQ(count(peer().gpg({"--list-packets"}, *two).out, ":pubkey enc packet:"), 2u);
  EXPECT_EQ(peer().gpg({"--decrypt"}, *two).out, "x");
  EXPECT_EQ(recipient_keys(must(Cert::parse(carol().pub))).size(), 2u);

  struct Case {
    std::string name;
    std::vector<std::string> recipients;
    // Null stands for a locked key. It matters when sign is set; unsigned encryption accepts it,
    // as the end of this test shows.
    const UnlockedKey* held;
    bool sign;
    // The rows fix the order of the checks: recipients are parsed first, then searched for usable
    // keys, and the signing key is looked at last. A locked caller with a "junk" recipient
    // therefore gets the parse error, not "locked".
    std::string error;
  } cases[] = {
      {"one bad entry", {bob_public(), "junk"}, &alice_unlocked(), false, "parse recipient key"},
      {"empty list", {}, &alice_unlocked(), false, "no usable recipient encryption keys"},
      {"expired subkey only",
       {dave().pub},
       &alice_unlocked(),
       false,
       "no usable recipient encryption keys"},
      {"locked, bad entry first", {"junk"}, nullptr, true, "parse recipient key"},
      {"locked, no keys first", {dave().pub}, nullptr, true, "no usable recipient encryption keys"},
      {"locked and signing", {bob_public()}, nullptr, true, "locked"},
  };
  for (const auto& c : cases) {
    auto r = encrypt_for_recipients(c.held, bytes_of("x"), false, c.recipients, c.sign, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(error_text(r.error()), c.error) << c.name;
    auto b = encrypt_bytes(bytes_of("x"), c.recipients);
    // encrypt_bytes takes no signing key, so the "locked" row cannot fail that way and its result
    // is left unchecked. The other rows must give the same errors through both functions.
    if (c.error != "locked") {
      ASSERT_FALSE(b) << c.name;
      EXPECT_EQ(error_text(b.error()), c.error) << c.name;
    }
  }
  // Unsigned encryption needs no key.
  EXPECT_TRUE(encrypt_for_recipients(nullptr, bytes_of("x"), true, {bob_public()}, false, false));
}

TEST(Encrypt, BinaryVariantsStreamAndReportWriteFailures) {
  std::string big(300000, '\0');
  // The cast keeps the low eight bits, so i = 37 gives 259, stored as 3. As 7 is odd, each run of
  // 256 bytes holds every byte value once, CR, LF and zero included, and any text conversion would
  // alter the data.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);

  auto mem = encrypt_bytes(bytes_of(big), {bob_public()});
  ASSERT_TRUE(mem);
  std::string as_text(mem->begin(), mem->end());
  EXPECT_EQ(peer().gpg_with_passphrase(kBobPass, {"--decrypt"}, as_text).out, big);
  auto dump = peer().gpg_with_passphrase(kBobPass, {"--list-packets"}, as_text).out;
  EXPECT_NE(dump.find("mode b (62), created 0, name=\"\""), std::string::npos)
      << dump.substr(0, 2000);
  EXPECT_EQ(dump.find(":compressed packet:"), std::string::npos);

  std::istringstream src(big);
  std::ostringstream dst;
  ASSERT_TRUE(encrypt_file(src, {alice().publicKeyArmored}, dst));
  std::istringstream back(dst.str());
  auto plain = decrypt_reader(alice_unlocked(), back);
  ASSERT_TRUE(plain) << plain.error().chain();
  EXPECT_EQ(text_of(*plain), big);

  std::ostringstream dst2;
  ASSERT_TRUE(encrypt_stream(bytes_of("small"), {alice().publicKeyArmored}, dst2));
  EXPECT_EQ(text_of(must(decrypt_bytes(alice_unlocked(), bytes_of(dst2.str())))), "small");

  // A source that fails part-way (in the first piece read, and later, when the source is read
  // ahead on a thread of its own), and a destination that cannot be written.
  struct FailingBuf : std::streambuf {
    explicit FailingBuf(int blocks) : left(blocks) {}
    int left;
    char block[4096] = {};
    int_type underflow() override {
      // left counts the blocks still to be served: with 3, three calls deliver 12288 bytes and the
      // fourth throws. It throws just once, as left is then -1 and a further call would serve data
      // again, so a reader has to stop at the first failure.
      if (left-- == 0) throw std::runtime_error("disk gone");
      setg(block, block, block + sizeof block);
      // underflow must return the first character of the new get area, here the zero byte at
      // block[0]. Zero is a character, not end of file.
      return 0;
    }
  };
  // 3 blocks are 12288 bytes and 600 are 2457600, which puts the failure on either side of the
  // switch to reading ahead. istream's read functions turn the exception into badbit, so a failed
  // source must be told apart from one that has simply ended; otherwise a cut-off message would
  // pass as complete.
  for (int blocks : {3, 600}) {
    FailingBuf failing(blocks);
    std::istream broken(&failing);
    std::ostringstream sink;
    auto rf = encrypt_file(broken, {alice().publicKeyArmored}, sink);
    ASSERT_FALSE(rf) << blocks;
    EXPECT_EQ(error_text(rf.error()), "encrypt body");
  }

  // On Linux this device opens normally and refuses writes with "no space left", so the error
  // comes from writing the output, not from opening it.
  std::ofstream full("/dev/full", std::ios::binary);
  std::istringstream src2(big);
  auto r = encrypt_file(src2, {alice().publicKeyArmored}, full);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "encrypt body");
}

TEST(Sign, DetachedTextSignatureOverCanonicalLineEndings) {
  const auto& held = alice_unlocked();
  auto lf = sign_detached(held, "one\ntwo\n");
  auto crlf = sign_detached(held, "one\r\ntwo\r\n");
  auto lone_cr = sign_detached(held, "one\rtwo");
  ASSERT_TRUE(lf && crlf && lone_cr) << lf.error().chain();
  EXPECT_TRUE(armour_without_headers(*lf, "SIGNATURE")) << *lf;

  auto dump = peer().gpg({"--list-packets"}, *lf).out;
  EXPECT_EQ(count(dump, ":signature packet:"), 1u);
  // Class 0x01 is a text signature: line endings are hashed as CRLF, whatever the input used.
  EXPECT_NE(dump.find("sigclass 0x01"), std::string::npos) << dump;
  EXPECT_NE(dump.find("digest algo 10"), std::string::npos);

  const std::vector<std::string> signers{alice().publicKeyArmored};
  // Both signatures cover the hashed form "one\r\ntwo\r\n", so all four pairings of signature and
  // data must verify, here and in gpg.
  for (const auto* sig : {&*lf, &*crlf}) {
    for (std::string data : {"one\ntwo\n", "one\r\ntwo\r\n"}) {
      EXPECT_TRUE(verify_detached(bytes_of(data), bytes_of(*sig), signers));
      auto sig_path = peer().write_file("s.asc", *sig);
      auto data_path = peer().write_file("d.txt", data);
      EXPECT_EQ(peer().gpg({"--verify", sig_path, data_path}).status, 0);
    }
  }
  EXPECT_TRUE(verify_detached(bytes_of("one\rtwo"), bytes_of(*lone_cr), signers));
  // A lone CR is not a line ending and is hashed as it stands, while the LF here is hashed as
  // CRLF. The two texts differ, so the signature must not carry over.
  EXPECT_FALSE(verify_detached(bytes_of("one\ntwo"), bytes_of(*lone_cr), signers));
  auto sig_path = peer().write_file("s.asc", *lone_cr);
  EXPECT_EQ(peer().gpg({"--verify", sig_path, peer().write_file("d.txt", "one\rtwo")}).status, 0);

  // A gpg-made key signs too (the library's own signature path).
  auto bob = unlock_private_key(bob_secret(), base::SecretString(kBobPass));
  ASSERT_TRUE(bob);
  auto by_bob = sign_detached(*bob, "hello\n");
  ASSERT_TRUE(by_bob) << by_bob.error().chain();
  // Signed with LF and verified with CRLF, so this signing path has to canonicalise line endings
  // as well.
  EXPECT_TRUE(verify_detached(bytes_of("hello\r\n"), bytes_of(*by_bob), {bob_public()}));
}

TEST(Keys, InspectionAndOwnKeyTest) {
  auto dave_info = crypto_parse_public_key(dave().pub);
  ASSERT_TRUE(dave_info);
  // Having no usable encryption key is not a parse error: the key is still described, with
  // canEncrypt false.
  EXPECT_FALSE(dave_info->canEncrypt);
  EXPECT_FALSE(dave_info->isPrivate);
  // A secret key is accepted without its passphrase and reported as private.
  auto bob_info = crypto_parse_public_key(bob_secret());
  ASSERT_TRUE(bob_info);
  EXPECT_TRUE(bob_info->isPrivate);
  EXPECT_EQ(bob_info->fingerprint, bob_fingerprint());
  // The last entry joins two valid certificates; input must hold exactly one key, so it is refused
  // like junk rather than read as its first key.
  for (const std::string& bad :
       std::vector<std::string>{"", "junk", bob_public() + alice().publicKeyArmored}) {
    auto r = crypto_parse_public_key(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), "parse key");
  }

  EXPECT_EQ(public_key_matches(alice_unlocked(), alice().publicKeyArmored), true);
  EXPECT_EQ(public_key_matches(alice_unlocked(), bob_public()), false);
  auto bad = public_key_matches(alice_unlocked(), "junk");
  // This tests for an error, which is distinct from the answer false that Bob's valid but
  // different key gives above.
  ASSERT_FALSE(bad);
  EXPECT_EQ(error_text(bad.error()), "parse key");

  auto exported = armored_public_key(alice_unlocked().cert);
  ASSERT_TRUE(exported);
  auto info = crypto_parse_public_key(*exported);
  ASSERT_TRUE(info);
  // The export starts from an unlocked key, so this guards against secret material reaching the
  // armoured output.
  EXPECT_FALSE(info->isPrivate);
  EXPECT_EQ(info->fingerprint, alice().fingerprint);
}

}  // namespace
}  // namespace quillmere::crypto::test
