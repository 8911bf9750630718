// A signed-in user's drive on a real mount over the real backend, against the fake service on
// loopback: the store, the keys and the environment the drive control runs in, the service's
// files, and what the interface's files pass does with the drive's queued operations.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/helpers.hpp"
#include "crypto/crypto.hpp"
#include "drive/control/control.hpp"
#include "drive/drive_user.hpp"
#include "fakes/model.hpp"
#include "fakes/service_client.hpp"
#include "local_data/file_data.hpp"
#include "local_data/local_data.hpp"
#include "net/commands.hpp"
#include "net/store_uploads.hpp"
#include "records/json.hpp"
#include "platform/cloudfiles/cloudfiles.hpp"
#include "service_model/user_client.hpp"
#include "store/content.hpp"
#include "store/kv.hpp"
#include "store/open.hpp"
#include "support/temp_dir.hpp"
#include "support/must.hpp"
#include "support/fuse.hpp"
#include "support/shell.hpp"
#include "support/wait.hpp"

namespace quillmere::drive::control::mounted {

using test_support::must;
using test_support::slurp;
namespace fs = std::filesystem;
namespace cf = platform::cloudfiles;
using namespace std::chrono_literals;
using test::user_key;
using test::seal;
using test::seal_binary;

// The drive log is switched on once per process: one folder for every test of the process.
inline const fs::path& log_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("qm-drive-log-" + std::to_string(::getpid()));
    fs::create_directories(d);
    std::ofstream(d / "drive-debug") << "";
    return d;
  }();
  return dir;
}

using test_support::eventually;

// A shell script run as a program of its own ($0 and $1 its arguments), killed and reaped when
// the test ends, passed or not: a test that fails half-way leaves no program behind to hold
// its output open.
struct Script {
  pid_t pid = -1;
  Script(const char* text, const fs::path& arg0, const fs::path& arg1 = {}) {
    pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", text, arg0.c_str(), arg1.c_str(), (char*)nullptr);
      ::_exit(127);
    }
  }
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;
  // True once it has ended, with its wait status in `status`; it is reaped then.
  bool ended(int& status) {
    if (pid <= 0 || ::waitpid(pid, &status, WNOHANG) != pid) return false;
    pid = -1;
    return true;
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Script() { stop(); }
};

// A program holding a file open until it is stopped.
struct Holder : Script {
  fs::path file;
  explicit Holder(const fs::path& held) : Script("exec 3<\"$0\"; exec sleep 60", held), file(held) {}
  // True once the program that keeps the file (sleep) holds it on descriptor 3.
  bool holding() const {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    std::error_code ec;
    auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/3", ec);
    return name == "sleep" && !ec && target.filename() == file.filename();
  }
};

// A signed-in user with one folder "Reports" holding q1.txt, chosen for the drive; the store
// knows both as a sync would have left them.
struct Drive {
  test_support::TempDir dir;
  fakes::FakeService svc{net::testing::test_ca()};
  fakes::ServiceModel model;
  std::unique_ptr<service_model::test::UserClient> user;
  store::StoreState store;
  store::SpoolState spool;
  crypto::CryptoState keys;
  std::mutex events_m;
  std::vector<std::pair<std::string, std::string>> events;
  std::mutex listen_m;
  std::map<std::uint64_t, std::function<void(std::string_view)>> listeners;
  DriveState drive;
  Env env;
  std::string content;
  std::string folder;
  std::map<std::string, std::string> ids;  // the service's file ids by name

  // The store is opened in `store_dir` when one is given, else in the test's folder.
  explicit Drive(const fs::path& store_dir = {}) {
    model.attach(svc);
    model.add_user(fakes::UserSpec{.username = "drive", .public_key = user_key().publicKeyArmored});
    user = std::make_unique<service_model::test::UserClient>(net::testing::client_for(svc),
                                                             net::testing::service_url(svc, ""), "drive");
    if (user->sign_in([&](const std::string& u) { return model.sign_in_code(u); }).status != 200) std::abort();
    must(user->http().set_base(user->base()));
    store.replace(must(store::open(store_dir.empty() ? dir.file("user.db") : (store_dir / "user.db").string(),
                                   std::vector<std::uint8_t>(32, 7))));
    keys.replace(test::unlocked_user());
    std::string folder_headers = seal(R"({"name":"Reports"})");
    folder = model.add_folder("drive", std::nullopt, folder_headers);
    for (int i = 0; i < 20000; ++i) content += "row " + std::to_string(i) + " of the quarterly figures\n";
    add_file("q1.txt", content);
    {
      auto g = store.lock();
      must(g.get()->execute("INSERT INTO file_folders(id,parent_id,headers_blob,created_at) VALUES(?1,NULL,?2,?3)",
                            folder, folder_headers, "2026-01-01T00:00:00.000Z"));
      must(store::kv_set(*g.get(), records::kDriveFolders, "[\"" + folder + "\"]"));
    }
    fs::create_directories(dir.path() / "home");
    env.drive = &drive;
    env.store = &store;
    env.spool = &spool;
    env.crypto = &keys;
    env.http = &user->http();
    env.emit = [this](std::string_view e, std::string_view, std::string p) {
      std::lock_guard lock(events_m);
      events.emplace_back(std::string(e), std::move(p));
    };
    env.home = [this]() -> Result<fs::path> { return dir.path() / "home"; };
    env.data_dir = [this]() -> Result<fs::path> { return dir.path() / "appdata"; };
    env.log_dir = []() -> Result<fs::path> { return log_dir(); };
    env.listen = [this](std::string_view, std::function<void(std::string_view)> f) {
      std::lock_guard lock(listen_m);
      std::uint64_t id = listeners.size() + 100;
      listeners[id] = std::move(f);
      return id;
    };
    env.unlisten = [this](std::uint64_t id) {
      std::lock_guard lock(listen_m);
      listeners.erase(id);
    };
  }
  ~Drive() {
    join_background_detach(env);
    detach(env, false, false);
    auto root = drive_root_path(env, "Work");
    if (root) cf::release_stale_mount(*root);
  }

