/*
 * Keeps the inode tree in memory and the table that lets entries keep their inode numbers across
 * restarts. Tree links run both ways, from an entry to its parent and from the parent to its
 * children, so inserting, moving and removing update both sides. The table hands out numbers by
 * key or without one and raises dirty when it needs storing; snapshot produces the copy to store,
 * and adopt takes a stored one back. Nothing here locks, so callers must guard shared use.
 */
#include "drive/core/inodes.hpp"

#include <algorithm>

namespace quillmere::drive {

namespace {

void unlink(InodeMap& m, std::uint64_t parent, std::uint64_t inode) {
  if (auto* p = m.find(parent)) std::erase(p->children, inode);
}

}  // namespace

InodeEntry* InodeMap::find(std::uint64_t inode) {
  auto it = entries.find(inode);
  return it == entries.end() ? nullptr : &it->second;
}

const InodeEntry* InodeMap::find(std::uint64_t inode) const {
  auto it = entries.find(inode);
  return it == entries.end() ? nullptr : &it->second;
}

std::pair<bool, std::uint64_t> InodeMap::find_child(std::uint64_t parent,
                                                    std::string_view name) const {
  const auto* p = find(parent);
  if (p == nullptr) return {false, 0};
  // Scans the children in order and skips numbers that have no entry.
  for (auto c : p->children) {
    const auto* e = find(c);
    if (e != nullptr && e->name == name) return {true, c};
  }
  return {false, 0};
}

void InodeMap::insert_linked(std::uint64_t inode, InodeEntry entry) {
  const auto parent = entry.parent;
  entries.insert_or_assign(inode, std::move(entry));
  if (parent == inode) return;  // the root is its own parent and is nobody's child
  auto* p = find(parent);
  if (p == nullptr) return;
  // Inserting an entry again under the same parent must not list it twice.
  if (std::find(p->children.begin(), p->children.end(), inode) == p->children.end())
    p->children.push_back(inode);
}

void InodeMap::remove_subtree(std::uint64_t inode) {
  auto it = entries.find(inode);
  if (it == entries.end()) return;
  // The child list is taken out first because erasing the entry would destroy it. With the parent
  // already gone, each child's own unlink finds nothing to do.
  auto children = std::move(it->second.children);
  const auto parent = it->second.parent;
  entries.erase(it);
  if (parent != inode) unlink(*this, parent, inode);
  for (auto c : children)
    if (c != inode) remove_subtree(c);
}

void InodeMap::move_entry(std::uint64_t inode, std::uint64_t new_parent, std::string name) {
  auto* e = find(inode);
  if (e == nullptr) return;
  unlink(*this, e->parent, inode);
  e->parent = new_parent;
  e->name = std::move(name);
  if (auto* p = find(new_parent)) p->children.push_back(inode);
}

std::optional<std::string> InodeMap::folder_id(std::uint64_t inode) const {
  const auto* e = find(inode);
  if (e == nullptr || !e->kind.is_folder()) return std::nullopt;
  return e->kind.folder_id;
}

bool InodeMap::is_shared_files(std::uint64_t inode) const {
  auto id = folder_id(inode);
  return id && *id == "shared-files";
}

SavedState SavedState::adopt(SavedInodes stored) {
  // Every number the table holds was handed out by it, so the next one lies above all of them
  // (the disk and uploading numbers included, which may outlive their map key).
  std::uint64_t next = std::max<std::uint64_t>(stored.next, 2);
  for (const auto& [k, n] : stored.map) next = std::max(next, n + 1);
  for (const auto& [n, v] : stored.disk) next = std::max(next, n + 1);
  for (const auto& [k, n] : stored.uploading) next = std::max(next, n + 1);
  SavedState s;
  s.inodes = std::move(stored);
  s.inodes.next = next;
  // Nothing is reserved beyond next yet, so the first fresh_inode raises dirty.
  s.reserved = next;
  s.dirty = false;
  return s;
}

std::uint64_t SavedState::inode_for_key(std::string_view key) {
  auto it = inodes.map.find(std::string(key));
  if (it != inodes.map.end()) return it->second;
  const auto n = inodes.next++;
  inodes.map.emplace(std::string(key), n);
  dirty = true;
  return n;
}

std::uint64_t SavedState::fresh_inode() {
  const auto n = inodes.next++;
  // Asks for a save before the reserve runs out: with reserved at 5000, number 2951 leaves the
  // flag alone and 2952 raises it.
  if (n + 2049 > reserved) dirty = true;
  return n;
}

void SavedState::promote(std::string_view local_id, std::string_view server_id) {
  if (auto node = inodes.map.extract(file_key(local_id))) {
    node.key() = file_key(server_id);
    // The file keeps its inode number under the server id, replacing any number already stored for
    // that id.
    inodes.map.insert_or_assign(node.key(), node.mapped());
    dirty = true;
  }
  if (auto node = inodes.uploading.extract(std::string(local_id))) {
    inodes.uploading.insert_or_assign(std::string(server_id), node.mapped());
    dirty = true;
  }
}

void SavedState::prune(const std::unordered_set<std::string>& live) {
  const auto before = inodes.map.size() + inodes.disk.size() + inodes.uploading.size();
  std::erase_if(inodes.map, [&](const auto& kv) { return !live.contains(kv.first); });
  // Disk records are keyed by number, so the map must be pruned first to show which numbers
  // survive.
  std::unordered_set<std::uint64_t> numbers;
  for (const auto& [k, n] : inodes.map) numbers.insert(n);
  std::erase_if(inodes.disk, [&](const auto& kv) { return !numbers.contains(kv.first); });
  std::erase_if(inodes.uploading,
                [&](const auto& kv) { return !live.contains(file_key(kv.first)); });
  if (inodes.map.size() + inodes.disk.size() + inodes.uploading.size() < before) dirty = true;
}

SavedInodes SavedState::snapshot() {
  reserved = inodes.next + kInodeReserve;
  dirty = false;
  SavedInodes copy = inodes;
  // The stored next lies ahead of the live one. Numbers handed out from the reserve after this
  // save are therefore not reused if the program stops before the next one.
  copy.next = inodes.next + kInodeReserve;
  return copy;
}

// The prefixes keep a folder and a file with the same id apart: 12 becomes d:12 or f:12.
std::string folder_key(std::string_view id) { return "d:" + std::string(id); }
std::string file_key(std::string_view id) { return "f:" + std::string(id); }

namespace core {

void extend_entry_keys(const DriveTree& tree, std::unordered_set<std::string>& keys) {
  // The hint has no folder or file in the tree, so its key is added by hand.
  keys.emplace(kHintKey);
  for (const auto& f : tree.folders) keys.insert(folder_key(f.id));
  for (const auto& f : tree.files) keys.insert(file_key(f.id));
}

std::unordered_set<std::string> tree_keys(const DriveTree& tree) {
  std::unordered_set<std::string> keys;
  extend_entry_keys(tree, keys);
  return keys;
}

}  // namespace core

}  // namespace quillmere::drive
