// The shape of what an encrypted message holds, checked with the session key recovered from
// our own secret key. Internal.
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

// Whether integrity-protected encrypted data (the packet's whole body) holds exactly one
// message. Nothing when it cannot tell: a cipher it does not open, a key that does not fit.
// Decompression stops at cap bytes, which counts as not one message.
std::optional<bool> holds_one_message(base::ByteView encrypted_body, const SessionKey& key,
                                      std::size_t cap);

}  // namespace quillmere::crypto::detail
