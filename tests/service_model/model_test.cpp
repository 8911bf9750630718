// The service model over HTTPS on loopback, driven by the product's API client: sign-in codes,
// the change feed built from state, outbox operations applied with their outcomes, files with
// upload sessions, shares and their wraps, devices, and faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "fakes/model_impl.hpp"
#include "net/commands.hpp"
#include "net/uploads.hpp"
#include "records/sharing.hpp"
#include "user_client.hpp"

namespace quillmere::service_model::test {
namespace {

using fakes::Fault;
using fakes::ServiceModel;
using fakes::UserSpec;

class Model : public ::testing::Test {
 protected:
  fakes::FakeService svc{net::testing::test_ca()};
  ServiceModel model;

  Model() {
    model.attach(svc);
    for (const char* name : {"alice", "bob", "carol"})
      model.add_user(UserSpec{.username = name,
                              .public_key = std::string("key of ") + name,
                              .private_key = std::string("protected key of ") + name});
  }
  UserClient client(const std::string& name) {
    return UserClient(net::testing::client_for(svc), net::testing::service_url(svc, ""), name);
  }
  UserClient signed_in(const std::string& name) {
    auto c = client(name);
    auto r = c.sign_in([this](const std::string& u) { return model.sign_in_code(u); });
    EXPECT_EQ(r.status, 200) << r.body;
    return c;
  }
  // A message sent by `from` to the users named, with its self copy; answers the self copy's id.
  std::string send_mail(UserClient& from, std::vector<std::string> to, const std::string& key = "") {
    std::string deliveries;
    for (const auto& u : to) {
      if (!deliveries.empty()) deliveries += ",";
      deliveries += R"({"username":")" + u + R"(","headersBlob":"H-)" + u +
                    R"(","bodyBlob":"B","rawBlob":"R","attachments":[]})";
    }
    std::string body = R"({"to":[],"cc":[],"bcc":[],"internalDeliveries":[)" + deliveries +
                       R"(],"externalPlaintext":null,"externalEncrypted":null,"externalSigned":null,)"
                       R"("selfCopy":{"headersBlob":"H-self","bodyBlob":"B","rawBlob":"R","attachments":[]},)"
                       R"("fromMailboxId":null})";
    net::Headers extra;
    if (!key.empty()) extra.emplace_back("Idempotency-Key", key);
    auto r = from.send("POST", "/api/mailbox/send", body, "mailboxMutate", extra);
    EXPECT_EQ(r.status, 200) << r.body;
    return member(r.body, "id");
  }
};

std::set<std::string> ids(const std::vector<records::DeltaMessage>& changes) {
  std::set<std::string> out;
  for (const auto& m : changes) out.insert(m.id);
  return out;
}

TEST_F(Model, SignInCodeWorksOnceAndOpensASession) {
  auto alice = client("alice");
  EXPECT_EQ(alice.get("/api/auth/me").status, 401);

  alice.load_tokens();
  EXPECT_EQ(alice.send("POST", "/api/auth/request-code", R"({"username":"alice"})").status, 200);
  std::string code = model.sign_in_code("alice").value();
  // Without the token of its scope the verification is refused and the code stays usable.
  EXPECT_EQ(alice.send("POST", "/api/auth/verify", R"({"username":"alice","code":")" + code + "\"}").status, 403);

  auto ok = alice.verify(code);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body.find("\"keyStored\":true") != std::string::npos, true) << ok.body;
  EXPECT_EQ(member(ok.body, "encryptedPrivateKeyArmored"), "protected key of alice");
  EXPECT_FALSE(model.sign_in_code("alice"));
  EXPECT_EQ(member(alice.get("/api/auth/me").body, "username"), "alice");

  // The used code does not work again, not even from another client.
  auto other = client("alice");
  other.load_tokens();
  EXPECT_EQ(other.verify(code).status, 401);
  EXPECT_EQ(other.get("/api/auth/me").status, 401);

  // An unknown user is answered like a known one and gets no code.
  EXPECT_EQ(other.send("POST", "/api/auth/request-code", R"({"username":"nobody"})").status, 200);
  EXPECT_FALSE(model.sign_in_code("nobody"));
}

TEST_F(Model, WrongCodesUseUpTheCode) {
  auto bob = client("bob");
  bob.load_tokens();
  bob.send("POST", "/api/auth/request-code", R"({"username":"bob"})");
  std::string code = model.sign_in_code("bob").value();
  std::string wrong = code == "000000" ? "111111" : "000000";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(bob.verify(wrong).status, 401);
  EXPECT_EQ(bob.verify(code).status, 429);
  EXPECT_FALSE(model.sign_in_code("bob"));
}

