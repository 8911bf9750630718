// An in-memory Backend for engine tests: a small model of the store and the service (tree,
// content, queued operations, bookkeeping lists, saved table, quota) that records every call.
//
//   auto fake = std::make_shared<FakeBackend>();
//   fake->add_folder("w", "Work");
//   fake->add_file("f1", "plan.txt", "w", "old text", 3);
//   fake->tree.chosen = {"w"};
//   auto core = core::Core::create(fake, clock);
//   must(core->rebuild(std::nullopt));
//   ...
//   EXPECT_EQ(fake->take_calls(), (Calls{"fetch_content f1", "replace_content f1 3 new text"}));
//
// The call log writes one text per call: the operation's name and its arguments, separated by
// single spaces (content as text). Load and bookkeeping calls (load_tree, load_inodes,
// save_inodes, pending_ids, take_promotions, take_uploads, change_stamp, fetch_account) are
// counted in `loads` rather than logged, so the log shows what reaches the service.
//
// Thread-safe: every member function takes the fake's mutex; tests may change the public model
// only while no engine thread runs, or through the functions below.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drive/core/backend.hpp"
#include "drive/core/saved_table.hpp"
#include "records/drive.hpp"

namespace quillmere::drive::testing {

using Calls = std::vector<std::string>;

class FakeBackend : public Backend {
 public:
  // The model.
  DriveTree tree;
  std::map<std::string, std::string> content;  // file id -> plaintext
  IdSet pending;                               // ids with queued operations
  IdPairs promotions;
  IdVersions uploads;
  std::optional<std::string> saved_text;  // the stored inode table as JSON, if any
  std::uint64_t fresh_next = 1048576;     // where a fresh table starts
  std::optional<Quota> quota;
  std::string stamp = "s0";
  std::set<std::string> failing;                    // operation names that fail
  DriveError folder_error = DriveError::Offline;    // the kind failing folder operations answer
  std::map<std::string, std::string> move_new_ids;  // move_file answers a new id for these
  std::map<std::string, int> loads;                 // calls not logged, by name
  // Called (without the fake's lock) at the start of replace_content and create_file.
  std::function<void(const std::string& op)> on_hand_over;
  // Called (without the fake's lock) after load_tree took its snapshot, before it answers.
  std::function<void()> on_load_tree;
  int next_local = 0;
  std::size_t stream_piece = 0;  // stream_content's piece size; 0: the whole content at once

  void add_folder(std::string id, std::string name, std::optional<std::string> parent = {},
                  std::optional<std::string> kind = {}) {
    std::lock_guard l(m_);
    tree.folders.push_back({.id = std::move(id),
                            .name = std::move(name),
                            .parent_id = std::move(parent),
                            .kind = std::move(kind)});
  }
  void add_file(std::string id, std::string name, std::optional<std::string> parent,
                std::string text, std::int64_t version) {
    std::lock_guard l(m_);
    content[id] = text;
    tree.files.push_back({.id = std::move(id),
                          .name = std::move(name),
                          .created_at = "2025-01-31T09:05:07.123Z",
                          .parent_id = std::move(parent),
                          .size = text.size(),
                          .version = version});
  }
  void remove_file(const std::string& id) {
    std::lock_guard l(m_);
    std::erase_if(tree.files, [&](const TreeFile& f) { return f.id == id; });
  }
  void set_view_only(const std::string& id) {
    std::lock_guard l(m_);
    for (auto& f : tree.folders)
      if (f.id == id) f.view_only = true;
    for (auto& f : tree.files)
      if (f.id == id || (f.parent_id && *f.parent_id == id)) f.view_only = true;
  }
  // The service took a queued upload: the id leaves the outbox with a new version.
  void deliver(const std::string& id, std::int64_t version) {
    std::lock_guard l(m_);
    pending.erase(id);
    for (auto& f : tree.files)
      if (f.id == id) f.version = version;
    uploads.emplace_back(id, version);
    stamp += "+";
  }
  // A "local:" file reached the service under a server id.
  void promote(const std::string& local_id, const std::string& server_id, std::int64_t version) {
    std::lock_guard l(m_);
    for (auto& f : tree.files)
      if (f.id == local_id) f.id = server_id, f.version = version;
    if (auto it = content.find(local_id); it != content.end()) {
      content[server_id] = it->second;
      content.erase(it);
    }
    pending.erase(local_id);
    promotions.emplace_back(local_id, server_id);
    stamp += "+";
  }
  // Makes an operation fail (or work again) while other threads call in.
  void set_failing(const std::string& op, bool fails) {
    std::lock_guard l(m_);
    if (fails) failing.insert(op);
    else failing.erase(op);
  }
  Calls take_calls() {
    std::lock_guard l(m_);
    return std::exchange(calls_, {});
  }
  int count(const std::string& name) {
    std::lock_guard l(m_);
    return loads[name];
  }
  std::optional<records::SavedInodes> saved() {
    std::lock_guard l(m_);
    if (!saved_text) return std::nullopt;
    auto r = records::parse_saved_inodes(*saved_text);
    if (!r) return std::nullopt;
    return *r;
  }

