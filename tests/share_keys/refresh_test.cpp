// The share-key refresh against the fake service over HTTPS on loopback: fresh wraps, the
// fallback to stored wraps, the signer keys (pinned, served, fetched once) and the failures.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "fakes/fake_service.hpp"
#include "fakes/service_client.hpp"
#include "fixture.hpp"
#include "store/share_wraps.hpp"

namespace quillmere::share_keys::test {
namespace {

using Reason = WrapCheckReason;

records::ServedWrap served(const WrapIn& w, bool with_key = true) {
  records::ServedWrap s;
  s.shareId = w.shareId;
  s.kind = w.kind;
  s.version = w.version;
  s.wrappedPrivateKey = w.wrapped;
  s.ownerUsername = w.ownerUsername;
  s.signerUsername = w.signerUsername;
  if (with_key) s.signerPublicKeyArmored = w.signerPublicKeyArmored;
  s.shareFingerprint = w.shareFingerprint;
  return s;
}

std::string served_json(const std::vector<records::ServedWrap>& keys) {
  return records::write(records::ServedWraps{keys});
}

// A wrap of a share of bob's signed by mallory's key under the given name.
WrapIn signed_by_mallory(const std::string& name, const std::string& kind) {
  Wrapped base = bob_wraps_for_alice("m-" + kind, 1, kind);
  records::WrapBody body = base.body;
  body.signer = name;
  WrapIn w = base.envelope;
  w.signerUsername = name;
  w.signerPublicKeyArmored.reset();
  w.wrapped =
      seal(&mallory().key, std::string(records::write_wrap_body(body).view()), alice().pub());
  return w;
}

std::vector<std::optional<Reason>> reasons(const std::vector<ShareLoadResult>& results) {
  std::vector<std::optional<Reason>> out;
  for (const auto& r : results) out.push_back(r.reason);
  return out;
}

class Refresh : public ::testing::Test {
 protected:
  fakes::FakeService svc{net::testing::test_ca()};
  std::unique_ptr<net::HttpClient> client = net::testing::client_for(svc);
  std::string base = net::testing::service_url(svc, "");
  TestStore store;

  void serve(int status, std::string body) {
    svc.route("GET", "/api/shares/keys",
              [status, body](const fakes::Request&) { return fakes::Reply::json(status, body); });
  }
  void serve_dropped() {
    svc.route("GET", "/api/shares/keys", [](const fakes::Request&) {
      fakes::Reply r;
      r.drop = fakes::Reply::Drop::BeforeHead;
      return r;
    });
  }
  Result<std::vector<ShareLoadResult>> run(const WithStore& with) {
    return refresh(base, *client, alice_state(), with);
  }
  std::size_t requests_to(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& r : svc.requests()) n += r.target.starts_with(prefix);
    return n;
  }
  std::vector<store::ShareWrapRow> stored() {
    auto rows = store::list_share_wraps(store.db());
    EXPECT_TRUE(rows);
    return rows.value_or(std::vector<store::ShareWrapRow>{});
  }
  std::size_t opened() {
    auto g = alice_state().lock();
    return g.get()->opened_share_keys.size();
  }
};

TEST_F(Refresh, FreshWrapsAreCheckedStoredAndLogged) {
  auto logs = std::make_unique<TempDir>();
  base::init_app_log({logs->path(), "Quillmere", "test"});

  Wrapped good = bob_wraps_for_alice("r", 4);
  WrapIn no_fpr = bob_wraps_for_alice("s", 2).envelope;
  no_fpr.shareFingerprint.clear();
  records::ServedWrap without_fpr = served(no_fpr);
  without_fpr.shareFingerprint.reset();
  serve(200, served_json({served(good.envelope), without_fpr}));

  auto results = run(store.access());
  ASSERT_TRUE(results) << results.error().chain();
  EXPECT_EQ(reasons(*results),
            (std::vector<std::optional<Reason>>{std::nullopt, Reason::FingerprintMismatch}));
  EXPECT_EQ(opened(), 1u);
  EXPECT_EQ(store.pinned_fpr("bob"), bob().fpr());
  EXPECT_EQ(requests_to("/api/keys/"), 0u);  // the served key was enough

  // Every served wrap is kept, the failing one too, without the signer key.
  auto rows = stored();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].share_id, "r");
  EXPECT_EQ(rows[0].wrapped, good.envelope.wrapped);
  EXPECT_EQ(rows[1].share_fingerprint, "");

  auto path = base::app_log_path();
  ASSERT_TRUE(path);
  std::ifstream in(*path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find(" share key check failed: share s v2 (fingerprint_mismatch)\n"),
            std::string::npos)
      << text.str();
  EXPECT_EQ(text.str().find("share r v4"), std::string::npos);

  // Closed store: the same wraps are checked without pins and nothing is written.
  TestStore closed;
  closed.close();
  results = run(closed.access());
  ASSERT_TRUE(results);
  EXPECT_EQ(results->size(), 2u);
  EXPECT_TRUE(results->at(0).ok);
}