TEST_F(Model, MailReachesTheFeedOfEveryoneWhoSeesIt) {
  model.share_mailbox(model.mailbox_of("alice"), "bob");  // bob reads alice's mailbox
  auto alice = signed_in("alice");
  auto bob = signed_in("bob");
  auto carol = signed_in("carol");
  for (auto* c : {&alice, &bob, &carol}) c->catch_up();

  std::string sent = send_mail(alice, {"carol"}, "op-1");
  // The delivery repeated with the same key changes nothing.
  EXPECT_EQ(send_mail(alice, {"carol"}, "op-1"), sent);

  auto a = alice.next_page();
  ASSERT_EQ(a.changes.size(), 1u);
  EXPECT_EQ(a.changes[0].id, sent);
  EXPECT_EQ(a.changes[0].folder, "Sent");
  EXPECT_EQ(a.changes[0].mailboxId, model.mailbox_of("alice"));
  EXPECT_EQ(ids(bob.next_page().changes), std::set<std::string>{sent});
  auto c = carol.next_page();
  ASSERT_EQ(c.changes.size(), 1u);
  EXPECT_EQ(c.changes[0].folder, "Inbox");
  EXPECT_EQ(c.changes[0].headersBlob, "H-carol");
  EXPECT_FALSE(c.changes[0].isRead);
  for (auto* u : {&alice, &bob, &carol}) EXPECT_TRUE(records::is_last_page(u->next_page()));

  // Outbox operations of alice on her sent copy, in the requests the push sends: each one shows
  // in the next page of alice and of bob, and never in carol's.
  struct Op {
    std::string kind, method, suffix, body;
    std::function<void(const records::DeltaMessage&)> check;
  };
  const std::string archive = model.mailbox_of("alice") + ":archive";
  std::vector<Op> ops = {
      {"move", "PATCH", "", R"({"parentId":")" + archive + "\"}",
       [](const auto& m) { EXPECT_EQ(m.folder, "Archive"); }},
      {"flag", "POST", "/flag", R"({"flag":"red"})", [](const auto& m) { EXPECT_EQ(m.flag, "red"); }},
      {"unread", "POST", "/mark-unread", "", [](const auto& m) { EXPECT_FALSE(m.isRead); }},
      {"mark_read", "POST", "/mark-read", "", [](const auto& m) { EXPECT_TRUE(m.isRead); }},
      {"trash", "DELETE", "", "",
       [](const auto& m) {
         EXPECT_EQ(m.folder, "Trash");
         EXPECT_TRUE(m.deletedAt);
       }},
      {"restore", "POST", "/restore", "",
       [](const auto& m) {
         EXPECT_EQ(m.folder, "Archive");
         EXPECT_FALSE(m.deletedAt);
       }},
      {"move", "PATCH", "", R"({"parentId":null})", [](const auto& m) { EXPECT_EQ(m.folder, "Inbox"); }},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.kind);
    std::optional<std::string> body;
    if (!op.body.empty()) body = op.body;
    auto r = alice.send(op.method, "/api/mailbox/messages/" + sent + op.suffix, body, "mailboxMutate");
    EXPECT_TRUE(r.status >= 200 && r.status < 300) << r.status << " " << r.body;
    for (auto* viewer : {&alice, &bob}) {
      auto page = viewer->next_page();
      ASSERT_EQ(page.changes.size(), 1u) << viewer->name();
      EXPECT_EQ(page.changes[0].id, sent);
      op.check(page.changes[0]);
    }
    EXPECT_TRUE(records::is_last_page(carol.next_page()));
  }

  // Outcomes the push classifies: an unknown message is refused (permanent), and a change made
  // with another scope's token is refused too.
  EXPECT_EQ(alice.send("POST", "/api/mailbox/messages/nope/mark-read", std::nullopt, "mailboxMutate").status, 404);
  EXPECT_EQ(alice.send("POST", "/api/mailbox/messages/" + sent + "/mark-read", std::nullopt, "filesMutate").status, 403);
  EXPECT_EQ(carol.send("DELETE", "/api/mailbox/messages/" + sent, std::nullopt, "mailboxMutate").status, 404);

  // Deleting for good leaves a tombstone in the feeds of alice and bob.
  EXPECT_EQ(alice.send("DELETE", "/api/mailbox/messages/" + sent + "/permanent", std::nullopt, "mailboxMutate").status, 204);
  for (auto* viewer : {&alice, &bob}) {
    auto page = viewer->next_page();
    ASSERT_EQ(page.tombstones.size(), 1u);
    EXPECT_EQ(page.tombstones[0].id, sent);
  }
  EXPECT_TRUE(records::is_last_page(carol.next_page()));
}

