// The drive's backend against the service model: names decrypted and cached, content fetched
// and decrypted, files created and queued, folders changed on the service first, a move across
// shares whose source stays on the service until the copy's upload is confirmed, and the
// notices sent to the interface.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <thread>
#include <mutex>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "crypto/crypto.hpp"
#include "drive/drive_user.hpp"
#include "drive/small_file_system.hpp"
#include "net/commands.hpp"
#include "drive/backend/activity.hpp"
#include "drive/backend/app_backend.hpp"
#include "drive/core/core.hpp"
#include "fakes/model.hpp"
#include "fakes/service_client.hpp"
#include "net/store_uploads.hpp"
#include "net/uploads.hpp"
#include "records/drive.hpp"
#include "service_model/user_client.hpp"
#include "store/content.hpp"
#include "store/kv.hpp"
#include "store/open.hpp"
#include "store/outbox.hpp"
#include "support/temp_dir.hpp"
#include "support/must.hpp"
#include "sync/push.hpp"

namespace quillmere::drive::backend {
namespace {

using service_model::test::UserClient;
using test_support::must;
using test::user_key;
using test::seal;
using test::seal_binary;

// The error text of a call that must fail.
template <class T>
std::string must_fail(Result<T> r) {
  if (r) {
    ADD_FAILURE() << "expected a failure";
    throw test_support::MustFailed("expected a failure");
  }
  return error_text(std::move(r.error()));
}

template <class T>
T must_drive(DriveResult<T> r) {
  if (!r) {
    ADD_FAILURE() << "drive error " << drive_error_name(r.error());
    throw test_support::MustFailed("drive error");
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

struct Event {
  std::string name, target, payload;
};

class BackendTest : public ::testing::Test {
 protected:
  BackendTest() {
    model.attach(svc);
    model.add_user(fakes::UserSpec{.username = "drive",
                                   .public_key = user_key().publicKeyArmored});
    user = std::make_unique<UserClient>(net::testing::client_for(svc),
                                        net::testing::service_url(svc, ""), "drive");
    auto r = user->sign_in([this](const std::string& u) { return model.sign_in_code(u); });
    EXPECT_EQ(r.status, 200) << r.body;
    must(user->http().set_base(user->base()));
    store.replace(must(store::open(dir.file("user.db"), std::vector<std::uint8_t>(32, 7))));
    unlock();
    backend = std::make_unique<AppBackend>(AppBackend::Holders{
        store, spool, keys, user->http(),
        [this](std::string_view e, std::string_view t, std::string p) {
          std::lock_guard g(events_mutex);
          events.push_back({std::string(e), std::string(t), std::move(p)});
        }});
  }
  void unlock() {
    keys.replace(test::unlocked_user());
  }
  void lock_keys() { keys.lock().key().reset(); }
  template <class F>
  auto db(F&& f) {
    auto g = store.lock();
    return f(*g.get());
  }
  std::optional<std::string> text(const std::string& sql) {
    return db([&](store::Connection& c) {
      return must(c.query_optional(sql, [](store::Statement& s) -> Result<std::string> {
        return s.text(0);
      }));
    });
  }
  std::vector<store::OutboxRow> outbox() {
    return db([](store::Connection& c) { return must(store::list_outbox(c)); });
  }
  // A service folder mirrored into the store as the sync pull leaves it (no cached name).
  std::string service_folder(const std::string& name, std::optional<std::string> parent = {}) {
    std::string headers = seal(R"({"name":")" + name + "\"}");
    std::string id = model.add_folder("drive", parent, headers);
    db([&](store::Connection& c) {
      return must(c.execute(
          "INSERT INTO file_folders(id,parent_id,headers_blob,created_at) VALUES(?1,?2,?3,?4)", id,
          parent, headers, "2026-01-01T00:00:00.000Z"));
    });
    return id;
  }
  // `tampered`: one bit of the ciphertext flipped halfway through, as the service gives it.
  std::string service_file(const std::string& name, const std::string& content,
                           std::optional<std::string> parent = {}, bool tampered = false) {
    std::string headers = seal(R"({"contentType":"text/plain","filename":")" + name + "\"}");
    std::string cipher = seal_binary(content);
    if (tampered) cipher[cipher.size() / 2] = static_cast<char>(cipher[cipher.size() / 2] ^ 0x10);
    std::string id = model.add_file("drive", parent, headers, cipher);
    db([&](store::Connection& c) {
      return must(c.execute(
          "INSERT INTO files(id,parent_id,headers_blob,size_bytes,created_at,version) "
          "VALUES(?1,?2,?3,?4,?5,1)",
          id, parent, headers, static_cast<std::int64_t>(content.size()),
          "2026-01-01T00:00:00.000Z"));
    });
    return id;
  }
  // What the interface does with a queued "file_upload": sends the stored content; on success
  // it records the promotion of the local id.
  bool carry_upload(const store::OutboxRow& row) {
    auto p = must(records::parse_value(row.payloadJson));
    std::string id = *p.find("id")->string();
    std::optional<std::string> parent;
    if (auto* v = p.find("parentId"); v && v->string()) parent = *v->string();
    auto content = db([&](store::Connection& c) { return must(store::file_content(c, id)); });
    auto r = must(net::upload_file(user->http(), user->base() + "/api/files",
                                   user->token("filesMutate"), *p.find("headersBlob")->string(),
                                   must(net::content_length(net::from_store(*content))), parent,
                                   row.opId, net::from_store(*content), {}));
    if (r.status != 200) return false;
    std::string server_id = service_model::test::member(r.body, "id");
    db([&](store::Connection& c) {
      return must(store::kv_set(c, records::kDrivePromotions,
                                R"([[")" + id + R"(",")" + server_id + R"("]])"));
    });
    return true;
  }
  void push() {
    must(sync::sync_push(store::with_store(store), user->http(), {}));
  }

  fakes::FakeService svc{net::testing::test_ca()};
  fakes::ServiceModel model;
  std::unique_ptr<UserClient> user;
  test_support::TempDir dir;
  store::StoreState store;
  store::SpoolState spool;
  crypto::CryptoState keys;
  std::mutex events_mutex;
  std::vector<Event> events;
  std::unique_ptr<AppBackend> backend;
};

TEST_F(BackendTest, TreeNamesAreDecryptedOnceAndContentIsFetchedAndKept) {
  std::string reports = service_folder("Reports");
  std::string q1 = service_file("q1.txt", "first quarter", reports);
  db([&](store::Connection& c) {
    must(store::kv_set(c, records::kDriveFolders, "[\"" + reports + "\"]"));
    must(store::kv_set(c, "files_shares", "not json"));
    return must(c.execute("INSERT INTO files(id,headers_blob,size_bytes,created_at) "
                          "VALUES('odd','not a message',-5,'2026-01-01T00:00:00.000Z')"));
  });

  auto tree = must(backend->load_tree());
  EXPECT_EQ(tree.chosen, std::vector<std::string>{reports});
  ASSERT_EQ(tree.folders.size(), 1u);
  EXPECT_EQ(tree.folders[0].name, "Reports");
  ASSERT_EQ(tree.files.size(), 1u);  // the unreadable row is left out
  EXPECT_EQ(tree.files[0].name, "q1.txt");
  EXPECT_EQ(text("SELECT content_type FROM files WHERE id='" + q1 + "'"), "text/plain");

  // Locked keys: the cached names still give the same tree.
  lock_keys();
  auto cached = must(backend->load_tree());
  ASSERT_EQ(cached.files.size(), 1u);
  EXPECT_EQ(cached.files[0].name, "q1.txt");
  EXPECT_EQ(must_fail(backend->fetch_content(q1)), "locked");
  unlock();

  auto plain = must(backend->fetch_content(q1));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "first quarter");
  // Stored now: the service is no longer asked.
  model.inject(fakes::Fault{.path = "/api/files/*", .status = 500});
  plain = must(backend->fetch_content(q1));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "first quarter");
  model.clear_faults();