  // A file on the service and in the store, as a sync pass brings it.
  void add_file(const std::string& name, const std::string& text) {
    std::string headers = seal(R"({"contentType":"text/plain","filename":")" + name + "\"}");
    std::string id = model.add_file("drive", folder, headers, seal_binary(text));
    ids[name] = id;
    auto g = store.lock();
    if (!g.get()) return;
    must(g.get()->execute("INSERT INTO files(id,parent_id,headers_blob,size_bytes,created_at,version) "
                          "VALUES(?1,?2,?3,?4,?5,1)",
                          id, folder, headers, static_cast<std::int64_t>(text.size()), "2026-01-01T00:00:00.000Z"));
    must(store::kv_set(*g.get(), "files_walk", id));  // as a sync pass marks the files it changed
  }
  std::vector<std::string> drive_states() {
    std::lock_guard lock(events_m);
    std::vector<std::string> out;
    for (auto& [e, p] : events)
      if (e == "quillmere://drive-state") out.push_back(p);
    return out;
  }
  std::size_t listening() {
    std::lock_guard lock(listen_m);
    return listeners.size();
  }
  void files_synced() {
    std::vector<std::function<void(std::string_view)>> fs;
    {
      std::lock_guard lock(listen_m);
      for (auto& [id, f] : listeners) fs.push_back(f);
    }
    for (auto& f : fs) f("null");
  }
  fs::path root() { return must(drive_root_path(env, "Work")); }
  // Attaches the drive as "Work" and reads q1.txt through the mount, which fetches it; answers
  // the file's path.
  fs::path attach_and_read_q1() {
    must(attach_worker(env, "Work"));
    fs::path q1 = root() / "q1.txt";
    EXPECT_TRUE(eventually([&] { return fs::exists(q1); }));
    EXPECT_TRUE(slurp(q1) == content);
    return q1;
  }
  // The content kept in the store for a file's queued upload, decrypted.
  std::string stored(const std::string& name) {
    auto cipher = [&] {
      auto g = store.lock();
      return must(store::read_file_content(*g.get(), ids.at(name)));
    }();
    if (!cipher) return "(nothing stored)";
    return opened(*cipher);
  }
  // A file's content as the service holds it, decrypted.
  std::string on_service(const std::string& name) {
    auto cipher = model.file_content(ids.at(name));
    if (!cipher) return "(not on the service)";
    return opened(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(cipher->data()), cipher->size()));
  }
  static std::string opened(std::span<const std::uint8_t> cipher) {
    auto k = test::unlocked_user();
    auto plain = must(crypto::decrypt_bytes(k, cipher));
    return std::string(plain.begin(), plain.end());
  }
  bool mounted() { return !cf::mounts_of_ours(root()).empty(); }
  std::string drive_log() { return slurp(log_dir() / "drive.log"); }

  // What the interface's files pass does with the drive's queued file operations, in queue
  // order, through the back end's own upload commands and store steps (the interface's
  // transfers are the product's; this follows their order); then the pass is reported done,
  // as the interface does. Answers how many were carried out. A failing store step fails the
  // test, unless `as_store_allows`: then it is passed over as the interface does (a step after
  // the upload that fails leaves the queued row for the next pass; the last two are ignored).
  std::size_t carry(bool report = true, bool as_store_allows = false) {
    auto step = [&](Result<void> r) {
      if (!as_store_allows) must(std::move(r));
      return r.has_value();
    };
    auto uploads = net::store_uploads(store::with_store(store), {});
    const std::string csrf = user->token("filesMutate");
    std::size_t done = 0;
    for (const auto& row : must(local_data::store_list_outbox(store))) {
      auto p = must(records::parse_value(row.payloadJson));
      auto text = [&](std::string_view k) -> std::optional<std::string> {
        const records::Value* v = p.find(k);
        return v && v->string() ? std::optional(*v->string()) : std::nullopt;
      };
      auto number = [&](std::string_view k) -> std::optional<std::int64_t> {
        const records::Value* v = p.find(k);
        if (v == nullptr) return std::nullopt;
        if (auto u = std::get_if<std::uint64_t>(&v->v)) return static_cast<std::int64_t>(*u);
        if (auto i = std::get_if<std::int64_t>(&v->v)) return *i;
        return std::nullopt;
      };
      auto quoted = [](std::string_view t) {
        std::string out;
        records::write_string(t, out);
        return out;
      };
      const std::string id = text("id").value_or("");
      bool sent = false;
      if (row.kind == "file_upload") {
        net::UploadMeta meta{.url = user->base() + "/api/files",
                             .csrf = csrf,
                             .headersBlob = text("headersBlob").value_or(""),
                             .sizeBytes = static_cast<std::uint64_t>(number("sizeBytes").value_or(0)),
                             .parentId = text("parentId"),
                             .opId = row.opId};
        auto r = net::http_upload_file_from_store(uploads, id, user->http(), meta);
        if (!r || r->status != 200) continue;
        std::string made = service_model::test::member(r->body, "id");
        bool recorded = step(local_data::store_upsert_file(store, {.id = made,
                                                                   .parent_id = text("parentId"),
                                                                   .headers_blob = meta.headersBlob,
                                                                   .size_bytes = static_cast<std::int64_t>(meta.sizeBytes),
                                                                   .created_at = "2026-01-01T00:00:00.000Z"}));
        if (recorded) recorded = step(local_data::store_copy_file_content(store, id, made));
        if (recorded) recorded = step(record_promotion(store, id, made));
        if (!recorded) {
          (void)local_data::outbox_bump(store, row.id);
          continue;
        }
        step(local_data::outbox_remove(store, spool, row.id));
        step(local_data::store_delete_file(store, id, std::string("replace")));
        sent = true;
      } else if (row.kind == "file_blob_replace") {
        net::BlobReplaceMeta meta{.url = user->base() + "/api/files/" + id + "/blob",
                                  .csrf = csrf,
                                  .sizeBytes = static_cast<std::uint64_t>(number("sizeBytes").value_or(0)),
                                  .expectedVersion = number("expectedVersion")};
        auto r = net::http_blob_replace_from_store(uploads, id, user->http(), meta);
        if (!r || r->status < 200 || r->status > 299) continue;
        for (const auto& [k, v] : r->headers)
          if (base::ascii_lower(k) == "x-file-version") {
            if (step(local_data::store_set_file_version(store, id, std::stoll(v))))
              (void)record_upload(store, id, std::stoll(v));
          }
        step(local_data::outbox_remove(store, spool, row.id));
        sent = true;
      } else if (row.kind == "file_rename" || row.kind == "file_move" || row.kind == "file_trash") {
        std::string body;
        if (row.kind == "file_rename") body = R"({"headersBlob":)" + quoted(text("headersBlob").value_or("")) + "}";
        if (row.kind == "file_move") {
          auto parent = text("parentId");
          body = std::string(R"({"parentId":)") + (parent ? quoted(*parent) : std::string("null")) + "}";
        }
        auto r = user->send(row.kind == "file_trash" ? "DELETE" : "PATCH", "/api/files/" + id,
                            body.empty() ? std::nullopt : std::optional(body), "filesMutate");
        if (r.status < 200 || r.status > 299) continue;
        step(local_data::outbox_remove(store, spool, row.id));
        sent = true;
      }
      if (sent) ++done;
    }
    if (report) files_synced();
    return done;
  }
  // What the interface's files walk does for the drive's folder: the service's files into the
  // store, then the content of each live file without it fetched; failing steps are passed over
  // as the walk does. Then the pass is reported done, unless not to.
  void walk(bool report = true) {
    auto listed = user->get("/api/files?folder=" + folder);
    if (listed.status == 200) {
      auto v = must(records::parse_value(listed.body));
      for (const auto& row : *v.find("rows")->array()) {
        auto text = [&](std::string_view k) { return *row.find(k)->string(); };
        auto number = [&](std::string_view k) -> std::optional<std::int64_t> {
          const records::Value* v = row.find(k);
          if (auto u = v ? std::get_if<std::uint64_t>(&v->v) : nullptr) return static_cast<std::int64_t>(*u);
          if (auto i = v ? std::get_if<std::int64_t>(&v->v) : nullptr) return *i;
          return std::nullopt;
        };
        (void)local_data::store_upsert_file(store, {.id = text("id"),
                                                    .parent_id = folder,
                                                    .headers_blob = text("headersBlob"),
                                                    .size_bytes = number("sizeBytes").value_or(0),
                                                    .created_at = text("createdAt"),
                                                    .version = number("version")});
      }
    }
    std::set<std::string> tried;
    for (bool more = true; more;) {
      more = false;
      auto ids = local_data::store_files_needing_content(store, 10, false);
      if (!ids) break;
      for (const auto& id : *ids)
        if (tried.insert(id).second) {
          more = true;
          (void)local_data::store_fetch_file_content(store, user->http(), id);
        }
    }
    if (report) files_synced();
  }
};

}  // namespace quillmere::drive::control::mounted
