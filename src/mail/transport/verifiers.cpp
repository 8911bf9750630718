#include "mail/transport/verifiers.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/helpers.hpp"

namespace quillmere::mail {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

std::unique_ptr<X509, X509Free> parse_der(const Bytes& der) {
  const unsigned char* p = der.data();
  return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

bool is_ip_literal(const std::string& name) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
  if (!ip) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

std::string fingerprint_prefix(const Bytes& der) {
  return base::hex_encode(std::span(der.data(), std::min<std::size_t>(der.size(), 8)));
}

}  // namespace

RootsCertVerifier::RootsCertVerifier(std::string ca_file) : ca_file_(std::move(ca_file)) {}

std::string RootsCertVerifier::describe() const {
  return "RootsCertVerifier { roots: \"" + ca_file_ + "\" }";
}

Result<void> RootsCertVerifier::verify(const PresentedCerts& presented) {
  auto leaf = parse_der(presented.leaf_der);
  if (!leaf) return fail("invalid peer certificate encoding");
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store || X509_STORE_load_file(store.get(), ca_file_.c_str()) != 1) {
    ERR_clear_error();
    return fail("could not load the trusted root certificates");
  }
  std::unique_ptr<STACK_OF(X509), StackFree> chain(sk_X509_new_null());
  for (const Bytes& der : presented.intermediates_der) {
    auto c = parse_der(der);
    if (!c) return fail("invalid peer certificate encoding");
    sk_X509_push(chain.get(), c.release());
  }
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), chain.get()) != 1)
    return fail("could not set up certificate verification");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (is_ip_literal(presented.server_name))
    X509_VERIFY_PARAM_set1_ip_asc(param, presented.server_name.c_str());
  else
    X509_VERIFY_PARAM_set1_host(param, presented.server_name.c_str(), 0);
  if (X509_verify_cert(ctx.get()) == 1) return {};
  int err = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  return fail(std::string("invalid peer certificate: ") + X509_verify_cert_error_string(err));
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
  std::lock_guard lock(mutex_);
  captured_ = presented.leaf_der;
  return {};
}

std::optional<Bytes> CapturingCertVerifier::captured() const {
  std::lock_guard lock(mutex_);
  return captured_;
}

}  // namespace quillmere::mail