  // Ids are one path segment: this one cannot reach another route.
  EXPECT_EQ(must_fail(backend->fetch_content("../account")),
            "file content not on this device yet (server answered 404)");
  EXPECT_EQ(must_fail(backend->fetch_content("local:gone")), "file content not on this device");
}

TEST_F(BackendTest, NewFilesAreStoredEncryptedAndQueued) {
  std::string docs = service_folder("Docs");
  std::string big(8388609, 'x');
  for (auto [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"notes.Md", "hello"}, {"big.bin", big}}) {
    auto id = must(backend->create_file(docs, name, to_bytes(content)));
    EXPECT_TRUE(id.starts_with("local:")) << id;
    auto plain = must(backend->fetch_content(id));
    EXPECT_TRUE(std::string(plain.begin(), plain.end()) == content) << name;
  }
  EXPECT_EQ(text("SELECT content_type FROM files WHERE name='notes.Md'"), "text/markdown");
  EXPECT_TRUE(text("SELECT content_path FROM files WHERE name='big.bin'").has_value());
  auto rows = outbox();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].kind, "file_upload");

  // The queued upload reaches the service with the stored ciphertext.
  ASSERT_TRUE(carry_upload(rows[0]));
  auto promoted = must(backend->take_promotions());
  ASSERT_EQ(promoted.size(), 1u);
  EXPECT_EQ(model.file(promoted[0].second)->parentId, docs);
  EXPECT_TRUE(must(backend->take_promotions()).empty());

  // Two replacements of a service file leave one, expecting the first base version.
  std::string served = service_file("a.txt", "v1");
  must(backend->replace_content(served, to_bytes("v2"), 1));
  must(backend->replace_content(served, to_bytes("v3"), 2));
  int replaces = 0;
  for (auto& r : outbox())
    if (r.kind == "file_blob_replace") {
      ++replaces;
      EXPECT_NE(r.payloadJson.find("\"expectedVersion\":1"), std::string::npos) << r.payloadJson;
    }
  EXPECT_EQ(replaces, 1);
  auto plain = must(backend->fetch_content(served));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "v3");
}

// An unsent save of the file from the application's windows (or one queued before saves named
// their writer) is not folded into the drive's: its bytes become a conflicted copy beside the
// file, queued as a new file, and the drive's save keeps the drive's own base version. Small and
// large (a content file) alike.
TEST_F(BackendTest, TheApplicationsUnsentSaveIsKeptAsAConflictedCopy) {
  std::string docs = service_folder("Docs");
  const std::string big(8388609, 'a');
  for (auto [by, app_text] : std::vector<std::pair<std::string, std::string>>{
           {R"("savedBy":"app",)", "the app's edit"}, {"", "an older row's edit"}, {R"("savedBy":"app",)", big}}) {
    SCOPED_TRACE(by.empty() ? "no writer named" : app_text.size() > 100 ? "large" : "the application's");
    db([&](store::Connection& c) { return must(c.execute("DELETE FROM outbox")); });
    std::string served = service_file("plan.md", "v1", docs);
    db([&](store::Connection& c) {
      must(c.execute("UPDATE files SET version=3 WHERE id=?1", served));
      auto sealed = seal_binary(app_text);
      if (app_text.size() > 100) {
        auto path = must(store::content_temp_path(c, served));
        std::ofstream(path, std::ios::binary) << sealed;
        must(store::commit_content_file(c, served, path.string()));
      } else {
        must(store::set_file_content(c, served, base::Bytes(sealed.begin(), sealed.end())));
      }
      return must(store::enqueue_outbox_op(c, "file_blob_replace",
                                           R"({"expectedVersion":3,"id":")" + served + "\"," + by +
                                               R"("sizeBytes":)" + std::to_string(app_text.size()) + "}"));
    });
    must(backend->replace_content(served, to_bytes("the drive's edit"), 1));
    auto rows = outbox();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].kind, "file_upload");
    EXPECT_EQ(rows[1].kind, "file_blob_replace");
    EXPECT_EQ(rows[1].payloadJson, R"({"expectedVersion":1,"id":")" + served +
                                       R"(","savedBy":"drive","sizeBytes":16})");
    auto saved = must(backend->fetch_content(served));
    EXPECT_EQ(std::string(saved.begin(), saved.end()), "the drive's edit");
    auto copy = *must(records::parse_value(rows[0].payloadJson)).find("id")->string();
    EXPECT_EQ(text("SELECT parent_id FROM files WHERE id='" + copy + "'"), docs);
    auto name = text("SELECT name FROM files WHERE id='" + copy + "'").value_or("");
    EXPECT_TRUE(name.starts_with("plan_conflicted_") && name.ends_with(".md")) << name;
    auto kept = must(backend->fetch_content(copy));
    EXPECT_TRUE(std::string(kept.begin(), kept.end()) == app_text);

    // The drive's next save folds into its own.
    must(backend->replace_content(served, to_bytes("again"), 1));
    rows = outbox();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].payloadJson, R"({"expectedVersion":1,"id":")" + served +
                                       R"(","savedBy":"drive","sizeBytes":5})");
  }
}

