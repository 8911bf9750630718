/*
 * Wipes memory through OPENSSL_cleanse, which the compiler does not optimise away as it may a
 * plain memset before a free.
 */
#include "lib/secret.hpp"

#include <openssl/crypto.h>

namespace quillmere::lib {

void secure_wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

}  // namespace quillmere::lib