  // Backend.
  Result<DriveTree> load_tree() override {
    DriveTree snapshot;
    {
      std::lock_guard l(m_);
      ++loads["load_tree"];
      if (failing.contains("load_tree")) return fail("store not open");
      snapshot = tree;
    }
    if (on_load_tree) std::exchange(on_load_tree, nullptr)();
    return snapshot;
  }
  Result<WipedBytes> fetch_content(std::string_view id) override {
    std::lock_guard l(m_);
    log("fetch_content", id);
    if (failing.contains("fetch_content")) return fail("offline");
    auto it = content.find(std::string(id));
    if (it == content.end()) return fail("file not found");
    return to_bytes(it->second);
  }
  // The content in pieces of stream_piece bytes (0: one piece), handed over without the lock.
  Result<std::uint64_t> stream_content(std::string_view id, const ContentSink& sink) override {
    std::string text;
    std::size_t piece = 0;
    {
      std::lock_guard l(m_);
      log("stream_content", id);
      if (failing.contains("stream_content")) return fail("offline");
      auto it = content.find(std::string(id));
      if (it == content.end()) return fail("file not found");
      text = it->second;
      piece = stream_piece == 0 ? std::max<std::size_t>(text.size(), 1) : stream_piece;
    }
    for (std::size_t off = 0; off < text.size(); off += piece)
      if (auto r = sink(std::span(reinterpret_cast<const std::uint8_t*>(text.data()) + off,
                                  std::min(piece, text.size() - off)));
          !r)
        return fail(std::move(r.error()));
    return text.size();
  }
  Result<std::string> create_file(std::string_view parent, std::string_view name,
                                  std::span<const std::uint8_t> data) override {
    if (on_hand_over) on_hand_over("create_file");
    std::lock_guard l(m_);
    log("create_file", parent, name, text(data));
    if (failing.contains("create_file")) return fail("store not open");
    const auto id = "local:" + std::to_string(++next_local);
    content[id] = text(data);
    tree.files.push_back({.id = id,
                          .name = std::string(name),
                          .created_at = "",
                          .parent_id = std::string(parent),
                          .size = data.size(),
                          .version = 0});
    pending.insert(id);
    stamp += "+";
    return id;
  }
  Result<std::string> create_root_file(std::string_view name,
                                       std::span<const std::uint8_t> data) override {
    std::lock_guard l(m_);
    log("create_root_file", name, text(data));
    if (failing.contains("create_root_file")) return fail("store not open");
    return "local:root" + std::to_string(++next_local);
  }
  Result<void> replace_content(std::string_view id, std::span<const std::uint8_t> data,
                               std::int64_t base) override {
    if (on_hand_over) on_hand_over("replace_content");
    std::lock_guard l(m_);
    log("replace_content", id, std::to_string(base), text(data));
    if (failing.contains("replace_content")) return fail("store not open");
    content[std::string(id)] = text(data);
    pending.insert(std::string(id));
    stamp += "+";
    return {};
  }
  Result<void> rename_file(std::string_view id, std::string_view name) override {
    std::lock_guard l(m_);
    log("rename_file", id, name);
    if (failing.contains("rename_file")) return fail("store not open");
    for (auto& f : tree.files)
      if (f.id == id) f.name = name;
    pending.insert(std::string(id));
    return {};
  }
  Result<std::optional<std::string>> move_file(std::string_view id,
                                               std::optional<std::string_view> target) override {
    std::lock_guard l(m_);
    log("move_file", id, target ? *target : "-");
    if (failing.contains("move_file")) return fail("store not open");
    if (auto it = move_new_ids.find(std::string(id)); it != move_new_ids.end()) {
      content[it->second] = content[std::string(id)];
      return it->second;
    }
    for (auto& f : tree.files)
      if (f.id == id) f.parent_id = target ? std::optional<std::string>(*target) : std::nullopt;
    pending.insert(std::string(id));
    return std::optional<std::string>();
  }
  Result<void> trash_file(std::string_view id) override {
    std::lock_guard l(m_);
    log("trash_file", id);
    if (failing.contains("trash_file")) return fail("store not open");
    std::erase_if(tree.files, [&](const TreeFile& f) { return f.id == id; });
    pending.insert(std::string(id));
    return {};
  }
  Result<void> discard_local_file(std::string_view id) override {
    std::lock_guard l(m_);
    log("discard_local_file", id);
    if (failing.contains("discard_local_file")) return fail("store not open");
    std::erase_if(tree.files, [&](const TreeFile& f) { return f.id == id; });
    pending.erase(std::string(id));
    return {};
  }
  DriveResult<std::string> create_folder(std::string_view parent, std::string_view name) override {
    std::lock_guard l(m_);
    log("create_folder", parent, name);
    if (failing.contains("create_folder")) return std::unexpected(folder_error);
    const auto id = "folder" + std::to_string(++next_local);
    tree.folders.push_back(
        {.id = id,
         .name = std::string(name),
         .parent_id = parent.empty() ? std::nullopt : std::optional<std::string>(parent)});
    return id;
  }
  DriveResult<void> rename_folder(std::string_view id, std::string_view name) override {
    std::lock_guard l(m_);
    log("rename_folder", id, name);
    if (failing.contains("rename_folder")) return std::unexpected(folder_error);
    return {};
  }
  DriveResult<void> move_folder(std::string_view id,
                                std::optional<std::string_view> parent) override {
    std::lock_guard l(m_);
    log("move_folder", id, parent ? *parent : "-");
    if (failing.contains("move_folder")) return std::unexpected(folder_error);
    return {};
  }
  DriveResult<void> delete_folder(std::string_view id) override {
    std::lock_guard l(m_);
    log("delete_folder", id);
    if (failing.contains("delete_folder")) return std::unexpected(folder_error);
    return {};
  }
  void request_sync() override {
    std::lock_guard l(m_);
    log("request_sync");
  }
  Result<IdSet> pending_ids() override {
    std::lock_guard l(m_);
    ++loads["pending_ids"];
    if (failing.contains("pending_ids")) return fail("store not open");
    return pending;
  }
  Result<SavedInodes> load_inodes() override {
    std::lock_guard l(m_);
    ++loads["load_inodes"];
    if (failing.contains("load_inodes")) return fail("store not open");
    if (saved_text)
      if (auto r = records::parse_saved_inodes(*saved_text)) return *r;
    return SavedInodes{.next = fresh_next};
  }
  Result<void> save_inodes(const SavedInodes& t) override {
    const auto text = serialize_saved_inodes(t);
    std::lock_guard l(m_);
    ++loads["save_inodes"];
    if (failing.contains("save_inodes")) return fail("store not open");
    saved_text = text;
    return {};
  }
  Result<IdPairs> take_promotions() override {
    std::lock_guard l(m_);
    ++loads["take_promotions"];
    return std::exchange(promotions, {});
  }
  Result<IdVersions> take_uploads() override {
    std::lock_guard l(m_);
    ++loads["take_uploads"];
    return std::exchange(uploads, {});
  }
  std::optional<Quota> fetch_account() override {
    std::lock_guard l(m_);
    ++loads["fetch_account"];
    return quota;
  }
  void top_level_refused(std::string_view name) override {
    std::lock_guard l(m_);
    log("top_level_refused", name);
  }
  void view_only_refused(std::string_view name) override {
    std::lock_guard l(m_);
    log("view_only_refused", name);
  }
  void view_only_kept_as(std::string_view name, std::string_view copy) override {
    std::lock_guard l(m_);
    log("view_only_kept_as", name, copy);
  }
  void note_queued(std::string_view id, std::string_view name) override {
    std::lock_guard l(m_);
    log("note_queued", id, name);
  }
  void too_large_kept(std::string_view path, std::uint64_t limit) override {
    std::lock_guard l(m_);
    log("too_large_kept", path, std::to_string(limit));
  }
  Result<std::string> change_stamp() override {
    std::lock_guard l(m_);
    ++loads["change_stamp"];
    if (failing.contains("change_stamp")) return fail("store not open");
    return stamp;
  }

 private:
  static std::string text(std::span<const std::uint8_t> d) {
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
  }
  template <class... A>
  void log(std::string_view op, const A&... args) {
    std::string line(op);
    ((line += ' ', line += std::string_view(args)), ...);
    calls_.push_back(std::move(line));
  }

  std::mutex m_;
  Calls calls_;
};

}  // namespace quillmere::drive::testing
