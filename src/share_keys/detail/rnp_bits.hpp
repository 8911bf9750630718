// The RNP handles and helpers of the crypto module, and the few that share certificates add.
#pragma once

#include <string>
#include <vector>

#include "crypto/rnp_util.hpp"

namespace quillmere::share_keys::detail {

using namespace crypto::detail;

std::string output_text(rnp_output_t out);
Result<Key> locate(rnp_ffi_t ffi, const std::string& fingerprint);
// The subkeys in certificate order.
std::vector<Key> subkeys_of(rnp_key_handle_t primary);

// The transferable key with its secrets and subkeys, binary.
inline Result<base::SecretBytes> export_secret(rnp_key_handle_t primary) {
  return crypto::detail::export_secret(primary, RNP_KEY_EXPORT_SUBKEYS);
}
inline Result<void> import_keys(rnp_ffi_t ffi, std::span<const std::uint8_t> data) {
  return import_trusted(ffi, data);
}
inline Result<base::SecretBytes> output_secret(rnp_output_t out) {
  return memory_output_secret(out);
}

}  // namespace quillmere::share_keys::detail