// Between a new file's upload and the drive's next rebuild the engine still knows the file by
// its local id: an edit then replaces the content of the file the service made of it, and a
// later one expects the version the service holds now, not the local file's 0.
TEST_F(BackendTest, AnEditRightAfterTheUploadReplacesTheServiceFile) {
  std::string docs = service_folder("Docs");
  auto local = must(backend->create_file(docs, "n.txt", to_bytes("one")));
  ASSERT_TRUE(carry_upload(outbox()[0]));
  std::string server = must(backend->take_promotions())[0].second;
  db([&](store::Connection& c) {
    must(c.execute("INSERT INTO files(id,parent_id,headers_blob,size_bytes,created_at,version) "
                   "SELECT ?2,parent_id,headers_blob,size_bytes,created_at,1 FROM files WHERE id=?1",
                   local, server));
    must(store::copy_file_content(c, local, server));
    must(c.execute("DELETE FROM outbox"));
    return must(c.execute("DELETE FROM files WHERE id=?1", local));
  });
  // The promotion is still on record, as the interface leaves it for the rebuild.
  db([&](store::Connection& c) {
    return must(store::kv_set(c, records::kDrivePromotions, R"([[")" + local + R"(",")" + server + R"("]])"));
  });

  must(backend->replace_content(local, to_bytes("two"), 0));
  must(backend->replace_content(local, to_bytes("three"), 0));
  auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "file_blob_replace");
  EXPECT_NE(rows[0].payloadJson.find("\"id\":\"" + server + "\""), std::string::npos)
      << rows[0].payloadJson;
  EXPECT_NE(rows[0].payloadJson.find("\"expectedVersion\":1"), std::string::npos)
      << rows[0].payloadJson;
  auto plain = must(backend->fetch_content(server));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "three");

  // Sent: the service is at version 2 now; the next edit expects it.
  db([&](store::Connection& c) {
    must(c.execute("UPDATE files SET version=2 WHERE id=?1", server));
    return must(c.execute("DELETE FROM outbox"));
  });
  must(backend->replace_content(local, to_bytes("four"), 0));
  rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].payloadJson.find("\"expectedVersion\":2"), std::string::npos)
      << rows[0].payloadJson;

  // A save on top of the drive's own replacement of a service file, sent before the drive's
  // next rebuild, expects the version that replacement made rather than the engine's base; an
  // upload made from the application's windows (the drive handed nothing over) is not on the
  // drive's disk, and a save there still expects the version the drive has.
  for (bool handed_over : {true, false}) {
    SCOPED_TRACE(handed_over ? "the drive's own replacement" : "the application's replacement");
    std::string served = service_file(handed_over ? "s.txt" : "t.txt", "v1", docs);
    records::SavedInodes table{.next = 1048576};
    if (handed_over) table.uploading[served] = 1048570;
    db([&](store::Connection& c) {
      must(c.execute("DELETE FROM outbox"));
      must(store::kv_set(c, records::kDriveInodes, records::write(table)));
      return must(store::kv_set(c, records::kDriveUploads, R"([[")" + served + R"(",2]])"));
    });
    must(backend->replace_content(served, to_bytes("v3"), 1));
    rows = outbox();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].payloadJson.find(handed_over ? "\"expectedVersion\":2" : "\"expectedVersion\":1"),
              std::string::npos)
        << rows[0].payloadJson;
  }

  // Deleting it now sends the service's file to the trash.
  db([&](store::Connection& c) { return must(c.execute("DELETE FROM outbox")); });
  must(backend->discard_local_file(local));
  rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "file_trash");
  EXPECT_NE(rows[0].payloadJson.find(server), std::string::npos);
}

// New content, its size and its queued operation are written together or not at all: with
// the outbox refusing every insert, a replacement leaves the earlier content and a creation
// leaves no row.
TEST_F(BackendTest, ContentIsNeverStoredWithoutItsQueuedOperation) {
  std::string docs = service_folder("Docs");
  std::string served = service_file("a.txt", "v1", docs);
  db([&](store::Connection& c) {
    return must(c.execute("CREATE TEMP TRIGGER refuse BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'outbox full'); END"));
  });
  std::string big(9u << 20, 'b');
  for (const std::string& content : {std::string("v2"), big}) {
    EXPECT_FALSE(backend->replace_content(served, to_bytes(content), 1));
    auto plain = must(backend->fetch_content(served));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "v1");
    EXPECT_EQ(text("SELECT CAST(size_bytes AS TEXT) FROM files WHERE id='" + served + "'"), "2");
    EXPECT_FALSE(backend->create_file(docs, "new.txt", to_bytes(content)));
    EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM files WHERE name='new.txt' OR id LIKE 'local:%'"), "0");
  }
  db([&](store::Connection& c) { return must(c.execute("DROP TRIGGER refuse")); });
  must(backend->replace_content(served, to_bytes("v2"), 1));
  EXPECT_EQ(outbox().size(), 1u);
}

