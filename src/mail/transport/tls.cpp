#include "mail/transport/tls.hpp"

#include <arpa/inet.h>

namespace quillmere::mail {
namespace {

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// A DNS name as a TLS client accepts one for SNI and certificate checks: ASCII labels of 1 to
// 63 letters, digits, hyphens or underscores, not beginning or ending with a hyphen, at most 253
// characters, an optional final dot, and a last label that is not all digits.
bool is_dns_name(const std::string& host) {
  std::string_view s = host;
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  std::string_view last;
  while (start <= s.size()) {
    std::size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view label = s.substr(start, end - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!label_char(c)) return false;
    last = label;
    start = end + 1;
  }
  bool all_digits = true;
  for (char c : last)
    if (c < '0' || c > '9') all_digits = false;
  return !all_digits;
}

}  // namespace

bool is_ip_address(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

TlsConfig mail_tls_config(const std::optional<std::vector<std::uint8_t>>& pinned_der) {
  if (pinned_der && !pinned_der->empty())
    return TlsConfig{std::make_shared<PinnedCertVerifier>(*pinned_der), true};
  return TlsConfig{std::make_shared<RootsCertVerifier>(), false};
}

Result<std::string> mail_server_name(const std::string& host, bool pinned) {
  if (is_ip_address(host) || is_dns_name(host)) return host;
  if (pinned) return std::string("pinned.invalid");
  return fail("invalid server name: " + host);
}

}  // namespace quillmere::mail
