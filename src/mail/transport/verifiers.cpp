/*
 * Decides whether a server's certificate is accepted, by root certificates, by equality with a
 * pinned one, or by recording it. The TLS handshake hands each verifier the presented DER bytes;
 * only the roots verifier parses them, through verify_presented_chain, which builds a fresh
 * OpenSSL verification for the call. A failed result carries the text that the handshake reports.
 */
#include "mail/transport/verifiers.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/helpers.hpp"
#include "mail/transport/tls.hpp"

namespace quillmere::mail {
namespace {

// Frees the certificates along with the stack, which owns them once they are pushed.
void free_chain(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }

// Shows the first eight bytes of the certificate itself, not of a digest; fewer when it is
// shorter.
std::string fingerprint_prefix(const Bytes& der) {
  return base::hex_encode(std::span(der.data(), std::min<std::size_t>(der.size(), 8)));
}

}  // namespace

base::X509Cert parse_der_certificate(const Bytes& der) {
  const unsigned char* p = der.data();
  base::X509Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 stops after one certificate and leaves p there, so p short of the end means extra
  // bytes.
  if (cert && p != der.data() + der.size()) cert.reset();  // bytes after the certificate
  return cert;
}

Result<void> verify_presented_chain(X509_STORE* store, const PresentedCerts& presented,
                                    bool check_host, unsigned long flags) {
  base::X509Cert leaf = parse_der_certificate(presented.leaf_der);
  if (!leaf) return fail("invalid peer certificate encoding");
  CHandle<STACK_OF(X509), free_chain> chain(sk_X509_new_null());
  for (const Bytes& der : presented.intermediates_der) {
    base::X509Cert c = parse_der_certificate(der);
    if (!c) return fail("invalid peer certificate encoding");
    // release hands the certificate to the stack; keeping it in c as well would free it twice.
    sk_X509_push(chain.get(), c.release());
  }
  base::X509StoreCtx ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf.get(), chain.get()) != 1)
    return fail("could not set up certificate verification");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (flags) X509_VERIFY_PARAM_set_flags(param, flags);
  if (check_host) {
    // An address is compared with the certificate's IP entries and a name with its DNS names, so
    // each needs its own setter.
    if (is_ip_address(presented.server_name))
      X509_VERIFY_PARAM_set1_ip_asc(param, presented.server_name.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, presented.server_name.c_str(), 0);
  }
  if (X509_verify_cert(ctx.get()) == 1) return {};
  int err = X509_STORE_CTX_get_error(ctx.get());
  // The reason is already in err; the thread's error queue is emptied so that the handshake around
  // this call does not meet stale entries.
  ERR_clear_error();
  return fail(std::string("invalid peer certificate: ") + X509_verify_cert_error_string(err));
}

RootsCertVerifier::RootsCertVerifier(std::string ca_file) : ca_file_(std::move(ca_file)) {}

std::string RootsCertVerifier::describe() const {
  return "RootsCertVerifier { roots: \"" + ca_file_ + "\" }";
}

Result<void> RootsCertVerifier::verify(const PresentedCerts& presented) {
  // The file is read again for each verification, so a changed bundle counts from the next one. A
  // bundle that cannot be loaded refuses the certificate.
  base::X509Store store(X509_STORE_new());
  if (!store || X509_STORE_load_file(store.get(), ca_file_.c_str()) != 1) {
    ERR_clear_error();
    return fail("could not load the trusted root certificates");
  }
  return verify_presented_chain(store.get(), presented, true);
}

std::string PinnedCertVerifier::describe() const {
  return "PinnedCertVerifier { pinned_der: " + std::to_string(pinned_der_.size()) + " bytes " +
         fingerprint_prefix(pinned_der_) + "… }";
}

Result<void> PinnedCertVerifier::verify(const PresentedCerts& presented) {
  if (presented.leaf_der == pinned_der_) return {};
  return fail(kMismatch);
}

std::string CapturingCertVerifier::describe() const {
  std::lock_guard lock(mutex_);
  return "CapturingCertVerifier { captured: " +
         (captured_ ? std::to_string(captured_->size()) + " bytes" : std::string("none")) + " }";
}

Result<void> CapturingCertVerifier::verify(const PresentedCerts& presented) {
  // The lock lets the holder of the other reference call captured() from another thread while a
  // handshake runs.
  std::lock_guard lock(mutex_);
  captured_ = presented.leaf_der;
  return {};
}

std::optional<Bytes> CapturingCertVerifier::captured() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, made under the lock; it holds nothing until verify has run.
  return captured_;
}

}  // namespace quillmere::mail
