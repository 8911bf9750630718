// The engine object, its shared table operations, the rebuild, the entry queries, and the
// quota and activity services.
#include "drive/core/core.hpp"

#include <algorithm>

#include "drive/core/layout.hpp"
#include "drive/core/names.hpp"

namespace quillmere::drive {

// attributes reports kNoticeSize for a Hint entry without measuring this text, so a change to the
// wording must keep that constant equal to the byte length, now 169 with the three newlines.
const std::string_view kNoticeText =
    "Your Quillmere drive has no folders yet.\n\nOpen Quillmere, go to Settings > Drive and select "
    "the folders you want to use with your drive. They appear here straight away.\n";

namespace {

bool is_local_id(std::string_view id) { return id.starts_with("local:"); }

// A quota not fetched yet blocks nothing. Reaching the limit exactly already blocks: 100 used of
// 100 is full, 99 of 100 is not.
bool quota_blocks(const std::optional<Quota>& q) {
  return q && (q->isReadOnly || q->usedBytes >= q->limitBytes);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Table operations.

EntryAttributes EngineState::attributes(std::uint64_t inode) const {
  // An unknown inode gets the default record, whose kind 2 tells the caller there is no such
  // entry.
  const auto* e = inodes.find(inode);
  if (e == nullptr) return {};
  EntryAttributes a{.size = e->size, .mtime = e->mtime};
  const bool view_only = inodes.is_view_only(inode);
  switch (e->kind.tag) {
    case EntryKind::Tag::Folder:
      a.kind = 0;
      a.size = 0;
      // A folder without a service id is read-only just like a view-only one: 0500 allows listing
      // and entering but no new children.
      a.perm = (e->kind.folder_id && !view_only) ? 0700 : 0500;
      break;
    case EntryKind::Tag::Hint:
      a.kind = 1;
      a.size = kNoticeSize;
      a.perm = 0400;
      break;
    case EntryKind::Tag::File:
    case EntryKind::Tag::LocalFile:
      a.kind = 1;
      a.perm = view_only ? 0400 : 0600;
      // While a buffer exists its length is the current one; the entry's own size is brought up to
      // date only when settle_pending drops the buffer.
      if (auto it = pending.find(inode); it != pending.end()) a.size = it->second.content->size();
      break;
  }
  return a;
}

// Builds on attributes, so size and permissions agree between the two. The blocked flag stays
// false here, because the quota has its own lock that must not be taken under the state lock;
// entry_info and children_of fill it in afterwards.
std::optional<EntryInfo> EngineState::info(std::uint64_t inode) const {
  const auto* e = inodes.find(inode);
  if (e == nullptr) return std::nullopt;
  const auto a = attributes(inode);
  EntryInfo i{.name = e->name,
              .inode = inode,
              .parent = e->parent,
              .size = a.size,
              .mtime = a.mtime,
              .version = e->kind.is_file() ? e->kind.version : 0,
              .is_folder = e->kind.is_folder(),
              .writable = (a.perm & 0200) != 0};
  // Three cases count as pending: a file with no server identity, a server-style file whose id
  // still begins with "local:", and one whose id is in the backend's list as of the last rebuild.
  i.pending = e->kind.is_local_file() ||
              (e->kind.is_file() &&
               (is_local_id(e->kind.file_id) || pending_ids.contains(e->kind.file_id)));
  return i;
}

std::optional<EntryKind> EngineState::kind_of(std::uint64_t inode) const {
  const auto* e = inodes.find(inode);
  if (e == nullptr) return std::nullopt;
  return e->kind;
}

// Searches by the place the file had before its rename, not by the temporary name it carries now.
// This is a linear scan, as the table is keyed by inode.
std::optional<std::uint64_t> EngineState::pending_move_from(std::uint64_t parent,
                                                            std::string_view name) const {
  for (const auto& [ino, r] : pending_moves)
    if (r.earlier_parent == parent && r.earlier_name == name) return ino;
  return std::nullopt;
}

std::optional<ParkedDelete> EngineState::claim_parked(std::uint64_t parent, std::string_view name) {
  for (auto it = parked.begin(); it != parked.end(); ++it) {
    if (it->second.parent != parent || it->second.name != name) continue;
    // The record is moved out before the erase, which would destroy it along with its iterator.
    auto rec = std::move(it->second);
    parked.erase(it);
    return rec;
  }
  return std::nullopt;
}

// Makes an inode stand for a server file: local and moved records go, the saved key points to this
// inode so that later layouts can find it, and the buffer is marked changed. An existing buffer
// keeps its content; a missing one starts empty.
void EngineState::adopt_server_file(std::uint64_t inode, const std::string& file_id,
                                    std::int64_t version, bool use_alt_base,
                                    std::int64_t alt_base) {
  local_files.erase(inode);
  pending_moves.erase(inode);
  const auto key = file_key(file_id);
  auto it = saved.inodes.map.find(key);
  if (it == saved.inodes.map.end() || it->second != inode) {
    saved.inodes.map.insert_or_assign(key, inode);
    saved.dirty = true;
  }
  if (auto* e = inodes.find(inode)) e->kind = EntryKind::file(file_id, version);
  auto [p, inserted] = pending.try_emplace(inode);
  if (inserted) p->second.base_version = version;
  // The base is normally the version just adopted. A caller whose content grew from another
  // version passes that one instead: version 7 with alt base 5 records 5.
  p->second.base_version = use_alt_base ? alt_base : version;
  p->second.dirty = true;
  p->second.last_write = clock->now();
  ++p->second.generation;
}

// Does nothing while a handle is open, changes wait, or the inode is still a local file, since the
// buffer is then the only place holding that state. The length is copied to the entry first,
// because attributes falls back to it once the buffer is gone.
void EngineState::settle_pending(std::uint64_t inode) {
  auto it = pending.find(inode);
  if (it == pending.end() || it->second.open_count != 0 || it->second.dirty ||
      local_files.contains(inode))
    return;
  if (auto* e = inodes.find(inode)) e->size = it->second.content->size();
  pending.erase(it);
}

PendingWrite& EngineState::touch_buffer(std::uint64_t inode) {
  auto& p = pending[inode];
  p.dirty = true;
  p.last_write = clock->now();
  ++p.generation;
  return p;
}

void EngineState::rename_new_file(std::uint64_t inode, std::uint64_t new_parent,
                                  std::string new_name) {
  // The record must follow the entry, because a rebuild puts local files back from local_files and
  // would otherwise restore the old name and place.
  if (auto it = local_files.find(inode); it != local_files.end()) {
    it->second.parent = new_parent;
    it->second.name = new_name;
  }
  // Worked out before the name is moved into the tree. A rename to an ignored name leaves the
  // buffer untouched, so it neither becomes dirty nor restarts its quiet time.
  const bool ignored = is_ignored_name(new_name);
  inodes.move_entry(inode, new_parent, std::move(new_name));
  if (!ignored) touch_buffer(inode);
}

// Gives a buffer whose entry left the tree a new life as a local file. The wanted folder comes
// first, then the root, then a child of the root; each must have a service id to qualify.
void EngineState::rehome(std::uint64_t inode, std::uint64_t wanted, const std::string& name) {
  auto folder_with_id = [&](std::uint64_t i) {
    const auto* e = inodes.find(i);
    return e != nullptr && e->kind.is_folder() && e->kind.folder_id.has_value();
  };
  std::optional<std::uint64_t> parent;
  if (folder_with_id(wanted)) {
    parent = wanted;
  } else if (folder_with_id(kRootInode)) {
    parent = kRootInode;
  } else if (const auto* root = inodes.find(kRootInode)) {
    const InodeEntry* best = nullptr;
    for (auto c : root->children) {
      if (!folder_with_id(c)) continue;
      const auto* e = inodes.find(c);
      if (e->name == "Desktop drive") {
        parent = c;
        break;
      }
      // Without a "Desktop drive" the smallest name wins, so the choice does not depend on the
      // order of the children.
      if (best == nullptr || e->name < best->name) {
        best = e;
        parent = c;
      }
    }
  }
  // With no folder to take the file nothing is inserted, and its buffer stays in the pending table
  // without an entry.
  if (!parent) return;
  std::string chosen = name;
  if (inodes.find_child(*parent, chosen).first) {
    auto [stem, ext] = split_extension(name);
    // Numbering starts at 2 and runs until a name is free: if "notes.txt" and "notes (2).txt"
    // exist, the file becomes "notes (3).txt".
    for (std::uint64_t n = 2;; ++n) {
      chosen = std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
      if (!inodes.find_child(*parent, chosen).first) break;
    }
  }
  const auto now = clock->wall_now();
  local_files[inode] = {chosen, *parent, now};
  std::uint64_t size = 0;
  if (auto it = pending.find(inode); it != pending.end()) size = it->second.content->size();
  inodes.insert_linked(inode, InodeEntry{.name = chosen,
                                         .kind = EntryKind::local_file(),
                                         .parent = *parent,
                                         .size = size,
                                         .mtime = now});
}

// ---------------------------------------------------------------------------------------------
// The engine object.

namespace core {

std::shared_ptr<Core> Core::create(std::shared_ptr<Backend> backend,
                                   std::shared_ptr<const Clock> clock) {
  return std::make_shared<Core>(std::move(backend), std::move(clock));
}

Core::Core(std::shared_ptr<Backend> backend, std::shared_ptr<const Clock> clock)
    : backend_(std::move(backend)), clock_(std::move(clock)) {
  // The state borrows a plain pointer; it stays valid because clock_ keeps the clock alive as long
  // as this object.
  state_.clock = clock_.get();
  last_activity_ = clock_->now();
}

// The counter is shared by every engine in the process, so two engines do not hand out the same
// handle. The first value is 1, which leaves 0 free.
std::uint64_t Core::next_handle() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

Result<void> Core::rebuild(std::optional<std::string> stamp) {
  // One rebuild at a time: two overlapping rebuilds could otherwise install an older tree
  // after a newer one. The lock is taken before any other engine lock.
  std::lock_guard rebuild_lock(rebuild_m_);
  bool loaded;
  std::uint64_t seen;
  {
    std::lock_guard l(state_m_);
    loaded = state_.saved_loaded;
    seen = state_.changes;
  }
  std::optional<SavedInodes> table;
  // The saved table is read only until one has been adopted; afterwards the copy in memory is the
  // newer one. A failed read ends the rebuild with the current tree untouched.
  if (!loaded) table = QM_TRY(backend_->load_inodes());
  // A hand-over, rename or deletion that reached the backend while the tree was loading may
  // be missing from it; such a tree would take the change back for a while (and a dirty file
  // handed over meanwhile would be created twice), so the tree is loaded again.
  DriveTree tree;
  IdPairs promotions;
  IdVersions uploads;
  std::optional<IdSet> pending_ids;
  std::unique_lock<std::mutex> l;
  for (int attempt = 0;; ++attempt) {
    tree = QM_TRY(backend_->load_tree());
    // Taken promotions and uploads pile up over the attempts, since a later take need not repeat
    // them. The pending ids are a plain snapshot, so only the last attempt's answer counts, and a
    // failed query clears an earlier one.
    for (auto& p : backend_->take_promotions().value_or(IdPairs{})) promotions.push_back(p);
    for (auto& u : backend_->take_uploads().value_or(IdVersions{})) uploads.push_back(u);
    if (auto p = backend_->pending_ids())
      pending_ids = std::move(*p);
    else
      pending_ids.reset();
    l = std::unique_lock(state_m_);
    // On success the state lock stays held from this comparison through the whole installation, so
    // no change can slip in between. After five loads the tree is accepted even if changes keep
    // coming, so a busy drive cannot hold up the rebuild forever.
    if (state_.changes == seen || attempt == 4) break;
    seen = state_.changes;
    l.unlock();
  }

  {
    auto& st = state_;
    if (!st.saved_loaded && table) {
      st.saved = SavedState::adopt(std::move(*table));
      st.saved_loaded = true;
    }
    for (const auto& [local, server] : promotions) st.saved.promote(local, server);
    // Only a replacement the drive itself handed over puts its version on disk: an upload made
    // from the application's own windows left the old bytes there, and they must read as stale.
    // An upload no newer than the disk's version was given before (a store that could not clear
    // its list gives it again): the replacement handed over since still waits for its own.
    for (const auto& [id, version] : uploads) {
      // With version 5 on disk, an upload of 7 sets the disk to 7 and ends the wait, while a
      // repeated 5 is skipped and the wait goes on.
      auto it = st.saved.inodes.uploading.find(id);
      if (it == st.saved.inodes.uploading.end()) continue;
      auto& disk = st.saved.inodes.disk[it->second];
      if (disk >= version) continue;
      disk = version;
      st.saved.inodes.uploading.erase(it);
      st.saved.dirty = true;
    }
    // Must follow the uploads loop: a finished upload is no longer queued, so clearing first would
    // drop its entry before its version reached the disk table. When the query failed, nothing is
    // cleared.
    if (pending_ids) {
      const auto before = st.saved.inodes.uploading.size();
      std::erase_if(st.saved.inodes.uploading,
                    [&](const auto& kv) { return !pending_ids->contains(kv.first); });
      if (st.saved.inodes.uploading.size() < before) st.saved.dirty = true;
      st.pending_ids = *pending_ids;
    }
    st.saved.prune(tree_keys(tree));

    struct Noted {
      std::uint64_t inode, parent;
      std::string name;
    };
    // Parent and name are copied now because they live in the tree that is about to be replaced;
    // they are needed below for files the new tree no longer has.
    std::vector<Noted> noted;
    for (const auto& [ino, p] : st.pending) {
      if (p.open_count == 0 && !p.dirty) continue;
      const auto* e = st.inodes.find(ino);
      if (e != nullptr && e->kind.is_file()) noted.push_back({ino, e->parent, e->name});
    }

    // The new tree reflects only the backend and the saved table. The steps below lay the local
    // state over it again: temporary names, parked deletions and files not yet on the service.
    st.inodes = layout_tree(tree.chosen, tree.folders, tree.files, st.saved, clock_->wall_now());

    for (auto it = st.pending_moves.begin(); it != st.pending_moves.end();) {
      if (st.inodes.find(it->first) != nullptr && st.inodes.find(it->second.temp_parent)) {
        st.inodes.move_entry(it->first, it->second.temp_parent, it->second.temp_name);
        ++it;
      } else {
        it = st.pending_moves.erase(it);
      }
    }
    // A deleted file still waiting for its trash stays out of the tree.
    for (const auto& [ino, rec] : st.parked) {
      const auto* e = st.inodes.find(ino);
      // The id is compared as well, so an inode that now stands for another file is left in place.
      if (e != nullptr && e->kind.is_file() && e->kind.file_id == rec.file_id) st.inodes.remove_subtree(ino);
    }
    for (auto it = st.local_files.begin(); it != st.local_files.end();) {
      const auto* parent = st.inodes.find(it->second.parent);
      if (parent != nullptr && parent->kind.is_folder()) {
        std::uint64_t size = 0;
        if (auto p = st.pending.find(it->first); p != st.pending.end())
          size = p->second.content->size();
        st.inodes.insert_linked(it->first, InodeEntry{.name = it->second.name,
                                                      .kind = EntryKind::local_file(),
                                                      .parent = it->second.parent,
                                                      .size = size,
                                                      .mtime = it->second.mtime});
        ++it;
      } else {
        // A local file whose folder disappeared, or is no longer a folder, loses its record here.
        it = st.local_files.erase(it);
      }
    }
    // Runs after the local files are back, or their clean, closed buffers would look abandoned. An
    // open or changed buffer survives even without an entry.
    std::erase_if(st.pending, [&](const auto& kv) {
      return st.inodes.find(kv.first) == nullptr && kv.second.open_count == 0 && !kv.second.dirty;
    });
    for (const auto& n : noted) {
      if (st.inodes.find(n.inode) != nullptr) continue;
      auto p = st.pending.find(n.inode);
      if (p == st.pending.end()) continue;
      // Changed content gets a new place in the tree so it can still be handed over. A buffer that
      // is only open needs no entry, so just its former place is remembered.
      if (p->second.dirty)
        st.rehome(n.inode, n.parent, n.name);
      else
        st.orphans[n.inode] = {n.parent, n.name};
    }
    std::erase_if(st.handed_mtimes, [&](const auto& kv) { return st.inodes.find(kv.first) == nullptr; });
    for (auto& [ino, version] : st.saved.inodes.disk) {
      // disk_version answers "none" for 0. Once the service has a version of the file, 0 becomes
      // 1, so a file at version 4 then counts as present on disk at version 1.
      if (version != 0) continue;
      const auto* e = st.inodes.find(ino);
      if (e != nullptr && e->kind.is_file() && e->kind.version > 0 &&
          !is_local_id(e->kind.file_id)) {
        version = 1;
        st.saved.dirty = true;
      }
    }
  }
  // save_table takes the state lock itself and the mutex is not recursive, so keeping it here
  // would deadlock. The stamp lock must not be taken under it either.
  l.unlock();
  save_if_dirty();
  std::lock_guard stamp_lock(stamp_m_);
  // Stored only after success: a rebuild that failed keeps the old stamp, and rebuild_if_changed
  // tries again. An empty stamp makes the next check rebuild.
  stamp_ = std::move(stamp);
  return {};
}

Result<bool> Core::rebuild_if_changed() {
  // The stamp is read before the tree is loaded, so a change that arrives during the load shows up
  // as a different stamp at the next call.
  auto stamp = QM_TRY(backend_->change_stamp());
  {
    std::lock_guard l(stamp_m_);
    if (stamp_ && *stamp_ == stamp) return false;
  }
  QM_TRY(rebuild(std::move(stamp)));
  return true;
}

void Core::save_if_dirty() { (void)save_table(); }

bool Core::save_table() {
  // Held across the backend call so that snapshots are stored in the order they were taken. A
  // second caller waits, and its true answer does not come before a running store has ended.
  std::lock_guard save_lock(save_m_);
  SavedInodes snapshot;
  {
    std::lock_guard l(state_m_);
    if (!state_.saved_loaded || !state_.saved.dirty) return true;
    snapshot = state_.saved.snapshot();
  }
  if (!backend_->save_inodes(snapshot)) {
    std::lock_guard l(state_m_);
    // Marked dirty again so that a later call retries; changes made during the store are included
    // then.
    state_.saved.dirty = true;
    return false;
  }
  return true;
}

std::optional<EntryInfo> Core::entry_info(std::uint64_t inode) {
  std::optional<EntryInfo> i;
  {
    std::lock_guard l(state_m_);
    i = state_.info(inode);
  }
  if (!i) return std::nullopt;
  // Runs after the state lock is released, as quota takes its own lock.
  i->blocked = i->pending && quota_blocks(quota());
  return i;
}

DriveResult<std::vector<EntryInfo>> Core::children_of(std::uint64_t inode) {
  if (!running()) return std::unexpected(DriveError::Access);
  std::vector<EntryInfo> out;
  {
    std::lock_guard l(state_m_);
    const auto* e = state_.inodes.find(inode);
    if (e == nullptr) return std::unexpected(DriveError::NotFound);
    if (!e->kind.is_folder()) return std::unexpected(DriveError::NotDir);
    for (auto c : e->children)
      if (auto i = state_.info(c)) out.push_back(std::move(*i));
  }
  // Read once for the whole listing, so that all children are judged by the same quota.
  const bool blocks = quota_blocks(quota());
  for (auto& i : out) i.blocked = i.pending && blocks;
  return out;
}

std::pair<bool, std::int64_t> Core::disk_version(std::uint64_t inode) {
  std::lock_guard l(state_m_);
  auto it = state_.saved.inodes.disk.find(inode);
  if (it == state_.saved.inodes.disk.end() || it->second <= 0) return {false, 0};
  return {true, it->second};
}

void Core::set_disk_version(std::uint64_t inode, std::int64_t version) {
  std::lock_guard l(state_m_);
  auto [it, inserted] = state_.saved.inodes.disk.try_emplace(inode, version);
  // A new entry must mark the table dirty even though its value already matches, hence the check
  // on inserted.
  if (!inserted && it->second == version) return;
  it->second = version;
  state_.saved.dirty = true;
}

void Core::forget_disk_version(std::uint64_t inode) {
  std::lock_guard l(state_m_);
  if (state_.saved.inodes.disk.erase(inode) > 0) state_.saved.dirty = true;
  // The noted time described the content being forgotten, so it goes too. It is not part of the
  // saved table and does not make it dirty.
  state_.handed_mtimes.erase(inode);
}

void Core::note_handed_mtime(std::uint64_t inode, WallTime mtime) {
  std::lock_guard l(state_m_);
  state_.handed_mtimes[inode] = mtime;
}

std::optional<WallTime> Core::handed_mtime(std::uint64_t inode) {
  std::lock_guard l(state_m_);
  auto it = state_.handed_mtimes.find(inode);
  if (it == state_.handed_mtimes.end()) return std::nullopt;
  return it->second;
}

bool Core::in_inode_set(std::uint64_t inode) {
  std::lock_guard l(state_m_);
  return state_.inodes.is_view_only(inode);
}

// ---------------------------------------------------------------------------------------------
// Quota, activity and synced files.

DriveResult<void> Core::touch() {
  if (!running()) return std::unexpected(DriveError::Access);
  std::lock_guard l(activity_m_);
  last_activity_ = clock_->now();
  return {};
}

std::chrono::steady_clock::duration Core::idle_for(SteadyTime now) {
  std::lock_guard l(activity_m_);
  // The caller may have read its clock before a touch on another thread; that counts as no idle
  // time rather than a negative one.
  if (now < last_activity_) return {};
  return now - last_activity_;
}

std::optional<Quota> Core::quota() {
  std::lock_guard l(quota_m_);
  return quota_;
}

void Core::refresh_quota(SteadyTime now) {
  // Either an explicit request or changed content waiting in a buffer shortens the wait from ten
  // minutes to one.
  bool urgent = quota_refresh_wanted_.load();
  if (!urgent) {
    std::lock_guard l(state_m_);
    urgent = std::any_of(state_.pending.begin(), state_.pending.end(),
                         [](const auto& kv) { return kv.second.dirty; });
  }
  {
    std::lock_guard l(quota_m_);
    if (last_quota_fetch_) {
      const auto secs =
          now < *last_quota_fetch_
              ? 0
              : std::chrono::duration_cast<std::chrono::seconds>(now - *last_quota_fetch_).count();
      // After 90 seconds an urgent call fetches and an ordinary one returns; from 600 seconds both
      // fetch. A clock reading before the last fetch counts as 0 and returns.
      if (secs < 600 && !(urgent && secs >= 60)) return;
    }
  }
  // Cleared before the fetch, so a request that arrives while it runs is kept for the next call.
  quota_refresh_wanted_ = false;
  {
    std::lock_guard l(quota_m_);
    // The attempt is recorded before its result is known, so a failing service is not asked again
    // at every call. The last known quota then stays in use.
    last_quota_fetch_ = now;
  }
  if (auto q = backend_->fetch_account()) {
    std::lock_guard l(quota_m_);
    quota_ = *q;
  }
}

Result<std::unordered_set<std::uint64_t>> Core::synced_inodes() {
  // Asked before the state lock is taken, which must not be held across a backend call. A failure
  // is returned instead of a set that might include queued files.
  auto ids = QM_TRY(backend_->pending_ids());
  std::unordered_set<std::uint64_t> out;
  std::lock_guard l(state_m_);
  for (const auto& [ino, e] : state_.inodes.entries) {
    // A file counts as synced only with a real service id and version, no queued operation and no
    // temporary name known only here. The check below also leaves out files with changes still in
    // their buffer.
    if (!e.kind.is_file() || e.kind.version < 1 || is_local_id(e.kind.file_id) ||
        ids.contains(e.kind.file_id) || state_.pending_moves.contains(ino))
      continue;
    if (auto p = state_.pending.find(ino); p != state_.pending.end() && p->second.dirty) continue;
    out.insert(ino);
  }
  return out;
}

}  // namespace core
}  // namespace quillmere::drive
