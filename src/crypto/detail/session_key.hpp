// Session keys of public-key session key packets: opened with our own secret keys, and sealed
// to recipients' public keys. Internal.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/secret.hpp"

namespace quillmere::crypto::detail {

struct SessionKey {
  std::uint8_t algo = 0;  // OpenPGP symmetric algorithm id
  base::SecretBytes key;
};

// The session key of a version 3 public-key session key packet (its body), opened with the
// secret (sub)key keyid of an unprotected transferable secret key. Curve25519 and RSA keys;
// nothing for other kinds or when the packet does not open with the key.
std::optional<SessionKey> recover_session_key(base::ByteView material, base::ByteView keyid,
                                              base::ByteView esk_body);

// A version 3 public-key session key packet (header and body) carrying key to the public key
// whose packet body is given: Curve25519 ECDH or RSA. With wildcard, the key id is all zeros.
// Nothing for other kinds of key.
std::optional<base::Bytes> seal_session_key(base::ByteView public_body, const SessionKey& key,
                                            bool wildcard);

}  // namespace quillmere::crypto::detail
