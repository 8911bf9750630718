// fake-service: the service model as its own process, for the application and by-hand runs.
//
//   fake-service --state DIR --port-file FILE --ca-out FILE [--seed demo]
//
// Listens on 127.0.0.1 at a free port, written to the port file once the service is ready. The
// test CA is kept in the state folder (so a restart keeps it) and written to the CA file for
// the clients (QM_TEST_CA). Runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fakes/fake_service.hpp"
#include "fakes/model.hpp"
#include "fakes/seed.hpp"
#include "fakes/test_ca.hpp"
#include "net/url.hpp"
#include "records/json.hpp"

namespace fs = std::filesystem;
using namespace quillmere;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: fake-service --state DIR --port-file FILE --ca-out FILE [--seed demo]\n");
  return 2;
}

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool write_file(const fs::path& p, const std::string& text) {
  auto tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!(out << text)) return false;
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
  return !ec;
}

// The CA of an earlier run, or a new one for the service's hosts and the manifest's host.
fakes::TestCa load_or_make_ca(const fs::path& dir) {
  auto ca = read_file(dir / "ca.pem");
  auto cert = read_file(dir / "server.pem");
  auto key = read_file(dir / "server.key");
  if (ca && cert && key) return fakes::TestCa{*ca, *cert, *key};
  std::vector<std::string> names;
  for (auto h : net::ALLOWED_HOSTS) names.emplace_back(h);
  names.push_back(net::ParsedUrl::parse(net::UPDATE_MANIFEST_URL)->host());
  names.emplace_back("localhost");
  auto made = fakes::TestCa::make(names);
  write_file(dir / "ca.pem", made.ca_pem);
  write_file(dir / "server.pem", made.server_cert_pem);
  write_file(dir / "server.key", made.server_key_pem);
  fs::permissions(dir / "server.key", fs::perms::owner_read | fs::perms::owner_write);
  return made;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> state, port_file, ca_out;
  std::string seed;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--state")
      state = argv[++i];
    else if (a == "--port-file")
      port_file = argv[++i];
    else if (a == "--ca-out")
      ca_out = argv[++i];
    else if (a == "--seed")
      seed = argv[++i];
    else
      return usage();
  }
  if (!state || !port_file || !ca_out || (!seed.empty() && seed != "demo")) return usage();

  // The signals are taken synchronously below, in every thread.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::error_code ec;
  fs::create_directories(*state, ec);
  fakes::TestCa ca = load_or_make_ca(*state);
  if (!write_file(*ca_out, ca.ca_pem)) {
    std::fprintf(stderr, "fake-service: cannot write %s\n", ca_out->c_str());
    return 1;
  }
  fakes::ServiceModel model(*state / "model");
  if (seed == "demo") {
    auto seeded = fakes::seed_demo(model);
    if (!seeded) {
      std::fprintf(stderr, "fake-service: demo seed failed: %s\n", seeded.error().chain().c_str());
      return 1;
    }
    std::printf("fake-service: demo users \"demo\" and \"robin\", passphrase \"%s\"\n",
                fakes::demo_passphrase().c_str());
  }
  fakes::FakeService svc(ca);
  model.attach(svc);
  // The request log without bodies: tests count and order what reached the service.
  //   GET /__test/requests     [{"method","target","idempotencyKey"}...], oldest first
  //   DELETE /__test/requests  forgets them
  svc.record_bodies(false);
  svc.route("*", "/__test/requests", [&svc](const fakes::Request& r) {
    if (r.method == "DELETE") {
      svc.clear_requests();
      return fakes::Reply::text(204, "");
    }
    std::string out = "[";
    for (const auto& q : svc.requests()) {
      if (q.path.starts_with("/__test/")) continue;
      if (out.size() > 1) out += ',';
      out += "{\"method\":";
      records::write_string(q.method, out);
      out += ",\"target\":";
      records::write_string(q.target, out);
      out += ",\"idempotencyKey\":";
      records::write_string(q.header("idempotency-key"), out);
      out += '}';
    }
    out += ']';
    return fakes::Reply::json(200, out);
  });
  if (!write_file(*port_file, std::to_string(svc.port()) + "\n")) {
    std::fprintf(stderr, "fake-service: cannot write %s\n", port_file->c_str());
    return 1;
  }
  std::printf("fake-service: listening on https://127.0.0.1:%u (sign-in codes are printed here)\n",
              static_cast<unsigned>(svc.port()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  std::printf("fake-service: stopping\n");
  return 0;
}
