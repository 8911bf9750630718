// The inside of a Cert. Internal to the crypto module.
#pragma once

#include <map>

#include "crypto/detail/rnp_util.hpp"
#include "crypto/state.hpp"

namespace quillmere::crypto::detail {

struct CertData {
  Ffi ffi;
  Key primary;
  std::vector<Key> keys;  // primary first, then subkeys
  std::string fingerprint;
  // Key flags by lower-case key id, read from the self-signatures that verify (a key without
  // any is not bound to the certificate).
  std::map<std::string, std::uint8_t> flags;
  // The certificate as a binary transferable key (with its secrets when it has them).
  base::SecretBytes binary;
  // Its public keys alone, binary.
  Bytes public_binary;

  std::uint8_t flags_of(rnp_key_handle_t key) const;
};

// The keys of the certificate that messages are encrypted to, in certificate order.
std::vector<rnp_key_handle_t> recipient_handles(const CertData& d);
// The first key that may sign: bound, with secret material and the signing flag.
rnp_key_handle_t signing_handle(const CertData& d);
// Locates a key of another keyring by fingerprint.
Result<Key> locate(rnp_ffi_t ffi, const std::string& fingerprint);

}  // namespace quillmere::crypto::detail
