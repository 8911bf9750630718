// The encrypted data path: streamed messages in partial chunks read at every boundary and in
// pieces of every size (ours and gpg's), a broken integrity check and truncated streams, and
// session keys sealed to each kind of key, with gpg on the other side.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <sstream>
#include <streambuf>

#include "base/openssl.hpp"
#include "crypto/detail/cfb_encrypt.hpp"
#include "crypto/detail/data_packet.hpp"
#include "crypto/detail/packets.hpp"
#include "crypto/fixtures.hpp"
#include "support/must.hpp"

namespace quillmere::crypto::test {
namespace {

// Hands out a string at most `step` bytes per refill, as a slow pipe or a small buffer would.
class TrickleBuf : public std::streambuf {
 public:
  TrickleBuf(const std::string& data, std::size_t step) : data_(data), step_(step) {}

 protected:
  int_type underflow() override {
    if (pos_ >= data_.size()) return traits_type::eof();
    std::size_t n = std::min(step_, data_.size() - pos_);
    char* p = const_cast<char*>(data_.data()) + pos_;
    setg(p, p, p + n);
    pos_ += n;
    return traits_type::to_int_type(*p);
  }

 private:
  const std::string& data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return s;
}

// To Alice (us) and to a key of gpg's own, without passphrase.
std::string encrypted_file(const std::string& plain) {
  std::istringstream src(plain);
  std::ostringstream dst;
  auto r = encrypt_file(src, {alice().publicKeyArmored, share_peer_key().pub}, dst);
  if (!r) ADD_FAILURE() << r.error().chain();
  return dst.str();
}

Result<std::string> streamed_decrypt(const std::string& message, std::size_t step) {
  TrickleBuf buf(message, step);
  std::istream in(&buf);
  std::ostringstream out;
  QM_TRY(decrypt_to_stream(decryption_key_list(alice_unlocked()), in, out, {}));
  return out.str();
}

// The chunk size of our streamed messages (2^18): the sizes below put the literal's and the
// encrypted packet's chunk ends just before, at and after each boundary.
constexpr std::size_t kChunk = 256 * 1024;

TEST(DataPath, PartialChunksAtEveryBoundaryAndReadSize) {
  const std::size_t sizes[] = {0, 1, kChunk - 7, kChunk - 6, kChunk - 5, kChunk + 13,
                               2 * kChunk - 6 - 19, 3 * kChunk};
  const std::size_t steps[] = {1, 7, 8192, 1 << 20};
  for (std::size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string plain = pattern(size);
    const std::string ours = encrypted_file(plain);
    // gpg reads what we stream, and we read what gpg streams from a pipe (its own chunks),
    // uncompressed and compressed.
    auto by_gpg = peer().gpg({"--decrypt"}, ours);
    EXPECT_EQ(by_gpg.status, 0) << by_gpg.err;
    EXPECT_TRUE(by_gpg.out == plain);
    const std::string gpg_plain = peer().gpg({"--trust-model", "always", "--recipient",
                                              "alice@example.org", "-z", "0", "--encrypt"},
                                             plain).out;
    const std::string gpg_zlib = peer().gpg({"--trust-model", "always", "--recipient",
                                             "alice@example.org", "--compress-algo", "zlib",
                                             "--encrypt"},
                                            plain).out;
    for (const auto* message : {&ours, &gpg_plain, &gpg_zlib}) {
      for (std::size_t step : steps) {
        SCOPED_TRACE("read size " + std::to_string(step));
        auto back = streamed_decrypt(*message, step);
        ASSERT_TRUE(back) << back.error().chain();
        EXPECT_TRUE(*back == plain);
      }
      std::istringstream whole(*message);
      auto held = decrypt_reader(alice_unlocked(), whole);
      ASSERT_TRUE(held) << held.error().chain();
      EXPECT_TRUE(text_of(*held) == plain);
    }
  }
}

TEST(DataPath, ABrokenCheckOrATruncatedStreamReleasesNothing) {
  const std::string plain = pattern(kChunk + 5000);
  const std::string message = encrypted_file(plain);
  // Two session key packets (short length form), then the encrypted data in chunks.
  ASSERT_EQ(static_cast<unsigned char>(message[0]), 0xC1u);
  std::size_t data = 2 + static_cast<unsigned char>(message[1]);
  ASSERT_EQ(static_cast<unsigned char>(message[data]), 0xC1u);
  data += 2 + static_cast<unsigned char>(message[data + 1]);
  ASSERT_EQ(static_cast<unsigned char>(message[data]), 0xD2u);
  ASSERT_EQ(static_cast<unsigned char>(message[data + 1]), 0xE0u | 18);
  const std::size_t second_chunk = data + 2 + kChunk;
  const std::size_t n = message.size();
  struct Case {
    std::string name;
    std::string message;
  };
  auto flipped = [&](std::size_t at) {
    std::string m = message;
    m[at] ^= 0x20;
    return m;
  };
  const Case cases[] = {
      {"a byte of the check", flipped(n - 1)},
      {"the check's own header", flipped(n - 22)},
      {"a byte of content", flipped(data + 1000)},
      {"cut inside the check", message.substr(0, n - 5)},
      {"cut right before the check", message.substr(0, n - 22)},
      {"cut at a chunk's length", message.substr(0, second_chunk)},
      {"cut inside a chunk's length", message.substr(0, second_chunk + 3)},
      {"cut inside the first chunk", message.substr(0, data + 5000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto streamed = streamed_decrypt(c.message, 8192);
    ASSERT_FALSE(streamed);
    EXPECT_EQ(error_text(streamed.error()), "decrypt body");
    std::istringstream in(c.message);
    auto read = decrypt_reader(alice_unlocked(), in);
    ASSERT_FALSE(read);
    EXPECT_EQ(error_text(read.error()), "decrypt body");
    auto held = decrypt_bytes(alice_unlocked(), bytes_of(c.message));
    ASSERT_FALSE(held);
    EXPECT_EQ(error_text(held.error()), "decrypt body");
  }
  EXPECT_TRUE(must(streamed_decrypt(message, 8192)) == plain);
}

// The message with its encrypted data packet framed anew: partial chunks of the given sizes in
// turn while more than the next one is left, then the rest as the last piece (zero bytes when
// the chunks took it all). The ciphertext is the same; only where pieces end changes.
std::string rechunked(const Bytes& message, const std::vector<std::size_t>& layout) {
  auto packets = must(detail::split_packets(message));
  const auto& data = packets.back();
  EXPECT_EQ(data.tag, detail::tag::seipd);
  const Bytes body = detail::packet_body(message, data);
  Bytes out(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(data.start));
  out.push_back(0xC0 | detail::tag::seipd);
  std::size_t at = 0;
  for (std::size_t i = 0; body.size() - at >= layout[i % layout.size()]; ++i) {
    const std::size_t n = layout[i % layout.size()];
    out.push_back(static_cast<std::uint8_t>(0xE0 | std::countr_zero(n)));
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
               body.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    if (at == body.size()) break;
  }
  detail::append_length(out, body.size() - at);
  out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(at), body.end());
  return text_of(out);
}

TEST(DataPath, PartialChunksOfAnySizeDecryptByteForByte) {
  // Chunk ends inside a cipher block begun by the chunk before (512 then 2, then 1, ...), every
  // power of two, mixed, and chunks that take the whole body so that the last piece is empty.
  const std::string plain = pattern(70000);
  const Bytes ours =
      must(encrypt_bytes(bytes_of(plain), {alice().publicKeyArmored, share_peer_key().pub}));
  const auto split = must(detail::split_packets(ours));
  const std::size_t body = detail::packet_body(ours, split.back()).size();
  std::vector<std::size_t> all_powers, exact;
  for (std::size_t n = 1; n <= 64 * 1024; n *= 2) all_powers.push_back(n);
  for (std::size_t bit = 1ull << 20; bit; bit >>= 1)
    if (body & bit) exact.push_back(bit);
  const std::vector<std::vector<std::size_t>> layouts = {{512, 2},
                                                         {512, 1},
                                                         {1024, 8},
                                                         {1},
                                                         {2},
                                                         {16},
                                                         {64 * 1024},
                                                         all_powers,
                                                         {4096, 1, 1, 2, 8192, 8, 32768},
                                                         {512, 65536, 1, 16384},
                                                         exact};
  for (const auto& layout : layouts) {
    std::string trace = "layout";
    for (auto n : layout) trace += " " + std::to_string(n);
    SCOPED_TRACE(trace);
    const std::string message = rechunked(ours, layout);
    EXPECT_TRUE(text_of(must(decrypt_bytes(alice_unlocked(), bytes_of(message)))) == plain);
    std::istringstream whole(message);
    EXPECT_TRUE(text_of(must(decrypt_reader(alice_unlocked(), whole))) == plain);
    for (std::size_t step : {1, 3, 8192}) {
      auto back = streamed_decrypt(message, step);
      ASSERT_TRUE(back) << back.error().chain();
      EXPECT_TRUE(*back == plain) << "read size " << step;
    }
    // The other implementation reads the same framing (the first chunk of at least 512 bytes,
    // as the format asks of a writer).
    if (layout[0] >= 512) {
      auto by_sq = sqop_decrypt(share_peer_key().sec, message);
      EXPECT_EQ(by_sq.status, 0) << by_sq.err;
      EXPECT_TRUE(by_sq.out == plain);
    }
  }
}

// Our CFB encryption (the processor's AES instructions for AES-256) gives the library's CFB
// byte for byte, whatever sizes the pieces come in, also in place.
TEST(DataPath, CfbEncryptionMatchesTheLibraryForAnyPieces) {
  const std::string plain = pattern(70000);
  const std::vector<std::vector<std::size_t>> layouts = {
      {1}, {15}, {16}, {17}, {1, 2, 3, 5, 8, 13, 21, 34}, {4096}, {65536, 7}, {plain.size()}};
  for (std::uint8_t algo : {9, 7, 13}) {
    const std::size_t key_len = algo == 7 ? 16 : 32;
    base::SecretBytes key(key_len);
    for (std::size_t i = 0; i < key_len; ++i) key.data()[i] = static_cast<std::uint8_t>(i * 37 + 5);
    std::string expected(plain.size(), '\0');
    {
      base::EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
      std::array<std::uint8_t, 16> iv{};
      int len = 0;
      ASSERT_EQ(
          EVP_EncryptInit_ex(ctx.get(), detail::cfb_cipher(algo), nullptr, key.data(), iv.data()),
          1);
      ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), reinterpret_cast<std::uint8_t*>(expected.data()), &len,
                                  reinterpret_cast<const std::uint8_t*>(plain.data()),
                                  static_cast<int>(plain.size())),
                1);
    }
    for (const auto& layout : layouts) {
      for (bool in_place : {false, true}) {
        SCOPED_TRACE("cipher " + std::to_string(algo) + " first piece " +
                     std::to_string(layout[0]) + (in_place ? " in place" : ""));
        detail::CfbEncrypt cfb;
        ASSERT_TRUE(cfb.init(algo, key));
        std::string out = in_place ? plain : std::string(plain.size(), '\0');
        const auto* in =
            reinterpret_cast<const std::uint8_t*>(in_place ? out.data() : plain.data());
        auto* to = reinterpret_cast<std::uint8_t*>(out.data());
        for (std::size_t at = 0, i = 0; at < plain.size(); ++i) {
          const std::size_t n = std::min(layout[i % layout.size()], plain.size() - at);
          ASSERT_TRUE(cfb.update(in + at, to + at, n));
          at += n;
        }
        EXPECT_TRUE(out == expected);
      }
    }
  }
}

