// The drive's tree by inode number, and the saved table that keeps those numbers stable.
//
//   InodeMap m;
//   m.insert_linked(7, InodeEntry{.name = "a.txt", .kind = EntryKind::file("f1", 3), .parent = 1});
//   auto [found, ino] = m.find_child(1, "a.txt");   // exact, case-sensitive
//
//   SavedState s;                                   // next 2 until a stored table is adopted
//   std::uint64_t n = s.inode_for_key("f:f1");      // the same number on every later call
//
// No locking of their own: the engine touches both only under its state lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "drive/core/types.hpp"
#include "records/drive.hpp"

namespace quillmere::drive {

inline constexpr std::uint64_t kRootInode = 1;

// What an item is, with its server identity.
struct EntryKind {
  enum class Tag : std::uint8_t { Folder, File, Hint, LocalFile };
  Tag tag = Tag::Folder;
  std::optional<std::string> folder_id;  // Folder: the server folder's id, if it has one
  std::string file_id;                   // File: a server id or a "local:" id
  std::int64_t version = 0;              // File: the content version the tree knows

  static EntryKind folder(std::optional<std::string> id) {
    return {.tag = Tag::Folder, .folder_id = std::move(id)};
  }
  static EntryKind file(std::string id, std::int64_t version) {
    return {.tag = Tag::File, .file_id = std::move(id), .version = version};
  }
  static EntryKind hint() { return {.tag = Tag::Hint}; }
  static EntryKind local_file() { return {.tag = Tag::LocalFile}; }

  bool is_folder() const { return tag == Tag::Folder; }
  bool is_file() const { return tag == Tag::File; }
  bool is_hint() const { return tag == Tag::Hint; }
  bool is_local_file() const { return tag == Tag::LocalFile; }
  bool operator==(const EntryKind&) const = default;
};

struct InodeEntry {
  std::string name;
  std::vector<std::uint64_t> children;  // folders only, in insertion order
  EntryKind kind;
  std::uint64_t parent = kRootInode;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point mtime{};
};

class InodeMap {
 public:
  std::unordered_map<std::uint64_t, InodeEntry> entries;
  std::unordered_set<std::uint64_t> view_only;

  InodeEntry* find(std::uint64_t inode);
  const InodeEntry* find(std::uint64_t inode) const;
  // The first child of that name, byte for byte; not found when the parent is missing.
  std::pair<bool, std::uint64_t> find_child(std::uint64_t parent, std::string_view name) const;
  // Inserts (replacing any entry of that inode) and links it under entry.parent once.
  void insert_linked(std::uint64_t inode, InodeEntry entry);
  // Removes the entry and everything below it; view_only is left alone.
  void remove_subtree(std::uint64_t inode);
  // Moves the inode to the end of the new parent's children, under the new name.
  void move_entry(std::uint64_t inode, std::uint64_t new_parent, std::string name);
  std::optional<std::string> folder_id(std::uint64_t inode) const;
  bool is_shared_files(std::uint64_t inode) const;
  bool is_view_only(std::uint64_t inode) const { return view_only.contains(inode); }
};

using records::SavedInodes;

// How far ahead of the handed-out numbers a save reserves.
inline constexpr std::uint64_t kInodeReserve = 4096;

struct SavedState {
  SavedInodes inodes{.next = 2};
  std::uint64_t reserved = 0;
  bool dirty = false;

  // A stored table as loaded: next = the largest of its "next", one more than any number it
  // holds, and 2; not dirty.
  static SavedState adopt(SavedInodes stored);

  std::uint64_t inode_for_key(std::string_view key);
  // A number without a key (files created on this computer).
  std::uint64_t fresh_inode();
  void promote(std::string_view local_id, std::string_view server_id);
  void prune(const std::unordered_set<std::string>& live_keys);
  // The copy to save: next reserved 4096 ahead; clears the dirty mark.
  SavedInodes snapshot();
};

std::string folder_key(std::string_view folder_id);  // "d:" + id
std::string file_key(std::string_view file_id);      // "f:" + id
inline constexpr std::string_view kHintKey = "hint";

namespace core {
// The live keys of a loaded tree: "hint", "d:" + every folder id, "f:" + every file id.
std::unordered_set<std::string> tree_keys(const DriveTree& tree);
void extend_entry_keys(const DriveTree& tree, std::unordered_set<std::string>& keys);
}  // namespace core

}  // namespace quillmere::drive
