// A certificate authority made at test time, and server certificates it signs.
#pragma once

#include <string>
#include <vector>

namespace quillmere::fakes {

struct TestCa {
  std::string ca_pem;           // the CA certificate, for the client to trust
  std::string server_cert_pem;  // a server certificate for the given names
  std::string server_key_pem;

  // A fresh CA (P-256) and a server certificate whose subject alternative names are the given
  // DNS names, valid from an hour ago for a day.
  static TestCa make(const std::vector<std::string>& dns_names);
};

}  // namespace quillmere::fakes