// The algorithms by OpenPGP id are fetched by name once: a name the library does not know would
// leave its id unsupported (and our own reading of that cipher's data silently unused).
TEST(DataPath, EveryCipherAndDigestIdHasItsAlgorithm) {
  const std::pair<std::uint8_t, int> ciphers[] = {{7, 16}, {8, 24}, {9, 32}, {11, 16}, {12, 24}, {13, 32}};
  for (auto [id, key_len] : ciphers) {
    SCOPED_TRACE(int(id));
    const EVP_CIPHER* c = detail::cfb_cipher(id);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(EVP_CIPHER_get_key_length(c), key_len);
    EXPECT_EQ(EVP_CIPHER_get_mode(c), EVP_CIPH_CFB_MODE);
    EXPECT_TRUE(detail::handles_cipher(id));
  }
  const std::pair<std::uint8_t, int> digests[] = {{2, 20}, {8, 32}, {9, 48}, {10, 64}, {11, 28}};
  for (auto [id, size] : digests) {
    SCOPED_TRACE(int(id));
    ASSERT_NE(detail::pgp_md(id), nullptr);
    EXPECT_EQ(EVP_MD_get_size(detail::pgp_md(id)), size);
  }
  // IDEA, TripleDES, Twofish; MD5, RIPEMD-160; ids out of any table.
  for (std::uint8_t id : {1, 2, 10, 16, 255}) EXPECT_EQ(detail::cfb_cipher(id), nullptr) << int(id);
  for (std::uint8_t id : {1, 3, 16, 255}) EXPECT_EQ(detail::pgp_md(id), nullptr) << int(id);
}

