// Creations, deletions, renames and moves seen on disk, with the engine's half of the save
// pattern of office programs and editors: a server file renamed to an ignored name stays where
// the service has it, and a file that lands on its original name takes over its identity, so a
// save becomes one content replacement of the same server file.
#include "drive/core/core.hpp"
#include "drive/core/layout.hpp"
#include "drive/core/names.hpp"

namespace quillmere::drive::core {

namespace {

// Ids with this prefix go a different way in rename_server_file: the file is discarded instead of
// trashed when it is renamed over another, and a move to another folder is answered with Busy.
bool is_local_id(std::string_view id) { return id.starts_with("local:"); }

// A folder id as the backend takes it: the account root ("") is no folder.
std::optional<std::string_view> as_parent(const std::optional<std::string>& id) {
  if (!id || id->empty()) return std::nullopt;
  // The view points into the caller's string, so that optional must outlive the backend call that
  // uses the result.
  return std::string_view(*id);
}

// The reason for a refusal is picked while state_m_ is held and passed to the backend only after
// the lock is released.
enum class Report { None, TopLevel, ViewOnly };

}  // namespace

// Limits notices for refused creations. An ignored name gives none, and the same name gives none
// within ten seconds of the last attempt. Whole seconds are compared, so 9.9 seconds counts as 9
// and is still quiet.
bool Core::should_report(std::string_view name) {
  if (is_ignored_name(name)) return false;
  const auto now = clock_->now();
  std::lock_guard l(create_m_);
  bool answer = true;
  if (last_create_ && last_create_->first == name &&
      std::chrono::duration_cast<std::chrono::seconds>(now - last_create_->second).count() < 10)
    answer = false;
  // Stored even when the answer is false, so a program that retries every five seconds stays quiet
  // throughout. Only the last name is kept: tries for A, B and then A again are reported three
  // times.
  last_create_ = std::pair{std::string(name), now};
  return answer;
}

// Works from the tree in memory alone and asks the backend nothing.
DriveResult<std::pair<std::uint64_t, EntryAttributes>> Core::lookup(std::uint64_t parent,
                                                                    std::string_view name) {
  if (!running()) return std::unexpected(DriveError::Access);
  std::lock_guard l(state_m_);
  auto [found, inode] = state_.inodes.find_child(parent, name);
  if (!found) return std::unexpected(DriveError::NotFound);
  return std::pair{inode, state_.attributes(inode)};
}

// Runs in three steps: checks under the lock, a possible download without it, then a second check
// and the change under the lock. Until the last step no entry exists, so an early return leaves no
// half-made file behind.
DriveResult<Core::Created> Core::create_file(std::uint64_t parent, std::string_view name_in) {
  if (auto t = touch(); !t) return std::unexpected(t.error());
  const std::string name(name_in);
  if (is_trash_name(name) || refused_on_disk(name)) return std::unexpected(DriveError::Access);
  // Refuses only when a quota is known and says read-only; without a quota the creation goes on.
  if (auto q = quota(); q && q->isReadOnly) return std::unexpected(DriveError::NoSpace);

  Report report = Report::None;
  std::optional<std::pair<std::uint64_t, EntryKind>> renamed_away;
  std::optional<WipedBytes> buffered;
  {
    std::lock_guard l(state_m_);
    auto& st = state_;
    const auto* p = st.inodes.find(parent);
    if (p == nullptr) return std::unexpected(DriveError::NotFound);
    if (!p->kind.is_folder()) return std::unexpected(DriveError::NotDir);
    // The two reported refusals come before the name check, so a name already taken in such a
    // folder gets Access and not Exists.
    if (!p->kind.folder_id) {
      report = Report::TopLevel;
    } else if (st.inodes.is_view_only(parent)) {
      // Among the shared files only ignored names may be created.
      report = Report::ViewOnly;
    } else if (st.inodes.is_shared_files(parent) && !is_ignored_name(name)) {
      return std::unexpected(DriveError::Access);
    } else if (st.inodes.find_child(parent, name).first) {
      return std::unexpected(DriveError::Exists);
    }
    if (report == Report::None) {
      // The save pattern: an editor renames report.docx to an ignored name and then writes a new
      // report.docx. The inode found here is the renamed file, which still holds the server file's
      // identity that the new one is to receive.
      if (auto o = st.pending_move_from(parent, name)) {
        auto kind = st.kind_of(*o);
        if (kind && kind->is_file()) {
          renamed_away = std::pair{*o, *kind};
          // A buffer the renamed-away file still holds is its newest content.
          if (auto b = st.pending.find(*o); b != st.pending.end()) buffered = *b->second.content;
        }
      }
    }
  }
  if (report != Report::None) {
    if (should_report(name)) {
      if (report == Report::TopLevel)
        backend_->top_level_refused(name);
      else
        backend_->view_only_refused(name);
    }
    return std::unexpected(DriveError::Access);
  }

  std::optional<WipedBytes> old_content;
  if (renamed_away) {
    if (buffered) {
      old_content = std::move(buffered);
    } else {
      // Fetched before any state changes, so a failed download gives Io and leaves the
      // renamed-away file with its server id. Afterwards that file is local and its bytes must
      // come from its own buffer.
      auto fetched = backend_->fetch_content(renamed_away->second.file_id);
      if (!fetched) return std::unexpected(DriveError::Io);
      old_content = std::move(*fetched);
    }
  }

  Created out;
  bool save = false;
  {
    std::lock_guard l(state_m_);
    auto& st = state_;
    // The lock was released in between, so the parent may have gone and the name may have been
    // taken; both are checked again.
    if (st.inodes.find(parent) == nullptr) return std::unexpected(DriveError::NotFound);
    if (st.inodes.find_child(parent, name).first) return std::unexpected(DriveError::Exists);
    const bool was_dirty = st.saved.dirty;
    const auto inode = st.saved.fresh_inode();
    // True only if taking this number raised the flag, which fresh_inode does near the end of the
    // reserved range. A flag that was already up does not trigger a save here.
    save = st.saved.dirty && !was_dirty;
    const auto now = clock_->wall_now();
    st.inodes.insert_linked(inode, InodeEntry{.name = name,
                                              .kind = EntryKind::local_file(),
                                              .parent = parent,
                                              .size = 0,
                                              .mtime = now});
    bool took_over = false;
    // A file renamed away from this place goes before a parked deletion of the same name, since
    // only one server identity can be adopted.
    if (!renamed_away) {
      if (auto rec = st.claim_parked(parent, name)) {
        // Deleted a moment ago and written anew: the same server file with new content.
        st.adopt_server_file(inode, rec->file_id, rec->version, true, rec->base_version);
        took_over = true;
      }
    }
    if (renamed_away) {
      const auto o = renamed_away->first;
      // Looked up again because the pending move may have ended during the download. If it has,
      // the new file starts as an ordinary local file below.
      if (auto r = st.pending_moves.find(o); r != st.pending_moves.end()) {
        // The renamed-away file becomes a local file under its ignored name, never uploaded.
        const auto rec = r->second;
        st.pending_moves.erase(r);
        st.local_files[o] = {rec.temp_name, rec.temp_parent, now};
        if (auto* e = st.inodes.find(o)) e->kind = EntryKind::local_file();
        // The count is carried into the replacement buffer, so handles still open on the
        // renamed-away file are not forgotten.
        std::uint32_t open = 0;
        if (auto b = st.pending.find(o); b != st.pending.end()) open = b->second.open_count;
        st.pending.insert_or_assign(
            o, PendingWrite{.last_write = clock_->now(),
                            .content = std::make_shared<WipedBytes>(std::move(*old_content)),
                            .open_count = open});
        st.adopt_server_file(inode, renamed_away->second.file_id, renamed_away->second.version,
                             false, 0);
        took_over = true;
      }
    }
    // With no identity to take over, the file is recorded as local and its buffer is dirty from
    // the start, so a file that is created and never written to also counts as changed.
    if (!took_over) {
      st.local_files[inode] = {name, parent, now};
      auto& w = st.pending[inode];
      w.dirty = true;
      w.last_write = clock_->now();
      w.generation = 1;
    }
    // Set to one and not raised, because the inode is new and the handle made below is its first.
    st.pending[inode].open_count = 1;
    out.inode = inode;
    out.handle = next_handle();
    st.handles[out.handle] = inode;
    out.attributes = st.attributes(inode);
  }
  // A keyless number past the saved reservation is saved at once, so a crash cannot hand it
  // out a second time.
  if (save) save_if_dirty();
  return out;
}

// The service creates the folder first, since its id decides the inode number. If that call fails,
// nothing in the tree needs undoing.
DriveResult<std::pair<std::uint64_t, EntryAttributes>> Core::create_folder(
    std::uint64_t parent, std::string_view name_in) {
  if (auto t = touch(); !t) return std::unexpected(t.error());
  const std::string name(name_in);
  if (is_trash_name(name) || refused_on_disk(name)) return std::unexpected(DriveError::Access);
  Report report = Report::None;
  std::optional<std::string> parent_id;
  {
    std::lock_guard l(state_m_);
    auto& st = state_;
    const auto* p = st.inodes.find(parent);
    if (p == nullptr) return std::unexpected(DriveError::NotFound);
    if (!p->kind.is_folder()) return std::unexpected(DriveError::NotDir);
    // Unlike create_file, this makes no exception for ignored names among the shared files.
    if (st.inodes.is_shared_files(parent)) return std::unexpected(DriveError::Access);
    if (st.inodes.is_view_only(parent)) {
      report = Report::ViewOnly;
    } else if (st.inodes.find_child(parent, name).first) {
      return std::unexpected(DriveError::Exists);
    } else if (!p->kind.folder_id) {
      report = Report::TopLevel;
    }
    parent_id = p->kind.folder_id;
  }
  if (report != Report::None) {
    if (should_report(name)) {
      if (report == Report::TopLevel)
        backend_->top_level_refused(name);
      else
        backend_->view_only_refused(name);
    }
    return std::unexpected(DriveError::Access);
  }
  // The parent has an id at this point, because one without an id was refused above as top level.
  auto id = backend_->create_folder(parent_id.value_or(""), name);
  if (!id) return std::unexpected(id.error());
  std::pair<std::uint64_t, EntryAttributes> out;
  {
    std::lock_guard l(state_m_);
    // Counts a change the service has already taken. create_file and delete_file, which alter only
    // local state, leave the counter alone.
    ++state_.changes;
    const auto inode = state_.saved.inode_for_key(folder_key(*id));
    state_.inodes.insert_linked(inode, InodeEntry{.name = name,
                                                  .kind = EntryKind::folder(*id),
                                                  .parent = parent,
                                                  .size = 0,
                                                  .mtime = clock_->wall_now()});
    out = {inode, state_.attributes(inode)};
  }
  save_if_dirty();
  return out;
}

// Makes no backend call of its own. A local file is dropped at once, while a server file leaves
// the tree and waits in parked, where claim_parked can hand its identity to a new file of the same
// name.
DriveResult<void> Core::delete_file(std::uint64_t parent, std::string_view name) {
  if (auto t = touch(); !t) return std::unexpected(t.error());
  {
    std::lock_guard l(state_m_);
    auto& st = state_;
    auto [found, child] = st.inodes.find_child(parent, name);
    if (!found) return std::unexpected(DriveError::NotFound);
    if (st.inodes.is_view_only(child)) return std::unexpected(DriveError::Access);
    const auto& kind = st.inodes.find(child)->kind;
    if (kind.is_file() && st.inodes.is_shared_files(parent))
      return std::unexpected(DriveError::Access);
    switch (kind.tag) {
      case EntryKind::Tag::Hint:
        return std::unexpected(DriveError::Access);
      case EntryKind::Tag::Folder:
        return std::unexpected(DriveError::IsDir);
      case EntryKind::Tag::LocalFile:
        st.local_files.erase(child);
        st.inodes.remove_subtree(child);
        // While a handle is open the buffer stays, so that handle still has content behind it.
        if (auto p = st.pending.find(child); p != st.pending.end() && p->second.open_count == 0)
          st.pending.erase(p);
        return {};
      case EntryKind::Tag::File: {
        // Parked: its trash goes out with a later hand-over unless a new file lands on its
        // place first (Core::send_parked).
        ParkedDelete rec{.file_id = kind.file_id, .version = kind.version, .base_version = kind.version,
                         .parent = parent, .name = std::string(name), .since = clock_->now()};
        // A file under an ignored name is parked at its earlier place, where the service still has
        // it. If report.docx was renamed to an ignored name and then deleted, a new report.docx
        // can still claim it. This must be read before discard_target erases the pending move.
        if (auto m = st.pending_moves.find(child); m != st.pending_moves.end()) {
          rec.parent = m->second.earlier_parent;
          rec.name = m->second.earlier_name;
        }
        bool dirty = false;
        std::int64_t base = 0;
        // The entry goes away here and the kind reference with it, so the record is filled in
        // beforehand.
        discard_target(st, child, dirty, base);
        // Unsent edits keep the version they started from. A file now at version 7 with edits
        // begun on version 5 is parked with version 7 and base version 5.
        if (dirty) rec.base_version = base;
        st.parked.insert_or_assign(child, std::move(rec));
        return {};
      }
    }
  }
  return {};
}

// Deletes on the service first and in the tree afterwards, so a refusal by the service leaves the
// folder visible. The lock is released around backend calls, which is why the inode and id are
// copied out.
DriveResult<void> Core::delete_folder(std::uint64_t parent, std::string_view name) {
  if (auto t = touch(); !t) return std::unexpected(t.error());
  std::uint64_t inode = 0;
  std::string id;
  {
    std::lock_guard l(state_m_);
    auto& st = state_;
    auto [found, child] = st.inodes.find_child(parent, name);
    if (!found) return std::unexpected(DriveError::NotFound);
    if (st.inodes.is_shared_files(child) || st.inodes.is_view_only(child))
      return std::unexpected(DriveError::Access);
    const auto* e = st.inodes.find(child);
    // The account root and folders without an id have nothing the service could delete.
    if (!e->kind.is_folder() || !e->kind.folder_id || e->kind.folder_id->empty())
      return std::unexpected(DriveError::NotDir);
    // Local files with ignored names do not make a folder count as full, since the service has no
    // such entries. A folder holding only an editor's temporary file can be deleted, and that file
    // goes with it.
    for (auto c : e->children) {
      const auto* ce = st.inodes.find(c);
      if (ce != nullptr && !(ce->kind.is_local_file() && is_ignored_name(ce->name)))
        return std::unexpected(DriveError::NotEmpty);
    }
    inode = child;
    id = *e->kind.folder_id;
  }
  // Files deleted from it wait for no replacement now: their trash goes before the folder.
  if (send_parked(clock_->now(), false, inode) > 0) backend_->request_sync();
  {
    // A record still parked for this folder means its trash has not gone out, so the folder is
    // kept and the caller gets Io.
    std::lock_guard l(state_m_);
    for (const auto& [ino, rec] : state_.parked)
      if (rec.parent == inode) return std::unexpected(DriveError::Io);
  }
  if (auto r = backend_->delete_folder(id); !r) return r;
  std::lock_guard l(state_m_);
  auto& st = state_;
  ++st.changes;
  // The entry is looked up again, as it may have gone while the lock was free. The children's
  // records are cleared before remove_subtree, which touches only the inode tree.
  if (const auto* e = st.inodes.find(inode)) {
    for (auto c : e->children) {
      st.local_files.erase(c);
      st.pending.erase(c);
    }
  }
  st.inodes.remove_subtree(inode);
  return {};
}

// Takes a file that is deleted or replaced out of the tree and the side tables. The caller must
// hold state_m_. dirty_base is written only when was_dirty comes back true, so callers look at the
// flag first.
void Core::discard_target(EngineState& st, std::uint64_t target, bool& was_dirty,
                          std::int64_t& dirty_base) {
  st.inodes.remove_subtree(target);
  st.local_files.erase(target);
  st.pending_moves.erase(target);
  was_dirty = false;
  if (auto p = st.pending.find(target); p != st.pending.end()) {
    if (p->second.dirty) {
      was_dirty = true;
      dirty_base = p->second.base_version;
    }
    // An open buffer stays for its handles but no longer counts as changed, because the edits
    // belong to a file that has left its place.
    if (p->second.open_count > 0)
      p->second.dirty = false;
    else
      st.pending.erase(p);
  }
}

// Resolves both names under the lock, copies what it found, and leaves the work to a helper chosen
// by the source's kind. The helpers take state_m_ themselves, so the lock is released before they
// are called.
DriveResult<void> Core::rename(std::uint64_t old_parent, std::string_view old_name_in,
                               std::uint64_t new_parent, std::string_view new_name_in,
                               bool no_replace) {
  if (auto t = touch(); !t) return std::unexpected(t.error());
  const std::string old_name(old_name_in), new_name(new_name_in);
  if (is_trash_name(new_name) || refused_on_disk(new_name))
    return std::unexpected(DriveError::Access);
  std::uint64_t source = 0;
  EntryKind kind;
  std::optional<Target> target;
  {
    std::lock_guard l(state_m_);
    auto& st = state_;
    auto [found, src] = st.inodes.find_child(old_parent, old_name);
    if (!found) return std::unexpected(DriveError::NotFound);
    const auto* np = st.inodes.find(new_parent);
    if (np == nullptr || !np->kind.is_folder()) return std::unexpected(DriveError::NotDir);
    auto [has_target, tgt] = st.inodes.find_child(new_parent, new_name);
    if (st.inodes.is_view_only(src) || st.inodes.is_view_only(new_parent) ||
        (has_target && st.inodes.is_view_only(tgt)))
      return std::unexpected(DriveError::Access);
    // Renaming an entry onto itself succeeds without any change, even with no_replace set, so this
    // test must come first.
    if (has_target && tgt == src) return {};
    if (has_target && no_replace) return std::unexpected(DriveError::Exists);
    kind = st.inodes.find(src)->kind;
    if (kind.is_hint()) return std::unexpected(DriveError::Access);
    source = src;
    if (has_target) target = Target{tgt, st.inodes.find(tgt)->kind};
  }
  switch (kind.tag) {
    case EntryKind::Tag::Folder:
      return rename_folder(source, kind, old_parent, new_parent, old_name, new_name,
                           target.has_value());
    case EntryKind::Tag::LocalFile:
      return rename_local_file(source, new_parent, new_name, target);
    case EntryKind::Tag::File:
      return rename_server_file(source, kind, new_parent, new_name, target);
    case EntryKind::Tag::Hint:
      break;
  }
  return std::unexpected(DriveError::Access);
}

// A folder never replaces an existing entry. The tree follows only after the service has agreed,
// and a move under a new name takes two calls, first the rename and then the move.
DriveResult<void> Core::rename_folder(std::uint64_t source, const EntryKind& kind,
                                      std::uint64_t old_parent, std::uint64_t new_parent,
                                      const std::string& old_name, const std::string& new_name,
                                      bool target_exists) {
  if (!kind.folder_id || kind.folder_id->empty()) return std::unexpected(DriveError::Access);
  std::optional<std::string> old_parent_id, new_parent_id;
  {
    std::lock_guard l(state_m_);
    if (state_.inodes.is_shared_files(source) || state_.inodes.is_shared_files(new_parent))
      return std::unexpected(DriveError::Access);
    old_parent_id = state_.inodes.folder_id(old_parent);
    new_parent_id = state_.inodes.folder_id(new_parent);
  }
  if (target_exists) return std::unexpected(DriveError::Exists);
  const auto& id = *kind.folder_id;
  if (old_parent == new_parent) {
    if (auto r = backend_->rename_folder(id, new_name); !r) return r;
  } else {
    // A parent without an id cannot be one end of a move; a rename within the same parent does not
    // need the ids.
    if (!old_parent_id || !new_parent_id) return std::unexpected(DriveError::Access);
    if (new_name != old_name)
      if (auto r = backend_->rename_folder(id, new_name); !r) return r;
    if (auto r = backend_->move_folder(id, as_parent(new_parent_id)); !r) return r;
  }
  std::lock_guard l(state_m_);
  ++state_.changes;
  state_.inodes.move_entry(source, new_parent, new_name);
  return {};
}

// The identity swap from create_file, for a receiver that already exists. The receiver gets the
// server file, and the renamed-away file becomes a local one that holds the old content under its
// ignored name.
DriveResult<void> Core::take_over(std::uint64_t renamed_away, const EntryKind& kind,
                                  std::uint64_t receiver,
                                  std::optional<std::pair<std::uint64_t, std::string>> move_to) {
  std::optional<WipedBytes> content;
  {
    std::lock_guard l(state_m_);
    // Copied under the lock, because the buffer may change once the lock is released.
    if (auto b = state_.pending.find(renamed_away); b != state_.pending.end())
      content = *b->second.content;
  }
  if (!content) {
    auto fetched = backend_->fetch_content(kind.file_id);
    if (!fetched) return std::unexpected(DriveError::Io);
    content = std::move(*fetched);
  }
  std::lock_guard l(state_m_);
  auto& st = state_;
  // The receiver moves together with the swap, under one lock, so no other thread sees it at its
  // new name without the server identity.
  if (move_to) st.inodes.move_entry(receiver, move_to->first, move_to->second);
  auto r = st.pending_moves.find(renamed_away);
  if (r != st.pending_moves.end()) {
    const auto rec = r->second;
    st.pending_moves.erase(r);
    st.local_files[renamed_away] = {rec.temp_name, rec.temp_parent, clock_->wall_now()};
    if (auto* e = st.inodes.find(renamed_away)) e->kind = EntryKind::local_file();
    std::uint32_t open = 0;
    if (auto b = st.pending.find(renamed_away); b != st.pending.end()) open = b->second.open_count;
    st.pending.insert_or_assign(
        renamed_away, PendingWrite{.last_write = clock_->now(),
                                   .content = std::make_shared<WipedBytes>(std::move(*content)),
                                   .open_count = open});
  }
  st.adopt_server_file(receiver, kind.file_id, kind.version, false, 0);
  return {};
}

// Gives a local file a new name and, where a server file belongs to that name, its identity as
// well. An existing target is handled first, then a file renamed away from the name, then a parked
// deletion, and last a plain rename.
DriveResult<void> Core::rename_local_file(std::uint64_t source, std::uint64_t new_parent,
                                          const std::string& new_name,
                                          std::optional<Target> target) {
  if (target) {
    switch (target->kind.tag) {
      case EntryKind::Tag::Hint:
        return std::unexpected(DriveError::Access);
      case EntryKind::Tag::Folder:
        return std::unexpected(DriveError::IsDir);
      case EntryKind::Tag::File: {
        // Write-to-temporary-and-rename-over: the new content replaces the target's.
        std::lock_guard l(state_m_);
        bool dirty = false;
        std::int64_t base = 0;
        // The target must leave before the source moves in. Otherwise two children would share the
        // name, and find_child returns whichever is listed first.
        discard_target(state_, target->inode, dirty, base);
        state_.inodes.move_entry(source, new_parent, new_name);
        state_.adopt_server_file(source, target->kind.file_id, target->kind.version, true,
                                 dirty ? base : target->kind.version);
        return {};
      }
      // Neither file has a server identity to pass on, so the source simply takes the place.
      case EntryKind::Tag::LocalFile: {
        std::lock_guard l(state_m_);
        bool dirty = false;
        std::int64_t base = 0;
        discard_target(state_, target->inode, dirty, base);
        state_.rename_new_file(source, new_parent, new_name);
        return {};
      }
    }
  }
  std::optional<std::pair<std::uint64_t, EntryKind>> renamed_away;
  {
    std::lock_guard l(state_m_);
    auto& st = state_;
    if (!st.inodes.folder_id(new_parent)) return std::unexpected(DriveError::Access);
    if (auto o = st.pending_move_from(new_parent, new_name)) {
      auto k = st.kind_of(*o);
      if (k && k->is_file()) renamed_away = std::pair{*o, *k};
    }
    if (!renamed_away) {
      // Checked only when no file was renamed away from this name, so a save that lands on a
      // shared file's original name is still accepted.
      if (st.inodes.is_shared_files(new_parent) && !is_ignored_name(new_name))
        return std::unexpected(DriveError::Access);
      if (auto rec = st.claim_parked(new_parent, new_name)) {
        st.inodes.move_entry(source, new_parent, new_name);
        st.adopt_server_file(source, rec->file_id, rec->version, true, rec->base_version);
        return {};
      }
      st.rename_new_file(source, new_parent, new_name);
      return {};
    }
  }
  // Called after the lock is released, since take_over locks again and may download.
  return take_over(renamed_away->first, renamed_away->second, source,
                   std::pair{new_parent, new_name});
}

// Handles a server file in three ways: over another server file its content moves to the target's
// identity, to an ignored name it moves only locally, and otherwise the service renames or moves
// it.
DriveResult<void> Core::rename_server_file(std::uint64_t source, const EntryKind& kind,
                                           std::uint64_t new_parent, const std::string& new_name,
                                           std::optional<Target> target) {
  if (target) {
    switch (target->kind.tag) {
      case EntryKind::Tag::Folder:
        return std::unexpected(DriveError::IsDir);
      case EntryKind::Tag::Hint:
        return std::unexpected(DriveError::Access);
      case EntryKind::Tag::LocalFile: {
        std::lock_guard l(state_m_);
        bool dirty = false;
        std::int64_t base = 0;
        discard_target(state_, target->inode, dirty, base);
        // The local target is gone, so the rename goes on below as if the name had been free.
        target.reset();
        break;
      }
      // The target's server file survives and receives the source's content, while the source's
      // own server file is removed. The content is secured before the removal, because it could
      // not be fetched by that id afterwards.
      case EntryKind::Tag::File: {
        std::optional<WipedBytes> content;
        {
          std::lock_guard l(state_m_);
          const auto* e = state_.inodes.find(source);
          if (e == nullptr) return std::unexpected(DriveError::NotFound);
          if (state_.inodes.is_shared_files(e->parent) || state_.inodes.is_shared_files(new_parent))
            return std::unexpected(DriveError::Access);
          if (auto b = state_.pending.find(source); b != state_.pending.end())
            content = *b->second.content;
        }
        if (!content) {
          auto fetched = backend_->fetch_content(kind.file_id);
          if (!fetched) return std::unexpected(DriveError::Io);
          content = std::move(*fetched);
        }
        auto removed = is_local_id(kind.file_id) ? backend_->discard_local_file(kind.file_id)
                                                 : backend_->trash_file(kind.file_id);
        if (!removed) return std::unexpected(DriveError::Io);
        {
          std::lock_guard l(state_m_);
          auto& st = state_;
          ++st.changes;
          // A buffer that appeared while the lock was free is kept, as it is newer than the copy
          // taken earlier.
          if (!st.pending.contains(source))
            st.pending.emplace(
                source, PendingWrite{.last_write = clock_->now(),
                                     .content = std::make_shared<WipedBytes>(std::move(*content)),
                                     .base_version = kind.version});
          bool dirty = false;
          std::int64_t base = 0;
          discard_target(st, target->inode, dirty, base);
          st.inodes.move_entry(source, new_parent, new_name);
          st.adopt_server_file(source, target->kind.file_id, target->kind.version, true,
                               dirty ? base : target->kind.version);
        }
        backend_->request_sync();
        return {};
      }
    }
  }

  std::uint64_t orig_parent = 0;
  std::string orig_name;
  std::optional<std::string> orig_folder, new_folder;
  bool has_buffer = false;
  {
    std::lock_guard l(state_m_);
    auto& st = state_;
    const auto* e = st.inodes.find(source);
    if (e == nullptr) return std::unexpected(DriveError::NotFound);
    auto rec = st.pending_moves.find(source);
    if (is_ignored_name(new_name)) {
      // Kept on this computer: the service keeps the file where it was.
      if (rec == st.pending_moves.end()) {
        // Recorded before move_entry, which overwrites the name and parent saved here as the
        // earlier place.
        st.pending_moves[source] = {new_name, e->name, new_parent, e->parent};
      } else {
        // A second ignored name changes only the temporary place. After report.docx goes to one
        // ignored name and then another, the earlier name is still report.docx.
        rec->second.temp_name = new_name;
        rec->second.temp_parent = new_parent;
      }
      st.inodes.move_entry(source, new_parent, new_name);
      return {};
    }
    // Back at its original place: the service never heard of the detour, so there is nothing to
    // send.
    if (rec != st.pending_moves.end() && rec->second.earlier_parent == new_parent &&
        rec->second.earlier_name == new_name) {
      st.pending_moves.erase(rec);
      st.inodes.move_entry(source, new_parent, new_name);
      return {};
    }
    // The comparison uses the place the service knows. A file that went from A to an ignored name
    // in B and now gets a normal name in B still has to be moved from A to B.
    orig_parent = rec != st.pending_moves.end() ? rec->second.earlier_parent : e->parent;
    orig_name = rec != st.pending_moves.end() ? rec->second.earlier_name : e->name;
    orig_folder = st.inodes.folder_id(orig_parent);
    new_folder = st.inodes.folder_id(new_parent);
    has_buffer = st.pending.contains(source);
  }
  if (!new_folder) return std::unexpected(DriveError::Access);
  // Shared files may be renamed among themselves but not moved in or out.
  if (*new_folder == kSharedFilesId && orig_folder != new_folder)
    return std::unexpected(DriveError::Access);
  if (orig_folder && *orig_folder == kSharedFilesId && orig_folder != new_folder)
    return std::unexpected(DriveError::Access);
  const bool folder_changes = orig_folder != new_folder;
  if (is_local_id(kind.file_id) && folder_changes) return std::unexpected(DriveError::Busy);
  if (new_name != orig_name)
    if (!backend_->rename_file(kind.file_id, new_name)) return std::unexpected(DriveError::Io);
  std::optional<std::string> new_id;
  std::optional<WipedBytes> fetched;
  if (folder_changes) {
    auto moved = backend_->move_file(kind.file_id, as_parent(new_folder));
    if (!moved) return std::unexpected(DriveError::Io);
    new_id = std::move(*moved);
    // A move can give the file a new id. Without a buffer its content is fetched under that id
    // before the entry adopts it.
    if (new_id && !has_buffer) {
      auto c = backend_->fetch_content(*new_id);
      if (!c) return std::unexpected(DriveError::Io);
      fetched = std::move(*c);
    }
  }
  {
    std::lock_guard l(state_m_);
    auto& st = state_;
    ++st.changes;
    st.pending_moves.erase(source);
    st.inodes.move_entry(source, new_parent, new_name);
    if (new_id) {
      // Checked again under the lock, so a buffer made during the download is not replaced by the
      // fetched bytes.
      if (!st.pending.contains(source) && fetched)
        st.pending.emplace(
            source, PendingWrite{.last_write = clock_->now(),
                                 .content = std::make_shared<WipedBytes>(std::move(*fetched))});
      st.adopt_server_file(source, *new_id, 0, false, 0);
    }
  }
  backend_->request_sync();
  return {};
}

}  // namespace quillmere::drive::core
