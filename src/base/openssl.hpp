// Owning handles for the OpenSSL objects the modules share (see handle.hpp).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/handle.hpp"

namespace quillmere::base {

using EvpPkey = CHandle<EVP_PKEY, EVP_PKEY_free>;
using EvpMdCtx = CHandle<EVP_MD_CTX, EVP_MD_CTX_free>;
using EvpCipherCtx = CHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using X509Cert = CHandle<X509, X509_free>;
using X509Store = CHandle<X509_STORE, X509_STORE_free>;
using X509StoreCtx = CHandle<X509_STORE_CTX, X509_STORE_CTX_free>;

}  // namespace quillmere::base
