// One user of the service model as a client sees it: its own API client (so its own cookie
// jar), the sign-in by one-time code, the anti-forgery tokens of its session, and requests in
// the shapes the product sends them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "fakes/model.hpp"
#include "fakes/service_client.hpp"
#include "net/request.hpp"
#include "records/json.hpp"
#include "records/sync.hpp"
#include "support/must.hpp"

namespace quillmere::service_model::test {

using test_support::must;

inline std::string member(const std::string& json, std::string_view key) {
  auto v = must(records::parse_value(json));
  const records::Value* m = v.find(key);
  if (m == nullptr || m->string() == nullptr) return {};
  return *m->string();
}

class UserClient {
 public:
  // code_of gives the user's latest sign-in code (the model's, or its test-only endpoint's).
  UserClient(std::unique_ptr<net::HttpClient> http, std::string base, std::string username)
      : http_(std::move(http)), base_(std::move(base)), username_(std::move(username)) {}

  const std::string& name() const { return username_; }
  net::HttpClient& http() { return *http_; }
  const std::string& base() const { return base_; }

  net::WebResponse send(const std::string& method, const std::string& path,
                        std::optional<std::string> body = std::nullopt,
                        const std::string& scope = "", net::Headers extra = {}) {
    net::HttpRequest r{method, base_ + path, {}, std::move(body)};
    if (!scope.empty()) r.headers.emplace_back("X-CSRF-Token", token(scope));
    for (auto& h : extra) r.headers.push_back(std::move(h));
    if (r.body && !r.body->empty() && !r.body->starts_with("--"))
      r.headers.emplace_back("Content-Type", "application/json");
    return must(net::send_same_origin_request(*http_, r));
  }
  net::WebResponse get(const std::string& path) { return send("GET", path); }

  std::string token(const std::string& scope) {
    if (tokens_.empty()) load_tokens();
    return member(tokens_, scope);
  }
  void load_tokens() { tokens_ = get("/api/auth/csrf-token").body; }

  // Asks for a code and verifies it; answers the verify answer.
  net::WebResponse sign_in(const std::function<std::optional<std::string>(const std::string&)>& code_of) {
    load_tokens();
    auto sent = send("POST", "/api/auth/request-code", R"({"username":")" + username_ + R"("})");
    EXPECT_EQ(sent.status, 200) << sent.body;
    auto code = code_of(username_);
    if (!code) throw std::runtime_error("no sign-in code for " + username_);
    auto verified = verify(*code);
    load_tokens();  // the signed-in session has its own tokens
    return verified;
  }
  net::WebResponse verify(const std::string& code) {
    return send("POST", "/api/auth/verify",
                R"({"username":")" + username_ + R"(","code":")" + code + R"("})", "authenticate");
  }

  // The next change-feed page since the client's cursor; the cursor moves to its nextSeq.
  records::DeltaResponse next_page() {
    auto r = get("/api/sync/changes?since=" + std::to_string(cursor_));
    EXPECT_EQ(r.status, 200) << r.body;
    auto page = must(records::parse_delta_response(r.body));
    cursor_ = page.nextSeq;
    return page;
  }
  // Reads pages until an empty one.
  void catch_up() {
    for (int i = 0; i < 100; ++i) {
      auto p = next_page();
      if (records::is_last_page(p)) return;
    }
    ADD_FAILURE() << "change feed did not end";
  }
  std::int64_t cursor() const { return cursor_; }

 private:
  std::unique_ptr<net::HttpClient> http_;
  std::string base_;
  std::string username_;
  std::string tokens_;
  std::int64_t cursor_ = 0;
};

}  // namespace quillmere::service_model::test