TEST_F(BackendTest, FolderChangesGoToTheServiceFirst) {
  auto top = backend->create_folder("", "Projects");
  ASSERT_TRUE(top) << drive_error_name(top.error());
  EXPECT_EQ(text("SELECT name FROM file_folders WHERE id='" + *top + "' AND parent_id IS NULL"),
            "Projects");
  auto sub = must_drive(backend->create_folder(*top, "Sub"));
  must_drive(backend->rename_folder(sub, "Renamed"));
  EXPECT_EQ(text("SELECT name FROM file_folders WHERE id='" + sub + "'"), "Renamed");
  must_drive(backend->move_folder(sub, std::nullopt));
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM file_folders WHERE id='" + sub + "' AND parent_id IS NULL"),
            "1");

  // A folder into a share is refused without a request.
  db([&](store::Connection& c) {
    return must(store::kv_set(c, "files_shares",
                              R"({"folders":{")" + *top + R"(":{"shareId":"s1"}}})"));
  });
  EXPECT_EQ(backend->move_folder(sub, std::string_view(*top)).error(), DriveError::Access);

  // Refusals by the service map to their kinds and leave the store alone.
  struct Case {
    fakes::Fault fault;
    DriveError want;
  };
  for (auto& c : std::vector<Case>{
           {{.method = "DELETE", .path = "/api/folders/*", .status = 404}, DriveError::NotFound},
           {{.method = "DELETE", .path = "/api/folders/*", .status = 401}, DriveError::Access},
           {{.method = "DELETE", .path = "/api/folders/*", .status = 507}, DriveError::TooBig},
           {{.method = "DELETE", .path = "/api/folders/*", .drop = fakes::Reply::Drop::BeforeHead},
            DriveError::Offline}}) {
    model.inject(c.fault);
    auto r = backend->delete_folder(sub);
    model.clear_faults();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM file_folders WHERE id='" + sub + "' AND deleted_at IS NULL"),
              "1");
  }
  // A stale token: one 403, then the fresh token is accepted.
  model.inject(fakes::Fault{.method = "DELETE", .path = "/api/folders/*", .status = 403, .times = 1});
  must_drive(backend->delete_folder(sub));
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM file_folders WHERE id='" + sub + "' AND deleted_at IS NOT NULL"),
            "1");
}

// The files token is fetched once and kept. A refusal that may mean a stale token (400 or
// 403) fetches a fresh one and sends once more, and a second refusal is the answer; any other
// refusal is the answer at once. Only a 200 answer of the token's endpoint is read.
TEST_F(BackendTest, TheTokenIsKeptAndAStaleOneRefreshedOnce) {
  auto sent = [&](std::string_view method, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& r : svc.requests())
      if (r.method == method && r.path.starts_with(prefix)) ++n;
    return n;
  };
  const std::string token = "/api/auth/csrf-token";
  svc.clear_requests();
  const std::string folder = must_drive(backend->create_folder("", "Projects"));
  EXPECT_EQ(sent("GET", token), 1u);
  svc.clear_requests();
  must_drive(backend->rename_folder(folder, "Plans"));
  EXPECT_EQ(sent("GET", token), 0u);  // the kept token
  EXPECT_EQ(sent("PATCH", "/api/folders/"), 1u);

  struct Case {
    int status, times;
    DriveError want;
    std::size_t patches, tokens;
  };
  for (const Case& c : std::vector<Case>{{400, 2, DriveError::Io, 2, 1},
                                         {403, 2, DriveError::Access, 2, 1},
                                         {403, 1, DriveError::Access, 0, 0},  // answered 2xx below
                                         {401, 2, DriveError::Access, 1, 0}}) {
    SCOPED_TRACE(testing::Message() << c.status << " x" << c.times);
    svc.clear_requests();
    model.inject(fakes::Fault{.method = "PATCH", .path = "/api/folders/*", .status = c.status, .times = c.times});
    auto r = backend->rename_folder(folder, "Plans " + std::to_string(c.status));
    model.clear_faults();
    if (c.times == 1) {
      EXPECT_TRUE(r) << drive_error_name(r.error());  // the fresh token is taken
      EXPECT_EQ(sent("PATCH", "/api/folders/"), 2u);
      EXPECT_EQ(sent("GET", token), 1u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(sent("PATCH", "/api/folders/"), c.patches);
    EXPECT_EQ(sent("GET", token), c.tokens);
  }

  // A token's endpoint answering without the token (204, 201) sends no change at all.
  for (int status : {204, 201}) {
    SCOPED_TRACE(status);
    AppBackend fresh(AppBackend::Holders{store, spool, keys, user->http(), [](auto, auto, auto) {}});
    svc.clear_requests();
    model.inject(fakes::Fault{.method = "GET", .path = token, .status = status});
    auto r = fresh.rename_folder(folder, "Refused");
    model.clear_faults();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DriveError::Io);
    EXPECT_EQ(sent("PATCH", "/api/folders/"), 0u);
  }
}

// The service's live folders with this name (decrypted from their headers) under the parent.
std::vector<std::string> service_folders_named(UserClient& user, const std::string& name,
                                               const std::optional<std::string>& parent) {
  auto r = user.get("/api/folders");
  EXPECT_EQ(r.status, 200) << r.body;
  auto v = must(records::parse_value(r.body));
  auto key = test::unlocked_user();
  std::vector<std::string> out;
  for (const auto& row : *v.find("rows")->array()) {
    const auto* p = row.find("parentId");
    std::optional<std::string> row_parent;
    if (p && p->string()) row_parent = *p->string();
    auto headers = must(crypto::decrypt_text(key, *row.find("headersBlob")->string()));
    if (row_parent == parent && headers.find("\"name\":\"" + name + "\"") != std::string::npos)
      out.push_back(*row.find("id")->string());
  }
  return out;
}