TEST_F(Refresh, StoredWrapsServeWhenTheServiceCannotBeUsed) {
  Wrapped good = bob_wraps_for_alice("r", 4);
  WrapIn by_mallory = signed_by_mallory("mallory", "chat");
  // Last refresh's wraps; bob is pinned, mallory is not.
  serve(200, served_json({served(good.envelope), served(by_mallory, false)}));
  svc.route("GET", "/api/keys/*",
            [](const fakes::Request&) { return fakes::Reply::json(404, "{}"); });
  ASSERT_TRUE(run(store.access()));
  const auto before = stored();

  std::function<void()> failures[] = {
      [&] { serve(503, "{}"); },
      [&] { serve(200, R"({"keys":[{"shareId":1}]})"); },
      [&] { serve(200, "not json"); },
      [&] { serve_dropped(); },
  };
  for (std::size_t i = 0; i < std::size(failures); ++i) {
    failures[i]();
    svc.clear_requests();
    auto results = run(store.access());
    ASSERT_TRUE(results) << i;
    // Stored order (share id, version: "m-chat" before "r"); mallory's key is neither pinned
    // nor fetched offline.
    EXPECT_EQ(reasons(*results),
              (std::vector<std::optional<Reason>>{Reason::SignerKeyUnknown, std::nullopt}))
        << i;
    EXPECT_EQ(requests_to("/api/keys/"), 0u) << i;
    EXPECT_EQ(stored().size(), before.size()) << i;
    EXPECT_EQ(opened(), 1u) << i;
  }

  // Neither the service nor a store: nothing to check, and the opened keys are dropped.
  TestStore closed;
  closed.close();
  auto results = run(closed.access());
  ASSERT_TRUE(results);
  EXPECT_TRUE(results->empty());
  EXPECT_EQ(opened(), 0u);
}

TEST_F(Refresh, EachSignerIsLookedUpOnceAndPinnedKeysWin) {
  // Two wraps by one signer with a name that must stay one path segment.
  const std::string name = "m/x?y";
  WrapIn a = signed_by_mallory(name, "chat");
  WrapIn b = signed_by_mallory(name, "chat");
  b.shareId = "m-chat-2";
  std::string fetched_key = mallory().pub();
  svc.route("GET", "/api/keys/*", [&](const fakes::Request&) {
    return fakes::Reply::json(200, records::write(records::PublicKeyResponse{fetched_key}));
  });
  serve(200, served_json({served(a, false), served(b, false)}));

  auto results = run(store.access());
  ASSERT_TRUE(results);
  // b's body names share m-chat: only a passes.
  EXPECT_EQ(reasons(*results),
            (std::vector<std::optional<Reason>>{std::nullopt, Reason::WrongShare}));
  ASSERT_EQ(requests_to("/api/keys/"), 1u);
  EXPECT_EQ(svc.requests().back().target, "/api/keys/m%2Fx%3Fy/public");

  // A failed fetch leaves the signer without a key for all of its wraps.
  TestStore other;
  svc.route("GET", "/api/keys/*",
            [](const fakes::Request&) { return fakes::Reply::json(500, ""); });
  svc.clear_requests();
  results = run(other.access());
  ASSERT_TRUE(results);
  EXPECT_EQ(reasons(*results), (std::vector<std::optional<Reason>>{Reason::SignerKeyUnknown,
                                                                   Reason::SignerKeyUnknown}));
  EXPECT_EQ(requests_to("/api/keys/"), 1u);

  // bob pinned: a wrap under bob's name served with mallory's key is checked with bob's.
  Wrapped good = bob_wraps_for_alice("r", 4);
  serve(200, served_json({served(good.envelope)}));
  ASSERT_TRUE(run(store.access()));
  WrapIn swapped = signed_by_mallory("bob", "folder");
  swapped.signerPublicKeyArmored = mallory().pub();
  serve(200, served_json({served(swapped)}));
  svc.clear_requests();
  results = run(store.access());
  ASSERT_TRUE(results);
  EXPECT_EQ(reasons(*results), (std::vector<std::optional<Reason>>{Reason::BadSignature}));
  EXPECT_EQ(requests_to("/api/keys/"), 0u);
}

