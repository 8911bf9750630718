// The certificates of the tests' own servers: made, given extensions, and written as PEM text.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <string>

#include "base/openssl.hpp"

namespace quillmere::test_support {

// A certificate for `cn` over `key`, valid from `from` to `to` seconds from now, named as issued
// by `issuer` (by itself when none). The caller adds the extensions and signs it.
inline base::X509Cert new_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, long serial,
                               long from, long to) {
  base::X509Cert c(X509_new());
  if (!c) throw std::runtime_error("no memory for a certificate");
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), to);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  return c;
}

// One extension in OpenSSL's configuration syntax ("critical,CA:TRUE"), as `issuer` gives it.
inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("bad certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

namespace detail {
template <class Write>
std::string pem_text(Write write) {
  base::CHandle<BIO, BIO_free_all> b(BIO_new(BIO_s_mem()));
  if (!b || write(b.get()) != 1) throw std::runtime_error("PEM writing failed");
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}
}  // namespace detail

inline std::string pem_of(X509* cert) {
  return detail::pem_text([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
}

inline std::string pem_of(EVP_PKEY* key) {
  return detail::pem_text([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

}  // namespace quillmere::test_support