TEST(DataPath, SessionKeysForEachKindOfKeyOpenOnBothSides) {
  // RSA and Curve25519 keys get session keys made here; a NIST curve key is left to the
  // library. Each as a recipient beside Alice, and as a share key opening gpg's message.
  const std::string kinds[] = {"rsa2048", "cv25519", "nistp256"};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind);
    const auto key = make_peer_key("Kind " + kind, "cert,sign", {{kind, "encr", "never"}});
    const std::string plain = "sealed to " + kind + "\n";
    auto bin = encrypt_bytes(bytes_of(plain), {key.pub, alice().publicKeyArmored});
    ASSERT_TRUE(bin) << bin.error().chain();
    auto opened = peer().gpg({"--decrypt"}, text_of(*bin));
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(opened.out, plain);
    EXPECT_EQ(text_of(must(decrypt_bytes(alice_unlocked(), *bin))), plain);
    auto hidden = encrypt_for_recipients(&alice_unlocked(), bytes_of(plain), false, {key.pub},
                                         true, true);
    ASSERT_TRUE(hidden) << hidden.error().chain();
    // gpg tries each of its secret keys on a hidden recipient, Bob's protected one too.
    EXPECT_EQ(peer().gpg_with_passphrase(kBobPass, {"--decrypt"}, *hidden).out, plain);

    UnlockedKey held = unlock_alice();
    held.opened_share_keys.push_back(make_share_key(key.sec, "s-" + kind));
    auto from_gpg = gpg_out(peer().gpg(
        {"--armor", "--trust-model", "always", "--recipient", key.fpr, "--encrypt"}, plain));
    auto text = decrypt_text(held, from_gpg);
    ASSERT_TRUE(text) << text.error().chain();
    EXPECT_EQ(*text, plain);
  }
}

}  // namespace
}  // namespace quillmere::crypto::test
