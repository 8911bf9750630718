/*
 * Creates a throwaway CA and one server certificate signed by it, and returns both with the
 * server's private key as PEM text. The CA's private key is not returned, so no further
 * certificates can be issued from the result.
 */
#include "fakes/test_ca.hpp"
#include "base/openssl.hpp"
#include "support/x509.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace quillmere::fakes {

namespace {

using Key = base::EvpPkey;
using Cert = base::X509Cert;
using test_support::add_ext;
using test_support::pem_of;

Key make_key() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) throw std::runtime_error("EC key generation failed");
  return k;
}

// A null issuer is used for the self-signed CA. The validity runs from 3600 seconds ago, which
// tolerates a small clock difference, to 86400 seconds ahead.
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, long serial) {
  return test_support::new_cert(key, cn, issuer, serial, -3600, 86400);
}

}  // namespace

TestCa TestCa::make(const std::vector<std::string>& dns_names) {
  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "Quillmere Test CA", nullptr, 1);
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be set before the server certificate is made, whose authority key identifier is taken
  // from this one.
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the extensions; one added later would
  // invalidate it.
  X509_sign(ca.get(), ca_key.get(), EVP_sha256());

  Key key = make_key();
  Cert cert =
      make_cert(key.get(), dns_names.empty() ? "localhost" : dns_names[0].c_str(), ca.get(), 2);
  std::string san;
  // Two names a and b give "DNS:a,DNS:b".
  for (const auto& n : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  add_ext(cert.get(), ca.get(), NID_subject_alt_name, san.c_str());
  add_ext(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_ext(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  X509_sign(cert.get(), ca_key.get(), EVP_sha256());

  return TestCa{pem_of(ca.get()), pem_of(cert.get()), pem_of(key.get())};
}

}  // namespace quillmere::fakes