TEST_F(Model, FeedPagesAndFaults) {
  model.set_page_size(2);
  auto alice = signed_in("alice");
  auto bob = signed_in("bob");
  for (int i = 0; i < 5; ++i) send_mail(alice, {"bob"});

  std::vector<std::size_t> sizes;
  std::int64_t last = bob.cursor();
  for (int i = 0; i < 10; ++i) {
    auto page = bob.next_page();
    if (records::is_last_page(page)) break;
    EXPECT_GT(page.nextSeq, last);
    last = page.nextSeq;
    sizes.push_back(page.changes.size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));

  send_mail(alice, {"bob"});
  std::int64_t at = bob.cursor();
  model.inject(Fault{.path = "/api/sync/changes", .stall_cursor = true, .times = 1});
  auto stalled = bob.next_page();
  EXPECT_EQ(stalled.changes.size(), 1u);
  EXPECT_EQ(stalled.nextSeq, at);
  EXPECT_TRUE(records::cursor_stalls(stalled, at));

  model.inject(Fault{.path = "/api/sync/*", .status = 503, .times = 1});
  EXPECT_EQ(bob.get("/api/sync/changes?since=0").status, 503);
  model.inject(Fault{.path = "/api/sync/changes", .malformed = true, .times = 1});
  auto bad = bob.get("/api/sync/changes?since=0");
  EXPECT_FALSE(records::parse_delta_response(bad.body));
  model.inject(Fault{.path = "/api/sync/changes", .drop = fakes::Reply::Drop::BeforeHead});
  net::HttpRequest r{"GET", bob.base() + "/api/sync/changes?since=0", {}, std::nullopt};
  auto dropped = net::send_same_origin_request(bob.http(), r);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().outer(), net::UNREACHABLE);
  model.clear_faults();
  // A delay holds the answer back and changes nothing else.
  model.inject(Fault{.path = "/api/sync/changes", .delay = std::chrono::milliseconds(200), .times = 1});
  EXPECT_EQ(bob.next_page().changes.size(), 1u);
  EXPECT_TRUE(records::is_last_page(bob.next_page()));  // the faults are used up

  // A fault that lets the change happen loses only the answer: the repeat with the same key
  // finds the first delivery.
  model.inject(Fault{.path = "/api/mailbox/send", .status = 502, .apply = true, .times = 1});
  auto lost = alice.send("POST", "/api/mailbox/send",
                         R"({"internalDeliveries":[],"selfCopy":{"headersBlob":"h"}})", "mailboxMutate",
                         {{"Idempotency-Key", "op-lost"}});
  EXPECT_EQ(lost.status, 502);
  std::size_t before = model.message_count(model.mailbox_of("alice"));
  auto again = alice.send("POST", "/api/mailbox/send",
                          R"({"internalDeliveries":[],"selfCopy":{"headersBlob":"h"}})", "mailboxMutate",
                          {{"Idempotency-Key", "op-lost"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(model.message_count(model.mailbox_of("alice")), before);
}

TEST_F(Model, ShareWrapsGoToMembersOnly) {
  auto alice = signed_in("alice");
  auto bob = signed_in("bob");
  auto carol = signed_in("carol");
  auto made = alice.send("POST", "/api/folders", R"({"parentId":null,"headersBlob":"F"})", "filesMutate");
  ASSERT_EQ(made.status, 200) << made.body;
  std::string folder = member(made.body, "id");
  auto shared = alice.send(
      "POST", "/api/files/folders/" + folder + "/share",
      R"({"id":"s1","publicKey":"share key v1","members":[{"username":"bob","role":"reader"}],)"
      R"("wraps":[{"member":"alice","version":1,"memberFingerprint":"fa","wrapped":"W-alice"},)"
      R"({"member":"bob","version":1,"memberFingerprint":"fb","wrapped":"W-bob"}]})",
      "filesMutate");
  ASSERT_EQ(shared.status, 200) << shared.body;

  auto wraps_of = [](UserClient& u) {
    return must(records::parse_served_wraps(u.get("/api/shares/keys").body)).keys;
  };
  auto bobs = wraps_of(bob);
  ASSERT_EQ(bobs.size(), 1u);
  EXPECT_EQ(bobs[0].wrappedPrivateKey, "W-bob");
  EXPECT_EQ(bobs[0].ownerUsername, "alice");
  EXPECT_EQ(bobs[0].signerUsername, "alice");
  EXPECT_EQ(bobs[0].signerPublicKeyArmored, "key of alice");
  EXPECT_EQ(bobs[0].kind, "folder");
  EXPECT_TRUE(wraps_of(carol).empty());
  EXPECT_EQ(carol.get("/api/shares/s1").status, 404);
  EXPECT_EQ(bob.get("/api/shares/s1").status, 200);

  // The share reaches the members' feeds; bob sees the folder but may not write in it.
  auto page = bob.next_page();
  ASSERT_EQ(page.shares.size(), 1u);
  EXPECT_EQ(page.shares[0].shareId, "s1");
  EXPECT_TRUE(carol.next_page().shares.empty());
  EXPECT_NE(bob.get("/api/folders").body.find(folder), std::string::npos);
  EXPECT_EQ(carol.get("/api/folders").body.find(folder), std::string::npos);
  EXPECT_EQ(bob.send("POST", "/api/folders", R"({"parentId":")" + folder + R"(","headersBlob":"G"})", "filesMutate").status, 403);
  // Only the owner adds members; a new member needs a wrap of the current version.
  EXPECT_EQ(bob.send("POST", "/api/shares/s1/members", R"({"username":"carol","role":"reader","wraps":[]})", "sharesMutate").status, 403);
  EXPECT_EQ(alice.send("POST", "/api/shares/s1/members", R"({"username":"carol","role":"reader","wraps":[]})", "sharesMutate").status, 400);
  EXPECT_EQ(alice.send("POST", "/api/shares/s1/members",
                       R"({"username":"carol","role":"editor","wraps":[{"version":1,"memberFingerprint":"fc","wrapped":"W-carol"}]})",
                       "sharesMutate").status, 200);
  ASSERT_EQ(wraps_of(carol).size(), 1u);
  EXPECT_EQ(wraps_of(carol)[0].wrappedPrivateKey, "W-carol");

  // Bob removed: his wraps are no longer served, and a new key needs wraps for everyone left.
  EXPECT_EQ(alice.send("DELETE", "/api/shares/s1/members/bob", std::nullopt, "sharesMutate").status, 200);
  EXPECT_TRUE(wraps_of(bob).empty());
  bob.catch_up();
  EXPECT_NE(bob.get("/api/shares/s1").body.find("not_found"), std::string::npos);
  EXPECT_EQ(alice.send("POST", "/api/shares/s1/rotate",
                       R"({"version":2,"publicKey":"v2","wraps":[{"member":"alice","version":2,"wrapped":"W2-alice"}]})",
                       "sharesMutate").status, 400);
  EXPECT_EQ(alice.send("POST", "/api/shares/s1/rotate",
                       R"({"version":2,"publicKey":"v2","wraps":[{"member":"alice","version":2,"wrapped":"W2-alice"},)"
                       R"({"member":"carol","version":2,"wrapped":"W2-carol"}]})",
                       "sharesMutate").status, 200);
  auto carols = wraps_of(carol);
  ASSERT_EQ(carols.size(), 2u);
  EXPECT_EQ(carols[1].version, 2u);
  EXPECT_TRUE(wraps_of(bob).empty());
}

TEST_F(Model, FileOperationsInASharedFolder) {
  auto alice = signed_in("alice");
  auto bob = signed_in("bob");
  std::string folder = member(alice.send("POST", "/api/folders", R"({"parentId":null,"headersBlob":"F"})", "filesMutate").body, "id");
  std::string other = member(alice.send("POST", "/api/folders", R"({"parentId":null,"headersBlob":"O"})", "filesMutate").body, "id");
  ASSERT_EQ(alice.send("POST", "/api/files/folders/" + folder + "/share",
                       R"({"id":"s2","publicKey":"k","members":[{"username":"bob","role":"editor"}],)"
                       R"("wraps":[{"member":"bob","version":1,"wrapped":"w"}]})",
                       "filesMutate").status, 200);
  // Bob uploads into alice's folder with the product's single upload.
  auto up = must(net::upload_file(bob.http(), bob.base() + "/api/files", bob.token("filesMutate"), "HB", 3,
                                  folder, std::string("op-9"), net::StoredContent::inline_bytes({'a', 'b', 'c'}), {}));
  ASSERT_EQ(up.status, 200) << up.body;
  std::string file = member(up.body, "id");
  EXPECT_EQ(model.file_content(file), "abc");
  // The same operation again gives the same file.
  auto repeat = must(net::upload_file(bob.http(), bob.base() + "/api/files", bob.token("filesMutate"), "HB", 3,
                                      folder, std::string("op-9"), net::StoredContent::inline_bytes({'a', 'b', 'c'}), {}));
  EXPECT_EQ(member(repeat.body, "id"), file);

  auto revision = [](UserClient& u) {
    auto v = must(records::parse_value(u.get("/api/files/revision").body));
    return std::get<std::uint64_t>(v.find("revision")->v);
  };
  struct Op {
    std::string kind, method, suffix, body;
    int status;
  };
  // The file operations the push sends, with the outcome the service gives.
  std::vector<Op> ops = {
      {"file_rename", "PATCH", "", R"({"headersBlob":"HB2"})", 200},
      {"file_move", "PATCH", "", R"({"parentId":")" + other + "\"}", 409},  // out of the share
      {"file_move", "PATCH", "", R"({"parentId":"missing"})", 400},
      {"file_trash", "DELETE", "", "", 204},
      {"file_restore", "POST", "/restore", "", 200},
      {"file_delete", "DELETE", "/permanent", "", 204},
      {"file_trash", "DELETE", "", "", 404},  // gone for good
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.kind + " " + op.body);
    auto before_a = revision(alice), before_b = revision(bob);
    std::optional<std::string> body;
    if (!op.body.empty()) body = op.body;
    EXPECT_EQ(alice.send(op.method, "/api/files/" + file + op.suffix, body, "filesMutate").status, op.status);
    bool changed = op.status < 300;
    EXPECT_EQ(revision(alice) > before_a, changed);
    EXPECT_EQ(revision(bob) > before_b, changed);
  }
  EXPECT_FALSE(model.file_content(file));
}

