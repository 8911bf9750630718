// Decryption straight into a stream, with no limit on the plaintext's size: the streamed core
// of decrypt_reader for content too large to hold in memory.
#pragma once

#include <iosfwd>

#include "crypto/crypto.hpp"

namespace quillmere::crypto::detail {

// Opens the message read from source with the given keys and writes its plaintext to
// destination as it is decrypted. On failure, destination may hold part of the plaintext.
Result<Verdict> decrypt_to_stream(const DecryptionKeyList& keys, std::istream& source,
                                  std::ostream& destination,
                                  const std::vector<std::string>& signers);

}  // namespace quillmere::crypto::detail
