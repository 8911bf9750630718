// Server-certificate verifiers of the mail connections: one interface, three kinds.
//
//   auto v = std::make_shared<PinnedCertVerifier>(account.tlsPinnedCert.value());
//   auto c = std::make_shared<CapturingCertVerifier>();   // the probe keeps this reference
//   ... handshake ...
//   std::optional<Bytes> der = c->captured();
//
// The TLS client calls verify() once per handshake, on the thread that drives the handshake,
// with the certificates as the server presented them. Only the certificate decision is
// replaced: the handshake's signature checks stay in force, so a server must still prove that it
// holds the key of the certificate it presents. A verifier serves one connection.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/openssl.hpp"

namespace quillmere::mail {

using Bytes = std::vector<std::uint8_t>;

// What the server presented: its end-entity certificate and the others it sent with it.
struct PresentedCerts {
  Bytes leaf_der;
  std::vector<Bytes> intermediates_der;
  // The name the connection presents and, for the roots verifier, checks the certificate
  // against: a DNS name or an IP address in text form.
  std::string server_name;
};

// A DER certificate, exactly (no bytes after it); null when the bytes are not one.
base::X509Cert parse_der_certificate(const Bytes& der);
// Verifies the presented chain against the store for a server; the certificate's name is
// checked against the presented name when check_host. Extra X509_V_FLAG_ values in flags.
Result<void> verify_presented_chain(X509_STORE* store, const PresentedCerts& presented,
                                    bool check_host, unsigned long flags = 0);

class CertVerifier {
 public:
  virtual ~CertVerifier() = default;
  // The type's name and its fields, for logs (never the certificate bytes in full).
  virtual std::string describe() const = 0;
  // Accepts the certificate or fails with the reason.
  virtual Result<void> verify(const PresentedCerts& presented) = 0;
};

// The trusted roots: chain, validity and host name checked against a set of root certificates.
// The default set is the system's CA bundle (Debian's ca-certificates, Mozilla's
// server-authentication roots), which stands in for a built-in copy of that list.
class RootsCertVerifier final : public CertVerifier {
 public:
  static constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
  explicit RootsCertVerifier(std::string ca_file = kSystemBundle);
  std::string describe() const override;
  Result<void> verify(const PresentedCerts& presented) override;

 private:
  std::string ca_file_;
};

// Exactly one certificate, byte for byte: no chain, expiry, usage or host name is looked at.
class PinnedCertVerifier final : public CertVerifier {
 public:
  static constexpr const char* kMismatch =
      "server certificate does not match the one trusted for this account";
  explicit PinnedCertVerifier(Bytes pinned_der) : pinned_der_(std::move(pinned_der)) {}
  std::string describe() const override;
  Result<void> verify(const PresentedCerts& presented) override;

 private:
  Bytes pinned_der_;
};

// Accepts whatever the server presents and keeps the end-entity certificate (the last one seen).
class CapturingCertVerifier final : public CertVerifier {
 public:
  std::string describe() const override;
  Result<void> verify(const PresentedCerts& presented) override;
  std::optional<Bytes> captured() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Bytes> captured_;
};

}  // namespace quillmere::mail
