// CFB encryption of an integrity-protected data packet's body, in pieces of any size. Each
// ciphertext block depends on the one before, so the cipher runs one block at a time: for
// AES-256 (the cipher every message we write uses) that chain runs straight on the processor's
// AES instructions with the round keys held in registers, about half again as fast as the
// general CFB loop of the library; other ciphers, or a processor without those instructions,
// take the library's. Internal.
//
//   CfbEncrypt cfb;
//   if (!cfb.init(9, key)) ...;  // zero IV, as the packet uses
//   cfb.update(plain, out, n);   // any number of times, any sizes
//
// One thread at a time. The round keys are wiped when it goes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/openssl.hpp"
#include "base/secret.hpp"

namespace quillmere::crypto::detail {

class CfbEncrypt {
 public:
  CfbEncrypt() = default;
  ~CfbEncrypt();
  CfbEncrypt(const CfbEncrypt&) = delete;
  CfbEncrypt& operator=(const CfbEncrypt&) = delete;

  // The OpenPGP cipher id and its key; false for a cipher or key length this cannot use.
  bool init(std::uint8_t algo, const base::SecretBytes& key);
  // Encrypts n bytes from in to out (they may be the same place).
  bool update(const std::uint8_t* in, std::uint8_t* out, std::size_t n);

 private:
  bool own_ = false;
  alignas(16) std::uint8_t round_keys_[15 * 16] = {};
  alignas(16) std::uint8_t feedback_[16] = {};  // the last ciphertext block (or the IV)
  alignas(16) std::uint8_t stream_[16] = {};    // the keystream of the block under way
  std::size_t used_ = 16;                       // bytes of stream_ used; 16: no block under way
  base::EvpCipherCtx ctx_;
};

}  // namespace quillmere::crypto::detail