TEST_F(Model, ResumableUploadThroughTheProduct) {
  auto alice = signed_in("alice");
  std::map<std::string, std::string> kv;
  net::UploadStore store;
  store.kv_get = [&](const std::string& k) -> std::optional<std::string> {
    auto it = kv.find(k);
    return it == kv.end() ? std::nullopt : std::optional(it->second);
  };
  store.kv_put = [&](const std::string& k, const std::string& v) { kv[k] = v; };
  base::Bytes content(net::SINGLE_UPLOAD_MAX + 5, 0);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
  net::UploadSessionRequest req;
  req.headersBlob = "HB";
  req.sizeBytes = content.size();
  req.opId = "op-big";

  // The first chunk's answer is lost after the service took it: the attempt fails, and the next
  // one resumes the saved session from the count the service reports.
  model.inject(Fault{.method = "PUT", .path = "/api/files/uploads/*", .drop = fakes::Reply::Drop::AfterHead,
                     .apply = true, .times = 1});
  auto first = net::resumable_upload(store, alice.http(), alice.base() + "/api/files", alice.token("filesMutate"),
                                     req, "upload_session:l1", net::StoredContent::inline_bytes(content), {});
  EXPECT_FALSE(first);
  auto done = must(net::resumable_upload(store, alice.http(), alice.base() + "/api/files",
                                         alice.token("filesMutate"), req, "upload_session:l1",
                                         net::StoredContent::inline_bytes(content), {}));
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, 200) << done->body;
  std::string file = member(done->body, "id");
  EXPECT_EQ(model.file_content(file), std::string(content.begin(), content.end()));
  EXPECT_EQ(kv["upload_session:l1"], "");

  // The same operation opened again is reported as done, without a chunk.
  kv.clear();
  auto again = must(net::resumable_upload(store, alice.http(), alice.base() + "/api/files",
                                          alice.token("filesMutate"), req, "upload_session:l2",
                                          net::StoredContent::inline_bytes(content), {}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "{\"id\":\"" + file + "\"}");

  // Replacing the content with a stale version is refused with the current one.
  auto stale = must(net::replace_blob(alice.http(), alice.base() + "/api/files/" + file + "/blob",
                                      alice.token("filesMutate"), std::nullopt, 1, 7,
                                      net::StoredContent::inline_bytes({'x'}), {}));
  EXPECT_EQ(stale.status, 409);
  EXPECT_NE(stale.body.find("\"currentVersion\":1"), std::string::npos);
  auto fresh = must(net::replace_blob(alice.http(), alice.base() + "/api/files/" + file + "/blob",
                                      alice.token("filesMutate"), std::nullopt, 1, 1,
                                      net::StoredContent::inline_bytes({'x'}), {}));
  EXPECT_EQ(fresh.status, 200);
  auto version = std::find_if(fresh.headers.begin(), fresh.headers.end(),
                              [](const auto& h) { return h.first == "x-file-version"; });
  ASSERT_NE(version, fresh.headers.end());
  EXPECT_EQ(version->second, "2");
}

