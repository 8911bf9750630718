// fake-service as its own process with the demo account, reached by the product's API client
// built the way the application builds it (QM_SERVICE_URL and QM_TEST_CA), over HTTPS with the
// CA the process wrote: sign-in with the code from the test-only path, the kept key unlocked
// with the demo passphrase, the demo mail's headers decrypted from the change feed, the shared
// folder's wraps checked and its file opened with the share key; and a restart that keeps the
// state, the CA and the session.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/base64.hpp"
#include "crypto/crypto.hpp"
#include "share_keys/share_keys.hpp"
#include "support/probe_client.hpp"
#include "user_client.hpp"

#ifndef QM_FAKE_SERVICE_EXE
#error "QM_FAKE_SERVICE_EXE must name the fake-service executable"
#endif
#ifndef QM_COMMAND_PROBE
#error "QM_COMMAND_PROBE must name the command-probe executable"
#endif

namespace quillmere::service_model::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Process {
 public:
  explicit Process(const fs::path& dir) : dir_(dir) {
    fs::remove(dir_ / "port");
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string state = (dir_ / "state").string(), port = (dir_ / "port").string(),
                  ca = (dir_ / "ca.pem").string(), log = (dir_ / "log.txt").string();
      std::freopen(log.c_str(), "a", stdout);
      std::freopen(log.c_str(), "a", stderr);
      ::execl(QM_FAKE_SERVICE_EXE, QM_FAKE_SERVICE_EXE, "--state", state.c_str(), "--port-file",
              port.c_str(), "--ca-out", ca.c_str(), "--seed", "demo", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The port file appears once the service listens (the demo keys take a moment).
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      std::string text = read_file(dir_ / "port");
      if (!text.empty() && text.back() == '\n') {
        port_ = static_cast<std::uint16_t>(std::stoi(text));
        break;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~Process() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + 10s;
    while (::waitpid(pid_, nullptr, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
  }
  std::uint16_t port() const { return port_; }
  std::string log() const { return read_file(dir_ / "log.txt"); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

class ProcessForm : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() /
                 ("qm-fake-service-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  ProcessForm() {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~ProcessForm() override {
    ::unsetenv("QM_SERVICE_URL");
    ::unsetenv("QM_TEST_CA");
    fs::remove_all(dir);
  }
  // The application's client: the test hooks read the service's address and CA.
  std::unique_ptr<net::HttpClient> app_client(std::uint16_t port) {
    ::setenv("QM_SERVICE_URL", ("https://127.0.0.1:" + std::to_string(port)).c_str(), 1);
    ::setenv("QM_TEST_CA", (dir / "ca.pem").c_str(), 1);
    return must(net::HttpClient::create());
  }
  // The code from the test-only path of the running service.
  static std::optional<std::string> code_over_http(UserClient& c, const std::string& user) {
    auto r = c.get("/__test/codes?username=" + user);
    if (r.status != 200) return std::nullopt;
    return member(r.body, "code");
  }
};

TEST_F(ProcessForm, DemoAccountOverHttpsWithTheWrittenCa) {
  Process svc(dir);
  ASSERT_NE(svc.port(), 0) << svc.log();
  auto http = app_client(svc.port());
  std::string base = http->base_url();  // the built-in base: the override only redirects it
  UserClient demo(std::move(http), base, "demo");
  auto verified = demo.sign_in([&](const std::string& u) { return code_over_http(demo, u); });
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(member(demo.get("/api/auth/me").body, "username"), "demo");
  EXPECT_NE(svc.log().find("sign-in code for demo"), std::string::npos);

  crypto::CryptoState state;
  base::SecretString passphrase(std::string("quillmere-demo"));
  state.replace(must(crypto::unlock_private_key(member(verified.body, "encryptedPrivateKeyArmored"), passphrase)));

  // The demo mail in the change feed, its headers encrypted to demo's key.
  auto page = demo.next_page();
  ASSERT_EQ(page.changes.size(), 3u);
  std::vector<std::string> subjects;
  {
    auto guard = state.lock();
    for (const auto& m : page.changes) {
      auto text = must(crypto::decrypt_text(*guard.get(), m.headersBlob));
      subjects.push_back(must(records::parse_headers(text)).subject);
    }
  }
  EXPECT_NE(std::find(subjects.begin(), subjects.end(), "Welcome to Quillmere"), subjects.end());
  ASSERT_EQ(page.shares.size(), 1u);

  // The shared folder: its wraps pass the product's checks, and its file opens with the key.
  auto results = must(share_keys::refresh(base, demo.http(), state, [](const auto&) -> Result<void> {
    return base::fail(std::string(store::kStoreNotOpen));
  }));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].ok) << (results[0].reason ? std::string(records::reason_code(*results[0].reason)) : "");
  auto folders = must(records::parse_value(demo.get("/api/folders").body));
  std::string team;
  for (const auto& row : *folders.find("rows")->array())
    if (!row.find("shareId")->is_null()) team = *row.find("id")->string();
  ASSERT_FALSE(team.empty());
  auto listing = must(records::parse_value(demo.get("/api/files?folder=" + team).body));
  const auto& rows = *listing.find("rows")->array();
  ASSERT_EQ(rows.size(), 1u);
  auto file = demo.get("/api/files/" + *rows[0].find("id")->string());
  auto blob = must(base::base64_decode_strict(member(file.body, "ciphertextBlob")));
  auto guard = state.lock();
  auto opened = must(crypto::decrypt_and_verify(*guard.get(), crypto::decryption_key_list(*guard.get()), blob, {}));
  EXPECT_NE(std::string(opened.plaintext.begin(), opened.plaintext.end()).find("Plans for the new year"),
            std::string::npos);
}

TEST_F(ProcessForm, RestartKeepsStateCaAndSession) {
  std::string ca_before;
  std::unique_ptr<UserClient> robin;
  {
    Process svc(dir);
    ASSERT_NE(svc.port(), 0) << svc.log();
    auto http = app_client(svc.port());
    std::string base = http->base_url();
    robin = std::make_unique<UserClient>(std::move(http), base, "robin");
    ASSERT_EQ(robin->sign_in([&](const std::string& u) { return code_over_http(*robin, u); }).status, 200);
    ASSERT_EQ(robin->send("POST", "/api/contacts", R"({"blob":"sealed contact"})", "contactsMutate").status, 200);
    ca_before = read_file(dir / "ca.pem");
  }
  Process again(dir);
  ASSERT_NE(again.port(), 0) << again.log();
  EXPECT_EQ(read_file(dir / "ca.pem"), ca_before);
  // A client of the new address with the old cookie jar is still signed in.
  auto http = app_client(again.port());
  ASSERT_TRUE(http->import_cookies(must(robin->http().export_cookies())));
  UserClient same(std::move(http), robin->base(), "robin");
  EXPECT_EQ(member(same.get("/api/auth/me").body, "username"), "robin");
  EXPECT_NE(same.get("/api/contacts").body.find("sealed contact"), std::string::npos);
  // The demo seed is not made twice.
  EXPECT_EQ(same.get("/api/keys/demo/public").status, 200);
}

// The application's commands in command-probe, pointed at the process: the manifest, and a
// sign-in carried out through proxied requests with the probe's own cookie jar.
TEST_F(ProcessForm, ReachedByCommandProbe) {
  Process svc(dir);
  ASSERT_NE(svc.port(), 0) << svc.log();
  quillmere::testing::CommandProbe::Options options;
  options.env["QM_SERVICE_URL"] = "https://127.0.0.1:" + std::to_string(svc.port());
  options.env["QM_TEST_CA"] = (dir / "ca.pem").string();
  quillmere::testing::CommandProbe probe(options);
  std::int64_t next = 1;
  auto run = [&](const std::string& cmd, const std::string& args) {
    std::int64_t id = next++;
    probe.send(id, cmd, args);
    return probe.wait(id);
  };
  std::string manifest = run("fetch_update_manifest", "{}");
  EXPECT_TRUE(manifest.starts_with("ok:")) << manifest;
  EXPECT_NE(manifest.find("minSupported"), std::string::npos);

  const std::string origin = "https://" + std::string(net::ALLOWED_HOSTS[0]);
  // One proxied request; answers (status, body).
  auto request = [&](const std::string& method, const std::string& path,
                     std::optional<std::string> body = std::nullopt, std::string token = "") {
    std::string req = "{\"req\":{\"method\":";
    records::write_string(method, req);
    req += ",\"url\":";
    records::write_string(origin + path, req);
    req += ",\"headers\":[";
    if (body) req += "[\"Content-Type\",\"application/json\"]";
    if (!token.empty()) {
      req += body ? "," : "";
      req += "[\"X-CSRF-Token\",";
      records::write_string(token, req);
      req += "]";
    }
    req += "]";
    if (body) {
      req += ",\"body\":";
      records::write_string(*body, req);
    }
    req += "}}";
    std::string reply = run("http_request", req);
    EXPECT_TRUE(reply.starts_with("ok:")) << reply;
    if (!reply.starts_with("ok:")) return std::pair<std::uint64_t, std::string>{0, ""};
    auto v = must(records::parse_value(reply.substr(3)));
    return std::pair{std::get<std::uint64_t>(v.find("status")->v), *v.find("body")->string()};
  };
  auto [status, tokens] = request("GET", "/api/auth/csrf-token");
  ASSERT_EQ(status, 200u);
  EXPECT_EQ(request("POST", "/api/auth/request-code", R"({"username":"robin"})").first, 200u);
  auto [found, code] = request("GET", "/__test/codes?username=robin");
  ASSERT_EQ(found, 200u) << code;
  auto [verified, answer] = request("POST", "/api/auth/verify",
                                    R"({"username":"robin","code":")" + member(code, "code") + "\"}",
                                    member(tokens, "authenticate"));
  ASSERT_EQ(verified, 200u) << answer;
  EXPECT_NE(member(answer, "encryptedPrivateKeyArmored").find("BEGIN PGP PRIVATE KEY"), std::string::npos);
  auto [me_status, me] = request("GET", "/api/auth/me");
  EXPECT_EQ(me_status, 200u);
  EXPECT_EQ(member(me, "username"), "robin");
}

TEST_F(ProcessForm, OverrideTakesOnlyLoopback) {
  for (const char* url : {"https://example.com:443", "http://127.0.0.1:1", "https://127.0.0.1", "https://127.0.0.1:x"}) {
    ::setenv("QM_SERVICE_URL", url, 1);
    auto c = net::HttpClient::create();
    EXPECT_FALSE(c) << url;
  }
}

}  // namespace
}  // namespace quillmere::service_model::test
