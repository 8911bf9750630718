#include "base/secret.hpp"

#include <openssl/crypto.h>

namespace quillmere::base {

void secure_wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

}  // namespace quillmere::base