TEST_F(Refresh, WrapsWithoutASignerName) {
  WrapIn folder = bob_wraps_for_alice("n", 1).envelope;
  WrapIn chat = bob_wraps_for_alice("c", 1, "chat").envelope;
  WrapIn chat_no_owner = chat;
  chat_no_owner.ownerUsername = "";
  std::vector<records::ServedWrap> list;
  for (const auto* w : {&folder, &chat}) {
    auto s = served(*w);
    s.signerUsername.reset();
    s.signerPublicKeyArmored.reset();
    list.push_back(s);
  }
  serve(200, served_json(list));
  auto results = run(store.access());
  ASSERT_TRUE(results);
  EXPECT_EQ(reasons(*results),
            (std::vector<std::optional<Reason>>{Reason::SignerNotOwner, Reason::SignerKeyUnknown}));
  EXPECT_EQ(requests_to("/api/keys/"), 0u);
  EXPECT_EQ(stored().at(0).signer_username, "");
}

TEST_F(Refresh, LockedAndStoreFailures) {
  Wrapped good = bob_wraps_for_alice("r", 4);
  serve(200, served_json({served(good.envelope)}));
  ASSERT_TRUE(run(store.access()));
  ASSERT_EQ(stored().size(), 1u);

  // Locked: the requests still go out, then nothing is checked or written.
  crypto::CryptoState locked;
  WrapIn other = bob_wraps_for_alice("q", 1).envelope;
  serve(200, served_json({served(other), served(good.envelope)}));
  svc.clear_requests();
  auto r = refresh(base, *client, locked, store.access());
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "locked");
  EXPECT_EQ(requests_to("/api/shares/keys"), 1u);
  EXPECT_EQ(stored().size(), 1u);

  // The stored wraps cannot be rewritten: the held keys are replaced all the same.
  ASSERT_TRUE(store.db().exec(
      "CREATE TEMP TRIGGER no_wraps BEFORE INSERT ON share_wraps BEGIN SELECT RAISE(ABORT, "
      "'wraps are read-only'); END"));
  r = run(store.access());
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "wraps are read-only");
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(opened(), 2u);

  // The stored wraps cannot be read while the service is away.
  ASSERT_TRUE(store.db().exec("DROP TABLE share_wraps"));
  serve(503, "");
  r = run(store.access());
  ASSERT_FALSE(r);
  EXPECT_NE(error_text(r.error()).find("share_wraps"), std::string::npos) << error_text(r.error());
}

TEST_F(Refresh, CommandTakesTheClientsBase) {
  ASSERT_TRUE(client->set_base(base));
  Wrapped good = bob_wraps_for_alice("r", 4);
  serve(200, served_json({served(good.envelope)}));
  auto results = share_refresh(alice_state(), store.access(), *client);
  ASSERT_TRUE(results) << results.error().chain();
  EXPECT_EQ(results->size(), 1u);
  EXPECT_EQ(requests_to("/api/shares/keys"), 1u);
}

}  // namespace
}  // namespace quillmere::share_keys::test
