// The crypto command bodies: order of checks, exact texts and the Base64 boundary.
#include <gtest/gtest.h>

#include "crypto/commands.hpp"
#include "crypto/fixtures.hpp"
#include "support/must.hpp"

namespace quillmere::crypto::test {
namespace {

// Encodes known pairs and reads them back, then gives the decoder short and long texts it must
// accept or refuse. Every refusal must carry the same text, "bad base64", wherever the fault lies.
TEST(Base64, EncodeAndLenientDecode) {
  struct Enc {
    std::string in, out;
  } enc[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe\xfd\xfc", "//79/A=="}};
  for (const auto& c : enc) {
    EXPECT_EQ(encode_base64(bytes_of(c.in)), c.out);
    auto back = decode_base64(c.out);
    ASSERT_TRUE(back) << c.out;
    EXPECT_EQ(text_of(*back), c.in);
  }
  // An empty optional marks input that must be refused. Blanks and line ends are skipped even
  // inside a group, and a padded group may be followed by another: "Zg==Zg==" gives "f" twice. The
  // URL-safe characters, data after a padding sign within a group ("Zg=a") and a lone leftover
  // character ("Zm9vY") are errors.
  struct Dec {
    std::string in;
    std::optional<std::string> out;
  } dec[] = {
      {"Zm9v\r\nYmFy", "foobar"},   {"Zm9v\nYmFy\n", "foobar"},
      {" Zm9v\tYm\fFy ", "foobar"}, {"   \r\n", ""},
      {"Zm-v", std::nullopt},       {"Zm_v", std::nullopt},
      {"Zm9v!", std::nullopt},      {"Zm9\x01v", std::nullopt},
      {"Zg==Zg==", "ff"},           {"Zm8=Zg==", "fof"},
      {"Zg=a", std::nullopt},       {"====", std::nullopt},
      {"Zm9vY", std::nullopt},
  };
  for (const auto& c : dec) {
    auto r = decode_base64(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(text_of(*r), *c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(error_text(r.error()), "bad base64");
    }
  }
  // Long texts, read a whole group at a time where they can be: lines of 76, a blank inside a
  // group, padded groups in a row, and a fault far in.
  std::string raw;
  // 3001 is 3 * 1000 + 1, so the encoding is 4004 characters and ends in a padded group. Stepping
  // by 7 reaches every byte value within 256 steps, and i / 256 shifts each further run so that
  // blocks differ.
  for (int i = 0; i < 3001; ++i) raw.push_back(static_cast<char>(i * 7 + i / 256));
  const std::string b64 = encode_base64(bytes_of(raw));
  std::string wrapped;
  // 76 characters are 19 whole groups, so these line ends fall between groups; the blank inserted
  // at offset 6 is what splits one, the second.
  for (std::size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\r\n";
  wrapped.insert(6, " ");
  // 2000 characters are 500 unpadded groups, or 1500 bytes, which is why the expected text below
  // is built from raw.substr(0, 1500). A length not divisible by 4 would shift the groups that
  // follow.
  const std::string far = b64.substr(0, 2000);
  struct Long {
    std::string in;
    std::optional<std::string> out;
  } longs[] = {
      {b64, raw},
      {wrapped, raw},
      {far + "Zg==Zm8=" + far, raw.substr(0, 1500) + "ffo" + raw.substr(0, 1500)},
      {far + "Zm9!" + far, std::nullopt},
      {far + "Zg=a" + far, std::nullopt},
      {far + "Zm9", std::nullopt},
  };
  for (const auto& c : longs) {
    auto r = decode_base64(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in.size();
      // Compared inside EXPECT_TRUE so that a failure prints the size and not kilobytes of binary.
      EXPECT_TRUE(text_of(*r) == *c.out) << c.in.size();
    } else {
      ASSERT_FALSE(r) << c.in.size();
      EXPECT_EQ(error_text(r.error()), "bad base64");
    }
  }
}

TEST(CryptoCommands, ChecksInTheirOrder) {
  // Never unlocked, so it holds no key for any call in this test.
  CryptoState locked;
  const std::vector<std::string> to_bob{bob_public()};
  // Several cases carry two faults at once, and the expected text tells which check runs first:
  // "@@" with signing requested reports the Base64 fault, not the lock. The first flag of
  // crypto_encrypt marks the text as Base64, the second asks for a signature.
  struct Case {
    std::string name;
    Result<std::string> result;
    std::string error;
  } cases[] = {
      {"encrypt: bad base64 before locked", crypto_encrypt(locked, to_bob, "@@", true, true, false),
       "bad base64"},
      {"encrypt: recipients before locked",
       crypto_encrypt(locked, {"junk"}, "x", false, true, false), "parse recipient key"},
      {"encrypt: no keys before locked", crypto_encrypt(locked, {}, "x", false, true, false),
       "no usable recipient encryption keys"},
      {"encrypt: signing while locked", crypto_encrypt(locked, to_bob, "x", false, true, false),
       "locked"},
      {"encrypt binary: bad base64", crypto_encrypt_binary_b64("%%", to_bob), "bad base64"},
      {"encrypt binary: bad recipient", crypto_encrypt_binary_b64("AA==", {"junk"}),
       "parse recipient key"},
      {"sign while locked", crypto_sign_detached(locked, "x"), "locked"},
      {"decrypt text while locked", crypto_decrypt_text(locked, "x"), "locked"},
      {"decrypt bytes while locked", crypto_decrypt_bytes_b64(locked, "x"), "locked"},
      {"decrypt binary: bad base64 before locked", crypto_decrypt_binary_b64(locked, "%%"),
       "bad base64"},
      {"decrypt binary while locked", crypto_decrypt_binary_b64(locked, "AA=="), "locked"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(error_text(c.result.error()), c.error) << c.name;
  }
  // Kept out of the table because its result holds a verdict beside the text, not a plain string.
  auto verified = crypto_decrypt_text_verified(locked, "x", {});
  ASSERT_FALSE(verified);
  EXPECT_EQ(error_text(verified.error()), "locked");

  // Work that needs no key goes on while locked.
  EXPECT_TRUE(crypto_encrypt(locked, to_bob, "x", false, false, true));
  auto bin = crypto_encrypt_binary_b64("AAEC", to_bob);
  ASSERT_TRUE(bin);
  auto dec = peer().gpg_with_passphrase(kBobPass, {"--decrypt"}, text_of(*decode_base64(*bin)));
  // The explicit length is needed: the first byte is zero, so a plain literal would give an empty
  // string.
  EXPECT_EQ(dec.out, std::string("\0\1\2", 3));
}

TEST(CryptoCommands, RoundTripsWithTheHeldKey) {
  CryptoState state;
  std::string pass = kAlicePass;
  ASSERT_TRUE(crypto_unlock(state, alice().privateKeyArmored, pass, {}));
  const std::vector<std::string> to_alice{alice().publicKeyArmored};

  // The length 11 keeps the leading zero byte. With 0xff and a CRLF, the content shows any text
  // conversion on the Base64 path.
  const std::string raw("\0\xff binary\r\n", 11);
  auto armored = crypto_encrypt(state, to_alice, encode_base64(bytes_of(raw)), true, true, false);
  ASSERT_TRUE(armored) << armored.error().chain();
  auto b64 = crypto_decrypt_bytes_b64(state, *armored);
  ASSERT_TRUE(b64);
  EXPECT_EQ(text_of(must(decode_base64(*b64))), raw);

  auto text = crypto_encrypt(state, to_alice, "line\r\nnext", false, true, false);
  ASSERT_TRUE(text);
  // Text, unlike the Base64 content above, comes back with its CRLF turned into LF.
  EXPECT_EQ(must(crypto_decrypt_text(state, *text)), "line\nnext");
  // One signed message, three verdicts, depending only on the signer keys given: none without
  // keys, good with Alice's, failed when only Bob's is offered. A failed verdict still comes as a
  // successful result, so callers must look at sig.
  auto v = crypto_decrypt_text_verified(state, *text, {});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->sig, Verdict::None);
  EXPECT_EQ(verdict_name(v->sig), "none");
  v = crypto_decrypt_text_verified(state, *text, to_alice);
  ASSERT_TRUE(v);
  EXPECT_EQ(verdict_name(v->sig), "good");
  v = crypto_decrypt_text_verified(state, *text, {bob_public()});
  ASSERT_TRUE(v);
  EXPECT_EQ(verdict_name(v->sig), "failed");

  auto bin = crypto_encrypt_binary_b64(encode_base64(bytes_of(raw)), to_alice);
  ASSERT_TRUE(bin);
  auto plain = crypto_decrypt_binary_b64(state, *bin);
  ASSERT_TRUE(plain);
  EXPECT_EQ(text_of(must(decode_base64(*plain))), raw);

  auto sig = crypto_sign_detached(state, "signed\n");
  ASSERT_TRUE(sig);
  // Signed with LF but checked against CRLF: the signature must hold across that change of line
  // ending.
  EXPECT_TRUE(verify_detached(bytes_of("signed\r\n"), bytes_of(*sig), to_alice));

  // With the key held the lock check passes, so the malformed message gets its own error; a locked
  // state answers "locked" before looking at the text.
  auto junk = crypto_decrypt_text(state, "-----BEGIN PGP MESSAGE-----\n\nAAAA\n");
  ASSERT_FALSE(junk);
  EXPECT_EQ(error_text(junk.error()), "start decryptor");
}

}  // namespace
}  // namespace quillmere::crypto::test