TEST_F(BackendTest, AFolderMadeOnTheServiceButNotRecordedIsNotMadeTwice) {
  auto top = must_drive(backend->create_folder("", "Top"));
  // The creation reached the service but its answer, or its store row, was lost; the next try
  // finds the folder the first one made.
  struct Case {
    std::string name;
    std::optional<fakes::Fault> fault;
    bool store_refuses = false;
    DriveError first;
  };
  for (auto& c : std::vector<Case>{
           {"Lost answer", fakes::Fault{.method = "POST", .path = "/api/folders",
                                        .drop = fakes::Reply::Drop::BeforeHead, .apply = true, .times = 1},
            false, DriveError::Offline},
           {"Store refused", std::nullopt, true, DriveError::Io}}) {
    SCOPED_TRACE(c.name);
    if (c.fault) model.inject(*c.fault);
    if (c.store_refuses)
      db([&](store::Connection& d) {
        return must(d.execute("CREATE TEMP TRIGGER refuse BEFORE INSERT ON file_folders BEGIN "
                              "SELECT RAISE(ABORT, 'disk full'); END"));
      });
    auto first = backend->create_folder(top, c.name);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), c.first);
    if (c.store_refuses) db([&](store::Connection& d) { return must(d.execute("DROP TRIGGER refuse")); });
    model.clear_faults();
    ASSERT_EQ(service_folders_named(*user, c.name, top).size(), 1u);
    EXPECT_EQ(text("SELECT id FROM file_folders WHERE name='" + c.name + "'"), std::nullopt);

    auto again = backend->create_folder(top, c.name);
    ASSERT_TRUE(again) << drive_error_name(again.error());
    EXPECT_EQ(service_folders_named(*user, c.name, top), std::vector<std::string>{*again});
    EXPECT_EQ(text("SELECT parent_id FROM file_folders WHERE id='" + *again + "' AND name='" + c.name + "'"), top);
  }

  // A try that never reached the service is made anew, once; a refused one leaves nothing to
  // look for.
  model.inject(fakes::Fault{.method = "POST", .path = "/api/folders", .drop = fakes::Reply::Drop::BeforeHead, .times = 1});
  EXPECT_EQ(backend->create_folder(top, "Unsent").error(), DriveError::Offline);
  model.clear_faults();
  auto unsent = must_drive(backend->create_folder(top, "Unsent"));
  EXPECT_EQ(service_folders_named(*user, "Unsent", top), std::vector<std::string>{unsent});
  model.inject(fakes::Fault{.method = "POST", .path = "/api/folders", .status = 409, .times = 1});
  EXPECT_EQ(backend->create_folder(top, "Refused").error(), DriveError::Exists);
  EXPECT_EQ(text("SELECT value FROM kv WHERE key='drive_folder_creations'"), std::nullopt);
}

TEST_F(BackendTest, AMoveAcrossSharesKeepsTheSourceUntilTheCopyIsOnTheService) {
  std::string shared = service_folder("Shared");
  db([&](store::Connection& c) {
    return must(store::kv_set(c, "files_shares",
                              R"({"folders":{")" + shared + R"(":{"shareId":"s1"}}})"));
  });
  for (bool upload_fails : {true, false}) {
    std::string source = service_file("plan.txt", "the plan", shared);
    auto copy = must(backend->move_file(source, std::nullopt));
    ASSERT_TRUE(copy && copy->starts_with("local:"));
    EXPECT_FALSE(text("SELECT id FROM files WHERE id='" + source + "'"));
    auto plain = must(backend->fetch_content(*copy));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "the plan");

    store::OutboxRow upload;
    for (auto& r : outbox())
      if (r.kind == "file_upload") upload = r;
    if (upload_fails) model.inject(fakes::Fault{.method = "POST", .path = "/api/files", .status = 500});
    bool uploaded = carry_upload(upload);
    model.clear_faults();
    EXPECT_EQ(uploaded, !upload_fails);
    must(backend->take_promotions());
    push();
    // The source is trashed and deleted on the service only after the copy was confirmed.
    EXPECT_EQ(model.file(source).has_value(), upload_fails);
    if (upload_fails) {
      EXPECT_FALSE(model.file(source)->trashed);
    }
    db([&](store::Connection& c) { return must(c.execute("DELETE FROM outbox")); });
  }
  // Within one place outside any share the move is a queued parent change.
  std::string a = service_file("a.txt", "a");
  EXPECT_FALSE(must(backend->move_file(a, std::nullopt)));
  EXPECT_EQ(outbox().back().payloadJson, R"({"id":")" + a + R"(","parentId":null})");
}

// A store whose disk is full cannot clear what it hands the engine: the promotions and the
// uploads are answered all the same, again at the next take, and cleared once there is room,
// when the promoted copy's source is queued for the trash, once.
TEST_F(BackendTest, QueuesTheStoreCannotClearAreAnsweredAgain) {
  test::SmallFileSystem small("8m");
  if (!small.mounted) GTEST_SKIP() << "no small file system could be mounted here";
  store.replace(must(store::open(small.dir.file("user.db"), std::vector<std::uint8_t>(32, 7))));
  std::string shared = service_folder("Shared");
  db([&](store::Connection& c) {
    return must(store::kv_set(c, "files_shares", R"({"folders":{")" + shared + R"(":{"shareId":"s1"}}})"));
  });
  std::string source = service_file("plan.txt", "the plan", shared);
  auto copy = must(backend->move_file(source, std::nullopt));
  ASSERT_TRUE(copy);
  ASSERT_EQ(outbox().size(), 1u);
  ASSERT_TRUE(carry_upload(outbox()[0]));
  const auto promotions = db([](store::Connection& c) {
    return records::read_or_empty<records::StringPairList>(must(store::kv_get(c, records::kDrivePromotions)));
  });
  ASSERT_EQ(promotions.size(), 1u);
  const IdVersions uploads{{promotions[0].second, 2}};
  db([&](store::Connection& c) {
    must(store::kv_set(c, records::kDriveUploads, R"([[")" + uploads[0].first + R"(",2]])"));
    // The write-ahead log emptied (as a checkpoint leaves it), then the disk fills up.
    return must(c.exec("PRAGMA wal_checkpoint(TRUNCATE);"));
  });
  const IdPairs promoted(promotions.begin(), promotions.end());

  small.fill(0);
  for (int take = 0; take < 2; ++take) {
    EXPECT_EQ(must(backend->take_promotions()), promoted);
    EXPECT_EQ(must(backend->take_uploads()), uploads);
  }
  EXPECT_EQ(outbox().size(), 1u);

  small.free_up();
  EXPECT_EQ(must(backend->take_promotions()), promoted);
  EXPECT_EQ(must(backend->take_uploads()), uploads);
  EXPECT_TRUE(must(backend->take_promotions()).empty());
  EXPECT_TRUE(must(backend->take_uploads()).empty());
  std::vector<std::string> kinds;
  for (const auto& r : outbox()) kinds.push_back(r.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"file_upload", "file_trash", "file_delete"}));
}

