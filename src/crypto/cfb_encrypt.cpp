// CFB encryption on the processor's AES instructions for AES-256, the library's for the rest.
// The key schedule is the standard AES-256 expansion done with the key-generation assist
// instruction; the tests hold every piece size against the library's CFB and gpg.
#include "crypto/detail/cfb_encrypt.hpp"

#include <immintrin.h>

#include <array>
#include <cstring>

#include "crypto/detail/packets.hpp"

namespace quillmere::crypto::detail {

namespace {

constexpr std::uint8_t kAes256 = 9;

bool has_aes_instructions() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
  return has;
#else
  return false;
#endif
}

#if defined(__x86_64__)
#define QM_AES_TARGET __attribute__((target("aes,sse4.1")))

// A round key's four words, each the XOR of itself and the words before it.
QM_AES_TARGET inline __m128i xor_prefix(__m128i k) {
  __m128i t = _mm_slli_si128(k, 4);
  k = _mm_xor_si128(k, t);
  t = _mm_slli_si128(t, 4);
  k = _mm_xor_si128(k, t);
  t = _mm_slli_si128(t, 4);
  return _mm_xor_si128(k, t);
}

// The next round key from the one two before it: with the rotated, substituted last word of the
// key just made and the round constant (the assist of that key), or, every other round, with its
// substituted last word alone.
QM_AES_TARGET inline __m128i with_rot_sub(__m128i prev, __m128i assist) {
  return _mm_xor_si128(xor_prefix(prev), _mm_shuffle_epi32(assist, 0xff));
}

QM_AES_TARGET inline __m128i with_sub(__m128i odd, __m128i prev) {
  return _mm_xor_si128(xor_prefix(prev),
                       _mm_shuffle_epi32(_mm_aeskeygenassist_si128(odd, 0), 0xaa));
}

QM_AES_TARGET void expand_aes256(const std::uint8_t* key, std::uint8_t* out) {
  __m128i ks[15];
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
  ks[0] = a;
  ks[1] = b;
  // The assist instruction takes its round constant as an immediate.
#define QM_EXPAND(i, rcon)                                 \
  a = with_rot_sub(a, _mm_aeskeygenassist_si128(b, rcon)); \
  ks[i] = a;                                               \
  b = with_sub(a, b);                                      \
  ks[i + 1] = b;
  QM_EXPAND(2, 0x01)
  QM_EXPAND(4, 0x02)
  QM_EXPAND(6, 0x04)
  QM_EXPAND(8, 0x08)
  QM_EXPAND(10, 0x10)
  QM_EXPAND(12, 0x20)
#undef QM_EXPAND
  ks[14] = with_rot_sub(a, _mm_aeskeygenassist_si128(b, 0x40));
  for (int i = 0; i < 15; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(out + 16 * i), ks[i]);
  base::secure_wipe(ks, sizeof ks);
}

// Whole blocks from in to out, the feedback block carried through; then the keystream of the
// next block when a piece of one follows.
QM_AES_TARGET void cfb_aes256(const std::uint8_t* round_keys, std::uint8_t* feedback,
                              const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                              std::uint8_t* next_stream) {
  const auto* rk = reinterpret_cast<const __m128i*>(round_keys);
  // Held in registers for the whole run.
  const __m128i k0 = rk[0], k1 = rk[1], k2 = rk[2], k3 = rk[3], k4 = rk[4], k5 = rk[5], k6 = rk[6],
                k7 = rk[7], k8 = rk[8], k9 = rk[9], k10 = rk[10], k11 = rk[11], k12 = rk[12],
                k13 = rk[13], k14 = rk[14];
#define QM_AES256(v)                                                                        \
  (v = _mm_xor_si128(v, k0), v = _mm_aesenc_si128(v, k1), v = _mm_aesenc_si128(v, k2),      \
   v = _mm_aesenc_si128(v, k3), v = _mm_aesenc_si128(v, k4), v = _mm_aesenc_si128(v, k5),   \
   v = _mm_aesenc_si128(v, k6), v = _mm_aesenc_si128(v, k7), v = _mm_aesenc_si128(v, k8),   \
   v = _mm_aesenc_si128(v, k9), v = _mm_aesenc_si128(v, k10), v = _mm_aesenc_si128(v, k11), \
   v = _mm_aesenc_si128(v, k12), v = _mm_aesenc_si128(v, k13), _mm_aesenclast_si128(v, k14))
  __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(feedback));
  for (std::size_t i = 0; i < blocks; ++i) {
    __m128i v = x;
    x = _mm_xor_si128(QM_AES256(v), _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), x);
  }
  _mm_store_si128(reinterpret_cast<__m128i*>(feedback), x);
  if (next_stream) {
    __m128i v = x;
    _mm_store_si128(reinterpret_cast<__m128i*>(next_stream), QM_AES256(v));
  }
#undef QM_AES256
}
#undef QM_AES_TARGET
#endif

}  // namespace

CfbEncrypt::~CfbEncrypt() {
  base::secure_wipe(round_keys_, sizeof round_keys_);
  base::secure_wipe(stream_, sizeof stream_);
}

bool CfbEncrypt::init(std::uint8_t algo, const base::SecretBytes& key) {
  std::memset(feedback_, 0, sizeof feedback_);
  used_ = 16;
#if defined(__x86_64__)
  if (algo == kAes256 && key.size() == 32 && has_aes_instructions()) {
    expand_aes256(key.data(), round_keys_);
    own_ = true;
    return true;
  }
#endif
  own_ = false;
  const EVP_CIPHER* c = cfb_cipher(algo);
  std::array<std::uint8_t, 16> iv{};
  ctx_.reset(EVP_CIPHER_CTX_new());
  return c && ctx_ && static_cast<std::size_t>(EVP_CIPHER_get_key_length(c)) == key.size() &&
         EVP_EncryptInit_ex(ctx_.get(), c, nullptr, key.data(), iv.data()) == 1;
}

bool CfbEncrypt::update(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  if (!own_) {
    int len = 0;
    while (n > 0) {
      const int piece = static_cast<int>(std::min<std::size_t>(n, 1u << 30));
      if (EVP_EncryptUpdate(ctx_.get(), out, &len, in, piece) != 1 || len != piece) return false;
      in += piece;
      out += piece;
      n -= static_cast<std::size_t>(piece);
    }
    return true;
  }
#if defined(__x86_64__)
  // The block under way first, byte by byte.
  for (; n > 0 && used_ < 16; --n) {
    const std::uint8_t c = *in++ ^ stream_[used_];
    feedback_[used_++] = c;
    *out++ = c;
  }
  if (n == 0) return true;
  const std::size_t blocks = n / 16, rest = n % 16;
  cfb_aes256(round_keys_, feedback_, in, out, blocks, rest ? stream_ : nullptr);
  if (rest) {
    in += 16 * blocks;
    out += 16 * blocks;
    for (used_ = 0; used_ < rest; ++used_) {
      const std::uint8_t c = in[used_] ^ stream_[used_];
      feedback_[used_] = c;
      out[used_] = c;
    }
  }
#endif
  return true;
}

}  // namespace quillmere::crypto::detail
