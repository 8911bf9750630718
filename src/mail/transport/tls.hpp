// The TLS settings of one mail connection.
//
//   TlsConfig cfg = mail_tls_config(account.tlsPinnedCert);   // roots, or the pin
//   std::string name = QM_TRY(mail_server_name(host, cfg.pinned));
//
// TLS 1.3 and 1.2 only, the library's default suites, groups and signature algorithms, no
// client certificate. A configuration serves one connection; nothing is cached between
// connections.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "mail/transport/verifiers.hpp"

namespace quillmere::mail {

struct TlsConfig {
  std::shared_ptr<CertVerifier> verifier;
  // A certificate is pinned: governs the choice of the server name.
  bool pinned = false;
};

// Not pinned (no certificate, or an empty one): the trusted roots with host-name checks.
// Pinned: exactly that certificate.
TlsConfig mail_tls_config(const std::optional<std::vector<std::uint8_t>>& pinned_der);

// The host when it is a DNS name or an IP address; else "pinned.invalid" when pinned, or
// "invalid server name: {}".
Result<std::string> mail_server_name(const std::string& host, bool pinned);

// Whether the text is an IP address literal (IPv4 dotted or IPv6).
bool is_ip_address(const std::string& host);

}  // namespace quillmere::mail