// A failure reaches the engine as it happened, with its kind, code and chain, and the engine
// answers what the drive maps it to, whatever the kind: a read or a rename that fails in the
// back end is Io (a full store too: NoSpace is the account's quota, which the engine tells
// itself).
TEST_F(BackendTest, AFailureReachesTheEngineWithItsKindAndChain) {
  namespace fs = std::filesystem;
  std::string folder = service_folder("Errors");
  db([&](store::Connection& c) {
    return must(store::kv_set(c, records::kDriveFolders, "[\"" + folder + "\"]"));
  });
  auto engine = core::Core::create(std::shared_ptr<Backend>(backend.get(), [](Backend*) {}));
  const fs::path blobs = dir.path() / "user.blobs";
  // The store may not grow past its size now (none: as it likes).
  auto page_limit = [&](bool now) {
    db([&](store::Connection& c) {
      auto pages = now ? must(c.query_int64("PRAGMA page_count")) : 1073741823;
      return must(c.query_int64(fmt::format("PRAGMA max_page_count = {}", pages)));
    });
  };
  const auto big = base::random_bytes(1 << 20);
  auto nothing = [] {};
  struct Case {
    std::string name;
    std::string file, content;
    bool tampered = false;  // one bit of its ciphertext flipped
    std::function<void()> fail, undo;
    bool rename = false;  // the engine renames the file, else reads it
    ErrorKind kind;
    int code = 0;
    std::string chain;  // how the chain begins
  };
  for (auto& c : std::vector<Case>{
           {"keys locked", "locked.txt", "a", false, [&] { lock_keys(); }, [&] { unlock(); }, false,
            ErrorKind::Text, 0, "locked"},
           {"content tampered with", "tampered.txt", "b", true, nothing, nothing, false,
            ErrorKind::Text, 0, "start decryptor"},
           {"store full", "full.bin", std::string(big.begin(), big.end()), false,
            [&] { page_limit(true); }, [&] { page_limit(false); }, false, ErrorKind::Database,
            SQLITE_FULL, "database or disk is full"},
           {"content folder unusable", "blobs.txt", "c", false,
            [&] {
              fs::remove_all(blobs);
              std::ofstream(blobs) << "not a folder";
            },
            [&] { fs::remove(blobs); }, false, ErrorKind::Io, ENOTDIR,
            "create " + blobs.string() + ": "},
           {"headers not JSON", "odd.txt", "d", false,
            [&] {
              db([&](store::Connection& d) {
                return must(d.execute("UPDATE files SET headers_blob=?1 WHERE name='odd.txt'",
                                      seal("not json")));
              });
            },
            nothing, true, ErrorKind::Json, 0, "expected ident at line 1 column 2"},
       }) {
    SCOPED_TRACE(c.name);
    std::string id = service_file(c.file, c.content, folder, c.tampered);
    must(engine->rebuild(std::nullopt));
    const auto in = kRootInode;  // the one chosen folder is the drive's top
    const auto inode = must_drive(engine->lookup(in, c.file)).first;
    c.fail();
    // What the engine is given, and what it answers.
    Result<void> given = c.rename ? backend->rename_file(id, "renamed.txt") : Result<void>();
    if (auto read = c.rename ? Result<WipedBytes>() : backend->fetch_content(id); !read)
      given = fail(std::move(read.error()));
    ASSERT_FALSE(given);
    EXPECT_EQ(given.error().kind(), c.kind) << given.error().chain();
    EXPECT_EQ(given.error().code(), c.code) << given.error().chain();
    EXPECT_TRUE(given.error().chain().starts_with(c.chain)) << given.error().chain();
    std::optional<DriveError> answer;
    if (c.rename) {
      if (auto r = engine->rename(in, c.file, in, "renamed.txt", false); !r) answer = r.error();
    } else if (auto h = engine->content_for(inode, false, false); !h) {
      answer = h.error();
    } else {
      engine->release(*h);
    }
    EXPECT_EQ(answer, DriveError::Io);
    c.undo();
  }
}

TEST_F(BackendTest, NoticesAndQueuedCount) {
  backend->request_sync();
  backend->top_level_refused("x.txt");
  backend->view_only_refused("r.txt");
  backend->view_only_kept_as("r.txt", "r (copy).txt");
  auto id = must(backend->create_root_file("n.txt", to_bytes("n")));
  must(backend->rename_file(id, "m.txt"));  // still local: the upload carries the new name
  backend->note_queued(id, "m.txt");
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].payload, "\"files\"");
  EXPECT_EQ(events[0].target, "");
  EXPECT_EQ(events[1].payload, "\"x.txt\"");
  EXPECT_EQ(events[1].target, "main");
  EXPECT_EQ(events[2].payload, R"({"name":"r.txt"})");
  EXPECT_EQ(events[3].payload, R"({"copy":"r (copy).txt","name":"r.txt"})");
  EXPECT_EQ(events[4].name, "quillmere://files-queued");
  EXPECT_EQ(events[4].payload, "1");
  EXPECT_EQ(outbox().size(), 1u);
  EXPECT_EQ(text("SELECT name FROM files WHERE id='" + id + "'"), "m.txt");

  auto stamp = must(backend->change_stamp());
  EXPECT_TRUE(stamp.starts_with("||||") && stamp.ends_with("|1")) << stamp;

  // The activity list keeps its 200 newest entries, also for the engine's notes.
  for (int i = 0; i < 200; ++i) backend->note_queued("q" + std::to_string(i), "q.txt");
  auto activity = db([](store::Connection& c) { return load_activity(c); });
  ASSERT_EQ(activity.size(), 200u);
  EXPECT_EQ(activity.front().id, "q199");
  EXPECT_EQ(activity.back().id, "q0");  // the earlier note of m.txt is gone
  EXPECT_EQ(activity.back().state, "queued");
  events.clear();
  store.close();
  backend->note_queued(id, "m.txt");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(must_fail(backend->load_tree()), "store not open");
}

}  // namespace
}  // namespace quillmere::drive::backend

