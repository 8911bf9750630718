/*
 * Wipes memory with OPENSSL_cleanse, and grows or releases byte vectors so that the old block is
 * wiped first.
 */
#include "base/secret.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace quillmere::base {

void secure_wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

void append_wiped(std::vector<std::uint8_t>& buf, std::span<const std::uint8_t> piece) {
  // With 10 bytes held of 16, a piece of 8 exceeds the 6 free, so max(18, 32) = 32 are reserved.
  if (piece.size() > buf.capacity() - buf.size()) {
    std::vector<std::uint8_t> bigger;
    bigger.reserve(std::max(buf.size() + piece.size(), 2 * buf.capacity()));
    bigger.assign(buf.begin(), buf.end());
    wipe_bytes(buf);
    buf.swap(bigger);
  }
  buf.insert(buf.end(), piece.begin(), piece.end());
}

void wipe_bytes(std::vector<std::uint8_t>& buf) {
  if (buf.capacity() > 0) secure_wipe(buf.data(), buf.capacity());
  std::vector<std::uint8_t>().swap(buf);
}

}  // namespace quillmere::base
