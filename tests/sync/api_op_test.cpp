// The request each outbox kind makes, the status classes and ids in request paths.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "sync/push.hpp"

namespace quillmere::sync::testing {
namespace {

// Builds one outbox row per case, turns it into a request with api_request_for and compares every
// part of the result with a table written out by hand. The rows differ only in kind and payload,
// so a difference between two requests comes from those alone. A second test separates a kind that
// makes no request from a payload that is an error, and a third maps HTTP statuses to what becomes
// of the row. No server is involved.
store::OutboxRow row(std::string kind, std::string payload) {
  store::OutboxRow r;
  r.id = 1;
  // A send is expected to carry this same text as its Idempotency-Key; the other kinds in the
  // table have no such header.
  r.opId = "0123456789abcdef0123456789abcdef";
  r.kind = std::move(kind);
  r.payloadJson = std::move(payload);
  return r;
}

TEST(ApiRequest, EachKindsMethodUrlHeadersAndBody) {
  // Two different tokens, so a mix-up shows: the mailbox kinds must carry MT and the file_ kinds
  // FT.
  const CsrfTokens tokens{"MT", "FT"};
  const std::string B = "https://app.example";
  struct Case {
    std::string kind, payload, method, url;
    std::vector<std::pair<std::string, std::string>> headers;
    // nullopt means a request without a body, which is not the same as an empty one.
    std::optional<std::string> body;
  };
  // Expected only where there is a body. Headers are compared as an ordered vector, so the token
  // comes first and this pair last.
  const std::pair<std::string, std::string> json{"Content-Type", "application/json"};
  // The payload of a send goes out untouched, even when it is not JSON, while move and flag build
  // a new body in which a missing value becomes an explicit null. In ids a slash turns into %2F
  // but a colon stays. The dots of "../../account" stay too, since without slashes they are no
  // path step, yet an id of just ".." becomes %2E%2E.
  const std::vector<Case> cases = {
      {"send", "not json at all", "POST", B + "/api/mailbox/send",
       {{"X-CSRF-Token", "MT"}, {"Idempotency-Key", "0123456789abcdef0123456789abcdef"}, json},
       "not json at all"},
      {"move", R"({"id":"m1"})", "PATCH", B + "/api/mailbox/messages/m1", {{"X-CSRF-Token", "MT"}, json},
       R"({"parentId":null})"},
      {"move", R"({"id":"m1","parentId":"a:inbox"})", "PATCH", B + "/api/mailbox/messages/m1",
       {{"X-CSRF-Token", "MT"}, json}, R"({"parentId":"a:inbox"})"},
      {"flag", R"({"id":"m1","flag":"red"})", "POST", B + "/api/mailbox/messages/m1/flag",
       {{"X-CSRF-Token", "MT"}, json}, R"({"flag":"red"})"},
      {"flag", R"({"id":"m1"})", "POST", B + "/api/mailbox/messages/m1/flag",
       {{"X-CSRF-Token", "MT"}, json}, R"({"flag":null})"},
      {"trash", R"({"id":"m1"})", "DELETE", B + "/api/mailbox/messages/m1", {{"X-CSRF-Token", "MT"}}, {}},
      {"unread", R"({"id":"m1"})", "POST", B + "/api/mailbox/messages/m1/mark-unread",
       {{"X-CSRF-Token", "MT"}}, {}},
      {"restore", R"({"id":"ext:a/b"})", "POST", B + "/api/mailbox/messages/ext:a%2Fb/restore",
       {{"X-CSRF-Token", "MT"}}, {}},
      {"mark_read", R"({"id":"m1"})", "POST", B + "/api/mailbox/messages/m1/mark-read",
       {{"X-CSRF-Token", "MT"}}, {}},
      {"file_move", R"({"id":"f1","parentId":"d2"})", "PATCH", B + "/api/files/f1",
       {{"X-CSRF-Token", "FT"}, json}, R"({"parentId":"d2"})"},
      {"file_rename", R"({"id":"f1","headersBlob":"B\"x"})", "PATCH", B + "/api/files/f1",
       {{"X-CSRF-Token", "FT"}, json}, R"({"headersBlob":"B\"x"})"},
      {"file_trash", R"({"id":"f1"})", "DELETE", B + "/api/files/f1", {{"X-CSRF-Token", "FT"}}, {}},
      {"file_delete", R"({"id":"f1"})", "DELETE", B + "/api/files/f1/permanent",
       {{"X-CSRF-Token", "FT"}}, {}},
      {"file_restore", R"({"id":"f1"})", "POST", B + "/api/files/f1/restore", {{"X-CSRF-Token", "FT"}}, {}},
      // Ids that would retarget the request stay inside their one path segment.
      {"file_trash", R"({"id":"f1/permanent"})", "DELETE", B + "/api/files/f1%2Fpermanent",
       {{"X-CSRF-Token", "FT"}}, {}},
      {"trash", R"({"id":"../../account"})", "DELETE", B + "/api/mailbox/messages/..%2F..%2Faccount",
       {{"X-CSRF-Token", "MT"}}, {}},
      {"trash", R"({"id":".."})", "DELETE", B + "/api/mailbox/messages/%2E%2E", {{"X-CSRF-Token", "MT"}}, {}},
      {"unread", R"({"id":"m1?x=1#f %"})", "POST", B + "/api/mailbox/messages/m1%3Fx%3D1%23f%20%25/mark-unread",
       {{"X-CSRF-Token", "MT"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.payload);
    auto req = must(api_request_for(B, tokens, row(c.kind, c.payload)));
    // Stops the test before the empty optional would be dereferenced below.
    ASSERT_TRUE(req);
    EXPECT_EQ(req->method, c.method);
    EXPECT_EQ(req->url, c.url);
    EXPECT_EQ(req->headers, c.headers);
    EXPECT_EQ(req->body, c.body);
  }
}

TEST(ApiRequest, UnknownKindsAndUnreadablePayloads) {
  const CsrfTokens tokens{"MT", "FT"};
  // The payload is valid, so the kind alone decides: it must match whole and in the same case. An
  // unknown kind is a success holding nullopt, not an error.
  for (const char* kind : {"file", "filex", "empty_folder", "delete_forever", "FILE_TRASH", ""})
    EXPECT_EQ(must(api_request_for("https://h", tokens, row(kind, R"({"id":"x"})"))), std::nullopt)
        << kind;
  // A known kind whose payload lacks its id is an error, and keys are case-sensitive: "ID" does
  // not count as "id".
  auto missing = api_request_for("https://h", tokens, row("trash", R"({"ID":"x"})"));
  ASSERT_FALSE(missing);
  EXPECT_NE(error_text(missing.error()).find("missing field `id`"), std::string::npos)
      << error_text(missing.error());
}

TEST(ApiRequest, StatusClasses) {
  // The values probe the edges of each class. 2xx is delivered up to 299; 4xx is permanent up to
  // 499 except 401, 408, 425 and 429, which may be tried again; the rest, from 100 to 600, is
  // transient.
  const std::vector<std::pair<int, PushOutcome>> cases = {
      {200, PushOutcome::Delivered}, {204, PushOutcome::Delivered}, {299, PushOutcome::Delivered},
      {100, PushOutcome::Transient}, {301, PushOutcome::Transient}, {304, PushOutcome::Transient},
      {400, PushOutcome::Permanent}, {401, PushOutcome::Transient}, {403, PushOutcome::Permanent},
      {404, PushOutcome::Permanent}, {408, PushOutcome::Transient}, {409, PushOutcome::Permanent},
      {425, PushOutcome::Transient}, {429, PushOutcome::Transient}, {499, PushOutcome::Permanent},
      {500, PushOutcome::Transient}, {503, PushOutcome::Transient}, {600, PushOutcome::Transient},
  };
  for (auto [status, outcome] : cases) EXPECT_EQ(classify_status(status), outcome) << status;
}

}  // namespace
}  // namespace quillmere::sync::testing