TEST_F(Model, RevokedDeviceEndsItsSession) {
  auto alice = signed_in("alice");
  auto laptop = signed_in("alice");
  ASSERT_EQ(laptop.send("POST", "/api/devices", R"({"deviceId":"laptop-1","name":"Laptop"})", "devicesMutate").status, 200);
  auto list = alice.get("/api/devices");
  auto v = must(records::parse_value(list.body));
  const auto& devices = *v.find("devices")->array();
  ASSERT_EQ(devices.size(), 1u);
  std::string id = *devices[0].find("id")->string();
  EXPECT_EQ(alice.send("DELETE", "/api/devices/" + id, std::nullopt, "devicesMutate").status, 204);
  auto refused = laptop.get("/api/auth/me");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(member(refused.body, "error"), "device_revoked");
  EXPECT_EQ(alice.get("/api/auth/me").status, 200);
}

// Mail settings: a domain verified by its check, mailboxes and aliases on it with the service's
// refusals, the lock on a new mailbox, its mail folded into the primary one when it goes; the
// blocklist's entries filtering delivery; the contact form and the overrides in the profile.
TEST_F(Model, MailSettingsDomainsMailboxesAliasesBlocklistAndOverrides) {
  auto alice = signed_in("alice");
  auto bob = signed_in("bob");
  auto status = [](const net::WebResponse& r) { return r.status; };
  auto number = [](const records::Value* v) -> std::int64_t {
    if (v == nullptr) return -1;
    if (const auto* u = std::get_if<std::uint64_t>(&v->v)) return static_cast<std::int64_t>(*u);
    if (const auto* i = std::get_if<std::int64_t>(&v->v)) return *i;
    return -1;
  };
  auto code = [](const net::WebResponse& r) { return member(r.body, "error"); };

  EXPECT_EQ(code(alice.send("POST", "/api/domains", R"({"name":"not a domain"})", "domainsMutate")), "invalid_domain");
  auto added = alice.send("POST", "/api/domains", R"({"name":"Alice.Example"})", "domainsMutate");
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string domain = member(added.body, "id");
  EXPECT_EQ(member(added.body, "status"), "pending");
  EXPECT_EQ(code(bob.send("POST", "/api/domains", R"({"name":"alice.example"})", "domainsMutate")), "domain_taken");
  // A mailbox needs the domain verified; one check verifies it, a second one at once is too soon.
  const std::string add_box = R"({"domainId":")" + domain + R"(","localPart":"Sales"})";
  EXPECT_EQ(code(alice.send("POST", "/api/mailboxes", add_box, "mailboxesMutate")), "domain_not_ready");
  auto checked = alice.send("POST", "/api/domains/" + domain + "/check-now", "{}", "domainsMutate");
  ASSERT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(member(checked.body, "status"), "verified");
  EXPECT_EQ(code(alice.send("POST", "/api/domains/" + domain + "/check-now", "{}", "domainsMutate")), "too_soon");

  struct Refusal {
    std::string local_part, error;
  } refusals[] = {{"postmaster", "forbidden_name"}, {"no spaces", "invalid_local_part"}, {"-dash", "invalid_local_part"}};
  for (const auto& r : refusals)
    EXPECT_EQ(code(alice.send("POST", "/api/mailboxes",
                              R"({"domainId":")" + domain + R"(","localPart":")" + r.local_part + "\"}",
                              "mailboxesMutate")),
              r.error)
        << r.local_part;
  auto box = alice.send("POST", "/api/mailboxes", add_box, "mailboxesMutate");
  ASSERT_EQ(box.status, 201) << box.body;
  const std::string box_id = member(box.body, "id");
  EXPECT_EQ(member(box.body, "email"), "sales@alice.example");
  EXPECT_EQ(code(alice.send("POST", "/api/mailboxes", add_box, "mailboxesMutate")), "address_taken");
  EXPECT_EQ(status(bob.send("DELETE", "/api/mailboxes/" + box_id, std::nullopt, "mailboxesMutate")), 404);
  auto locked = alice.send("DELETE", "/api/mailboxes/" + box_id, std::nullopt, "mailboxesMutate");
  EXPECT_EQ(locked.status, 409);
  EXPECT_EQ(code(locked), "mailbox_locked");
  EXPECT_EQ(member(locked.body, "removableFrom"), member(box.body, "removableFrom"));

  // Settings of the new mailbox; an out-of-office reply needs a subject and a body.
  const std::string settings = "/api/mailboxes/" + box_id + "/settings";
  EXPECT_EQ(code(alice.send("PUT", settings, R"({"senderName":"Sales","signatureBlob":null,"ooo":{"enabled":true,"subject":null,"body":"away"}})", "mailboxesMutate")),
            "invalid_settings");
  auto saved = alice.send("PUT", settings, R"({"senderName":"Sales","signatureBlob":"SIG","ooo":{"enabled":true,"subject":"Away","body":"Back soon"}})", "mailboxesMutate");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(member(saved.body, "senderName"), "Sales");
  EXPECT_EQ(member(saved.body, "signatureBlob"), "SIG");
  auto listed = must(records::parse_value(alice.get("/api/mailboxes").body));
  ASSERT_NE(listed.find("mailboxes"), nullptr);
  EXPECT_EQ(listed.find("mailboxes")->array()->size(), 2u);
  EXPECT_EQ(number((*listed.find("domains")->array())[0].find("remaining")), 4);

  // Aliases point into a mailbox of the user's own.
  auto alias = alice.send("POST", "/api/aliases",
                          R"({"domainId":")" + domain + R"(","localPart":"hello","targetId":")" + box_id + "\"}",
                          "mailboxesMutate");
  ASSERT_EQ(alias.status, 201) << alias.body;
  EXPECT_EQ(member(alias.body, "targetEmail"), "sales@alice.example");
  EXPECT_EQ(code(alice.send("POST", "/api/mailboxes",
                            R"({"domainId":")" + domain + R"(","localPart":"hello"})", "mailboxesMutate")),
            "address_taken");
  EXPECT_EQ(alice.get("/api/aliases").body.find("hello@alice.example") != std::string::npos, true);
  EXPECT_EQ(status(alice.send("DELETE", "/api/aliases/" + member(alias.body, "id"), std::nullopt, "mailboxesMutate")), 204);
  EXPECT_EQ(status(alice.send("DELETE", "/api/aliases/" + member(alias.body, "id"), std::nullopt, "mailboxesMutate")), 404);

  // Mail of a removed mailbox moves to the primary one.
  model.edit([&](ServiceModel::Impl& impl) {
    auto& st = impl.st;
    for (auto& m : st.mailboxes)
      if (m.id == box_id) m.removableFrom = "2000-01-01T00:00:00Z";
    fakes::model::Message m;
    m.id = "m-sales";
    m.mailboxId = box_id;
    m.folder = "Inbox";
    st.messages.push_back(m);
  });
  EXPECT_EQ(status(alice.send("DELETE", "/api/mailboxes/" + box_id, std::nullopt, "mailboxesMutate")), 204);
  EXPECT_NE(model.message("m-sales"), std::nullopt);
  EXPECT_EQ(model.message("m-sales")->mailboxId, member(alice.get("/api/auth/me").body, "primaryMailboxId"));

  // Bob blocks alice's domain: her next letter lands in his Blocked folder.
  auto put = bob.send("PUT", "/api/blocklist",
                      R"({"blob":"ENCRYPTED","entries":[{"value":"quillmere.com","type":"domain"}]})", "blocklistMutate");
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(member(bob.get("/api/blocklist").body, "blob"), "ENCRYPTED");
  EXPECT_EQ(status(bob.send("PUT", "/api/blocklist", R"({"blob":"X","entries":[{"value":"a","type":"nick"}]})", "blocklistMutate")), 400);
  bob.next_page();
  send_mail(alice, {"bob"});
  auto page = bob.next_page();
  ASSERT_EQ(page.changes.size(), 1u);
  EXPECT_EQ(page.changes[0].folder, "Blocked");

  // The contact form's address is made once; the overrides come back in the profile.
  auto form = alice.send("PUT", "/api/settings/inbound-form", R"({"enabled":true,"requireVerification":true,"intro":"Hi"})", "settingsMutate");
  ASSERT_EQ(form.status, 200) << form.body;
  const std::string token = member(form.body, "token");
  EXPECT_FALSE(token.empty());
  auto again = alice.send("PUT", "/api/settings/inbound-form", R"({"enabled":false,"requireVerification":false,"intro":null})", "settingsMutate");
  EXPECT_EQ(member(again.body, "token"), token);
  EXPECT_EQ(status(alice.send("PUT", "/api/settings/overrides", R"({"itemsPerPage":5})", "settingsMutate")), 400);
  EXPECT_EQ(status(alice.send("PUT", "/api/settings/overrides", R"({"itemsPerPage":25,"mailViewHtml":false})", "settingsMutate")), 200);
  auto me = must(records::parse_value(alice.get("/api/auth/me").body));
  const auto* overrides = me.find("settings")->find("overrides");
  EXPECT_EQ(number(overrides->find("itemsPerPage")), 25);
  ASSERT_NE(overrides->find("mailViewHtml")->boolean(), nullptr);
  EXPECT_FALSE(*overrides->find("mailViewHtml")->boolean());
  EXPECT_TRUE(overrides->find("emailNotifications")->is_null());
  EXPECT_EQ(me.find("inboundForm")->find("token")->string() != nullptr, true);
}