namespace quillmere::drive::backend {
namespace {

TEST_F(BackendTest, ContentLargerThanTheInlineLimitIsStreamedIntoAContentFile) {
  std::string big;
  for (int i = 0; big.size() < 9u << 20; ++i) big += "piece " + std::to_string(i) + "\n";
  std::string id = service_file("big.log", big);
  auto plain = must(backend->fetch_content(id));
  EXPECT_TRUE(std::string(plain.begin(), plain.end()) == big);
  EXPECT_TRUE(text("SELECT content_path FROM files WHERE id='" + id + "'").has_value());
}

// A large new file goes up through the API client's resumable session: an upload cut off after
// its first chunk reached the service goes on from the service's offset at the next attempt.
TEST_F(BackendTest, AnInterruptedUploadOfANewFileResumesWhereTheServiceStopped) {
  std::string docs = service_folder("Docs");
  WipedBytes content(10u << 20);
  base::random_fill(content);
  auto id = must(backend->create_file(docs, "video.bin", content));
  auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  auto p = must(records::parse_value(rows[0].payloadJson));
  net::UploadMeta meta{.url = user->base() + "/api/files",
                       .csrf = user->token("filesMutate"),
                       .headersBlob = *p.find("headersBlob")->string(),
                       .sizeBytes = content.size(),
                       .parentId = docs,
                       .opId = rows[0].opId};
  auto uploads = net::store_uploads(store::with_store(store), {});
  svc.record_bodies(false);

  // The first chunk is taken, then the connection breaks in its answer.
  model.inject(fakes::Fault{.method = "PUT", .path = "/api/files/uploads/*",
                            .drop = fakes::Reply::Drop::AfterHead, .apply = true, .times = 1});
  EXPECT_FALSE(net::http_upload_file_from_store(uploads, id, user->http(), meta));
  auto session = text("SELECT value FROM kv WHERE key='upload_session:" + id + "'");
  ASSERT_TRUE(session && !session->empty());

  svc.clear_requests();
  auto done = must(net::http_upload_file_from_store(uploads, id, user->http(), meta));
  ASSERT_EQ(done.status, 200) << done.body;
  std::vector<std::string> puts;
  for (auto& r : svc.requests())
    if (r.method == "PUT") puts.push_back(r.query);
  EXPECT_EQ(puts, (std::vector<std::string>{"offset=4194304", "offset=8388608"}));
  EXPECT_EQ(text("SELECT value FROM kv WHERE key='upload_session:" + id + "'").value_or(""), "");

  // The service holds exactly the stored ciphertext, under the folder.
  std::string server_id = service_model::test::member(done.body, "id");
  auto stored = db([&](store::Connection& c) { return must(store::file_content(c, id)); });
  auto cipher = must(net::read_content_range(net::from_store(*stored), 0,
                                             must(net::content_length(net::from_store(*stored)))));
  EXPECT_TRUE(model.file_content(server_id) == std::string(cipher.begin(), cipher.end()));
  EXPECT_EQ(model.file(server_id)->parentId, docs);
}

// While a file streams from the service, a broken connection, a sink that stops taking, a
// locked key and a ciphertext changed on its way each end the hydration; only a complete
// download is kept, and the sink gets nothing of content that fails its check.
TEST_F(BackendTest, AStreamedDownloadThatFailsKeepsOnlyCompleteContent) {
  std::string big;
  for (int i = 0; big.size() < 9u << 20; ++i) big += "row " + std::to_string(i) + "\n";
  struct Case {
    std::string name;
    std::optional<fakes::Fault> fault;
    bool refuse = false, locked = false;
    std::string want;
    bool kept = false, tampered = false;
  };
  const std::vector<Case> cases = {
      {"broken", fakes::Fault{.path = "/api/files/*", .drop = fakes::Reply::Drop::MidBody, .apply = true},
       false, false, "offline \u2014 file content not on this device yet"},
      // Refused once all of it arrived and passed its check: that content is whole.
      {"refused", std::nullopt, true, false, "placeholder gone", true},
      {"locked", std::nullopt, false, true, "locked", true},
      {"tampered", std::nullopt, false, false, "decrypt body", false, true},
  };
  for (const auto& c : cases) {
    std::string id = service_file(c.name + ".log", big, std::nullopt, c.tampered);
    if (c.fault) model.inject(*c.fault);
    if (c.locked) lock_keys();
    std::size_t got = 0;
    auto r = backend->stream_content(id, [&](std::span<const std::uint8_t> p) -> Result<void> {
      if (c.refuse && got > 0) return fail("placeholder gone");
      got += p.size();
      return {};
    });
    model.clear_faults();
    unlock();
    EXPECT_EQ(must_fail(std::move(r)), c.want) << c.name;
    EXPECT_LT(got, big.size()) << c.name;
    if (c.tampered) {
      EXPECT_EQ(got, 0u) << "the sink had bytes that fail the check";
    }
    auto stored = db([&](store::Connection& conn) { return must(store::file_content(conn, id)); });
    EXPECT_EQ(stored.has_value(), c.kept) << c.name;
    auto blobs = db([&](store::Connection& conn) { return must(store::blobs_dir(conn)); });
    EXPECT_FALSE(std::filesystem::exists(must(db([&](store::Connection& conn) {
      return store::content_temp_path(conn, id);
    })))) << c.name << " left its temporary file in " << blobs;
  }
  // The road of the whole content in memory alike.
  std::string id = service_file("tampered-whole.log", big, std::nullopt, true);
  EXPECT_EQ(must_fail(backend->fetch_content(id)), "decrypt body");
  EXPECT_FALSE(db([&](store::Connection& conn) { return must(store::file_content(conn, id)); }).has_value());
}

// A hydration that waits for the service does not hold the key holder meanwhile: other work
// that needs the key goes on while the answer is still coming.
TEST_F(BackendTest, TheKeyHolderIsFreeWhileAStreamedDownloadWaits) {
  db([&](store::Connection& conn) {
    return must(conn.execute("INSERT INTO files(id,headers_blob,size_bytes,created_at) VALUES('slow','h',4,?1)",
                             "2026-01-01T00:00:00.000Z"));
  });
  const std::string cipher = seal_binary("slow");
  const std::string answer =
      R"({"ciphertextBlob":")" + base::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(cipher.data()), cipher.size())) + "\"}";
  svc.route("GET", "/api/files/slow", [answer](const fakes::Request&) {
    fakes::Reply r;
    r.pieces = {{std::chrono::milliseconds(0), answer.substr(0, answer.size() / 2)},
                {std::chrono::milliseconds(5000), answer.substr(answer.size() / 2)}};
    return r;
  });
  std::string got;
  std::atomic<bool> hydrated{false};
  std::thread hydration([&] {
    auto r = backend->stream_content("slow", [&](std::span<const std::uint8_t> p) -> Result<void> {
      got.append(reinterpret_cast<const char*>(p.data()), p.size());
      return {};
    });
    hydrated = true;
    EXPECT_TRUE(r) << error_text(std::move(r.error()));
  });
  auto asked = [&] {
    for (const auto& r : svc.requests())
      if (r.path == "/api/files/slow") return true;
    return false;
  };
  // The download is under way (the service has the request), then the key is asked for: the
  // answer comes while the download still waits for the rest of its reply.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!asked() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(asked());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto other = std::async(std::launch::async, [&] { return keys.is_unlocked(); });
  EXPECT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(hydrated.load()) << "the key holder waited for the download";
  hydration.join();
  EXPECT_EQ(got, "slow");
}

// The ciphertext is taken from the answer as it streams: the top-level "ciphertextBlob" only,
// escapes and groups split between pieces included; a broken text stores nothing.
TEST_F(BackendTest, DownloadedAnswersAreDecodedPieceByPiece) {
  struct Case {
    std::vector<std::string> pieces;
    std::string want;  // the stored ciphertext, or the error text
    bool ok = true;
  };
  const std::vector<Case> cases = {
      {{R"({"id":"x","ciphertextBlob":"aGVsbG8="})"}, "hello"},
      {{R"({"ciphertextBlob":"+\/+\/L29r"})"}, "\xfb\xff\xbf/ok"},
      {{R"({"meta":{"ciphertextBlob":"AAAA"},"list":["ciphertextBlob"],"ciphertextBlob":"aGk="})"}, "hi"},
      {{R"({"ciphertextBlob":"aGVs)", "bG8gd2", "9y", R"(bGQ="})"}, "hello world"},
      {{R"({"ciphertextBlob":"aGV*bG8="})"}, "bad base64", false},
      {{R"({"ciphertextBlob":"aGk=aGk="})"}, "bad base64", false},
      {{R"({"ciphertextBlob":"aGVsbG8"})"}, "bad base64", false},
      {{R"({"id":"x"})"}, "missing field `ciphertextBlob`", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "answer" + std::to_string(++n);
    db([&](store::Connection& conn) {
      return must(conn.execute("INSERT INTO files(id,headers_blob,size_bytes,created_at) VALUES(?1,'h',1,?2)",
                               id, "2026-01-01T00:00:00.000Z"));
    });
    svc.route("GET", "/api/files/" + id, [c](const fakes::Request&) {
      fakes::Reply r;
      for (const auto& p : c.pieces) r.pieces.emplace_back(std::chrono::milliseconds(5), p);
      return r;
    });
    auto r = backend->download_content(id);
    auto stored = db([&](store::Connection& conn) { return must(store::read_file_content(conn, id)); });
    if (c.ok) {
      ASSERT_TRUE(r) << c.pieces[0] << ": " << error_text(std::move(r.error()));
      ASSERT_TRUE(stored);
      EXPECT_EQ(std::string(stored->begin(), stored->end()), c.want) << c.pieces[0];
    } else {
      EXPECT_EQ(must_fail(std::move(r)), c.want) << c.pieces[0];
      EXPECT_FALSE(stored) << c.pieces[0];
    }
  }
}

TEST_F(BackendTest, StreamedContentComesInBoundedPiecesFromTheServiceAndTheStore) {
  std::string big;
  for (int i = 0; big.size() < 9u << 20; ++i) big += "line " + std::to_string(i) + "\n";
  std::string big_id = service_file("big.log", big);
  std::string small_id = service_file("small.txt", "small text");
  struct Sink {
    std::string got;
    std::size_t pieces = 0, largest = 0;
    ContentSink fn() {
      return [this](std::span<const std::uint8_t> p) -> Result<void> {
        got.append(reinterpret_cast<const char*>(p.data()), p.size());
        ++pieces;
        largest = std::max(largest, p.size());
        return {};
      };
    }
  };
  for (bool stored : {false, true}) {
    // Once stored, the service is not asked again.
    if (stored) model.inject(fakes::Fault{.path = "/api/files/*", .status = 500});
    Sink b, s;
    EXPECT_EQ(must(backend->stream_content(big_id, b.fn())), big.size());
    EXPECT_TRUE(b.got == big);
    EXPECT_GT(b.pieces, 8u);
    EXPECT_LE(b.largest, 1u << 20);
    EXPECT_EQ(must(backend->stream_content(small_id, s.fn())), 10u);
    EXPECT_EQ(s.got, "small text");
  }
  model.clear_faults();

  // A local file streams from the store; the sink's refusal ends it with its text.
  auto local = must(backend->create_root_file("new.txt", to_bytes("local text")));
  Sink l;
  must(backend->stream_content(local, l.fn()));
  EXPECT_EQ(l.got, "local text");
  EXPECT_EQ(must_fail(backend->stream_content(
                big_id, [](std::span<const std::uint8_t>) -> Result<void> { return fail("disk full"); })),
            "disk full");
  Sink none;
  EXPECT_EQ(must_fail(backend->stream_content("local:gone", none.fn())), "file content not on this device");
  lock_keys();
  EXPECT_EQ(must_fail(backend->stream_content(small_id, none.fn())), "locked");
  EXPECT_TRUE(none.got.empty());
}

}  // namespace
}  // namespace quillmere::drive::backend
