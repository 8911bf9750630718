// The API client of the test build wired to a fake service on loopback: the allowed host names
// (and the update manifest's host) reach 127.0.0.1 at the service's port, and the test CA is the
// only trusted root. Header-only, for the tests of every module that talks to the service:
//
//   fakes::FakeService svc(net::testing::test_ca());
//   auto client = net::testing::client_for(svc);
//   client->set_base(net::testing::service_url(svc, ""));
#pragma once

#include <memory>
#include <string>

#include "fakes/fake_service.hpp"
#include "fakes/test_ca.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"

namespace quillmere::net::testing {

// The host of the update manifest.
inline std::string manifest_host() { return ParsedUrl::parse(UPDATE_MANIFEST_URL)->host(); }

inline const fakes::TestCa& test_ca() {
  static const fakes::TestCa ca =
      fakes::TestCa::make({std::string(ALLOWED_HOSTS[0]), std::string(ALLOWED_HOSTS[1]),
                           std::string(ALLOWED_HOSTS[2]), manifest_host()});
  return ca;
}

inline std::unique_ptr<HttpClient> client_for(const fakes::FakeService& svc, Limits limits = {},
                                              const std::string& ca_pem = test_ca().ca_pem,
                                              bool direct = true) {
  HttpClient::TestHooks hooks;
  hooks.direct = direct;
  hooks.ca_pem = ca_pem;
  for (auto host : ALLOWED_HOSTS)
    hooks.resolve.push_back(std::string(host) + ":" + std::to_string(svc.port()) + ":127.0.0.1");
  hooks.limits = limits;
  // The manifest's URL has no port: its connections go to the fake service's.
  hooks.connect_to.push_back(manifest_host() + ":443:127.0.0.1:" + std::to_string(svc.port()));
  auto c = HttpClient::create_for_tests(std::move(hooks));
  return c ? std::move(*c) : nullptr;
}

// "https://{first allowed host}:{port}{path}".
inline std::string service_url(const fakes::FakeService& svc, const std::string& path) {
  return svc.url(ALLOWED_HOSTS[0], path);
}

// Short limits so that time-out tests take about a second.
inline Limits quick_limits() {
  Limits l;
  l.send_base = std::chrono::milliseconds(1000);
  l.per_32k = std::chrono::milliseconds(1000);
  l.piece = std::chrono::milliseconds(700);
  return l;
}

}  // namespace quillmere::net::testing