TEST_F(Model, ChatBoardBetweenTwoUsers) {
  auto alice = signed_in("alice");
  auto bob = signed_in("bob");
  auto carol = signed_in("carol");
  auto made = alice.send("POST", "/api/boards", R"({"members":[{"username":"bob"}]})", "boardMutate");
  ASSERT_EQ(made.status, 200) << made.body;
  std::string board = member(made.body, "id");
  std::string messages = "/api/boards/" + board + "/messages";
  std::string post = R"({"keyVersion":1,"message":{"headersBlob":"h","bodyBlob":"b","attachments":[]}})";
  EXPECT_EQ(alice.send("POST", messages, post, "boardMutate").status, 409);  // no share yet
  ASSERT_EQ(alice.send("POST", "/api/boards/" + board + "/share",
                       R"({"id":"c1","publicKey":"chat key","wraps":[{"member":"alice","version":1,"wrapped":"a1"},)"
                       R"({"member":"bob","version":1,"wrapped":"b1"}]})",
                       "boardMutate").status, 200);
  auto bobs = must(records::parse_served_wraps(bob.get("/api/shares/keys").body)).keys;
  ASSERT_EQ(bobs.size(), 1u);
  EXPECT_EQ(bobs[0].kind, "chat");

  auto sent = alice.send("POST", messages, post, "boardMutate", {{"Idempotency-Key", "op-b1"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(alice.send("POST", messages, post, "boardMutate", {{"Idempotency-Key", "op-b1"}}).body, sent.body);
  EXPECT_EQ(alice.send("POST", messages, R"({"keyVersion":2,"message":{"bodyBlob":"b"}})", "boardMutate").status, 409);
  auto unread = [&](UserClient& u) {
    auto v = must(records::parse_value(u.get("/api/boards").body));
    return std::get<std::uint64_t>(v.find("boards")->array()->at(0).find("unread")->v);
  };
  EXPECT_EQ(unread(bob), 1u);
  auto listed = must(records::parse_value(bob.get(messages).body));
  EXPECT_EQ(std::get<std::uint64_t>(listed.find("total")->v), 1u);
  EXPECT_EQ(*listed.find("messages")->array()->at(0).find("isRead")->boolean(), false);
  // The sender's receipt counts the other active members and those of them who read it.
  EXPECT_NE(alice.get(messages).body.find(R"("readBy":{"others":1,"read":0})"), std::string::npos);
  EXPECT_EQ(bob.send("POST", "/api/boards/" + board + "/read", std::nullopt, "boardMutate").status, 200);
  EXPECT_EQ(unread(bob), 0u);
  EXPECT_NE(alice.get(messages).body.find(R"("readBy":{"others":1,"read":1})"), std::string::npos);
  EXPECT_EQ(carol.get(messages).status, 404);

  // Leaving drops bob's wraps and asks for a new key; bob can no longer post.
  EXPECT_EQ(bob.send("POST", "/api/boards/" + board + "/leave", std::nullopt, "boardMutate").status, 200);
  EXPECT_TRUE(must(records::parse_served_wraps(bob.get("/api/shares/keys").body)).keys.empty());
  EXPECT_NE(alice.get("/api/boards").body.find(R"("rotationPending":true)"), std::string::npos);
  EXPECT_EQ(bob.send("POST", messages, post, "boardMutate").status, 403);

  // Any member deletes their own copies, the creator or not: the board leaves their list only.
  EXPECT_EQ(bob.send("DELETE", "/api/boards/" + board, std::nullopt, "boardMutate").status, 204);
  EXPECT_EQ(bob.get("/api/boards").body, R"({"boards":[]})");
  EXPECT_EQ(bob.get(messages).status, 404);
  EXPECT_EQ(unread(alice), 0u);
  EXPECT_NE(alice.get("/api/boards").body.find(R"("state":"left","username":"bob")"), std::string::npos);
  EXPECT_EQ(alice.get(messages).status, 200);
  EXPECT_EQ(alice.send("DELETE", "/api/boards/" + board, std::nullopt, "boardMutate").status, 204);
  EXPECT_EQ(alice.get(messages).status, 404);
}

TEST_F(Model, AccountChangesConfirmedByCode) {
  auto alice = signed_in("alice");
  auto me = [&] { return alice.get("/api/auth/me").body; };
  // The passphrase change: a code per start, good once, wrong codes refused without ending the
  // session.
  EXPECT_EQ(alice.send("POST", "/api/account/passphrase/start", std::nullopt, "accountMutate").status, 200);
  std::string code = model.action_code("alice", "passphrase").value();
  auto finish = [&](const std::string& c) {
    return alice.send("POST", "/api/account/passphrase/finish",
                      R"({"otpCode":")" + c + R"(","encryptedPrivateKeyArmored":"rewrapped"})", "accountMutate");
  };
  EXPECT_EQ(finish(code == "000000" ? "111111" : "000000").status, 401);
  EXPECT_EQ(finish(code).status, 200);
  EXPECT_EQ(member(me(), "encryptedPrivateKeyArmored"), "rewrapped");
  EXPECT_EQ(finish(code).status, 401);

  EXPECT_EQ(alice.send("POST", "/api/account/key-storage", R"({"store":false})", "accountMutate").body,
            R"({"keyStored":false})");
  EXPECT_NE(me().find(R"("encryptedPrivateKeyArmored":null)"), std::string::npos);
  EXPECT_EQ(alice.send("POST", "/api/account/key-storage", R"({"store":false})", "filesMutate").status, 403);

  EXPECT_EQ(alice.send("POST", "/api/account/external-email/start", R"({"newEmail":"a@example.net"})", "accountMutate").status, 200);
  EXPECT_EQ(alice.send("POST", "/api/account/external-email/finish",
                       R"({"newEmail":"a@example.net","otpCode":")" + model.action_code("alice", "external-email").value() + "\"}",
                       "accountMutate").status, 200);
  EXPECT_EQ(member(alice.get("/api/account").body, "externalEmail"), "a@example.net");

  // With the authenticator on, its code signs in too, and the sign-in is listed as such.
  EXPECT_EQ(alice.send("POST", "/api/account/totp/enroll", std::nullopt, "accountMutate").status, 200);
  EXPECT_EQ(alice.send("POST", "/api/account/totp/activate",
                       R"({"code":")" + model.action_code("alice", "totp").value() + "\"}", "accountMutate").status, 200);
  auto phone = client("alice");
  auto by_app = phone.sign_in([this](const std::string& u) { return model.action_code(u, "totp"); });
  EXPECT_EQ(by_app.status, 200) << by_app.body;
  EXPECT_NE(phone.get("/api/account").body.find(R"("method":"totp")"), std::string::npos);

  EXPECT_EQ(alice.send("POST", "/api/account/delete/start", std::nullopt, "accountMutate").status, 200);
  EXPECT_EQ(alice.send("POST", "/api/account/delete/finish",
                       R"({"otpCode":")" + model.action_code("alice", "delete").value() + "\"}", "accountMutate").status, 200);
  EXPECT_FALSE(model.has_user("alice"));
  EXPECT_EQ(alice.get("/api/auth/me").status, 401);
}

// The service applies a request and drops the connection before its answer. The connection was
// used before, and a new copy of the request on a fresh one would make a second contact: the
// caller sees the loss instead, and the service has one contact.
TEST_F(Model, ARequestWhoseAnswerWasLostIsNotSentAgain) {
  auto alice = signed_in("alice");
  const std::string token = alice.token("contactsMutate");
  model.inject(Fault{.method = "POST", .path = "/api/contacts", .drop = fakes::Reply::Drop::BeforeHead,
                     .apply = true, .times = 1});
  auto lost = net::http_request(
      alice.http(), {"POST", alice.base() + "/api/contacts",
                     {{"X-CSRF-Token", token}, {"Content-Type", "application/json"}},
                     R"({"blob":"B"})", std::nullopt});
  ASSERT_FALSE(lost);
  EXPECT_EQ(error_text(lost.error()), net::UNREACHABLE);
  auto log = svc.requests();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.back().path, "/api/contacts");
  EXPECT_EQ(log.back().connection, log[log.size() - 2].connection);

  auto list = must(records::parse_value(alice.get("/api/contacts").body));
  ASSERT_TRUE(list.find("contacts") && list.find("contacts")->array());
  EXPECT_EQ(list.find("contacts")->array()->size(), 1u);
}

}  // namespace
}  // namespace quillmere::service_model::test
