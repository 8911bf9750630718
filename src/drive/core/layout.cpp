/*
 * Turns the flat folder and file records of a loaded tree into an InodeMap, giving each laid-out
 * item a name unique among its siblings and a number that SavedState keeps per key. mark_view_only
 * has to run before layout_tree, which only copies the view-only flags and finds the shared folder
 * among the records. layout_tree picks what stands at the root, groups the records by parent id
 * and lets layout_folder descend from there. Work carries the indexes and the growing map through
 * that recursion; its pointers lead into the caller's vectors, which must not change during the
 * call.
 */
#include "drive/core/layout.hpp"

#include <algorithm>
#include <unordered_set>

#include "drive/core/names.hpp"

namespace quillmere::drive {

namespace {

using Wall = std::chrono::system_clock;

// "writable": false under section/id; anything else counts as writable.
bool read_only_in(const records::Value& shares, std::string_view section, std::string_view id) {
  const auto* sec = shares.find(section);
  if (sec == nullptr) return false;
  const auto* item = sec->find(id);
  if (item == nullptr) return false;
  const auto* w = item->find("writable");
  if (w == nullptr || w->boolean() == nullptr) return false;
  return !*w->boolean();
}

// Stable sort by the lower-cased names, compared as bytes.
template <class T>
void sort_by_name(std::vector<const T*>& items) {
  // Each name is lower-cased once here instead of on every comparison. Ties keep their input
  // order, and that order decides names: of two folders called "Work", the earlier one stays
  // "Work" and the later becomes "Work (2)".
  std::vector<std::pair<std::string, const T*>> keyed;
  keyed.reserve(items.size());
  for (const auto* i : items) keyed.emplace_back(unicode_lower(i->name), i);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = keyed[i].second;
}

struct Work {
  std::unordered_map<std::string, const TreeFolder*> by_id;
  // Both groupings are keyed by parent id; the empty key collects items without a parent and is
  // filled only when the whole root is laid out.
  std::unordered_map<std::string, std::vector<const TreeFolder*>> folders_under;
  std::unordered_map<std::string, std::vector<const TreeFile*>> files_under;
  std::unordered_set<std::string> laid_out;
  SavedState& saved;
  InodeMap& map;
  Wall::time_point now;
};

// Subfolders go in before files and share one set of used names, so a file "Work" beside a folder
// "Work" is the one that becomes "Work (2)".
void layout_folder(Work& w, std::uint64_t parent, const std::string& folder_id,
                   std::unordered_set<std::string>& used) {
  // Each folder id is expanded once, which ends the recursion even if the records form a loop.
  if (!w.laid_out.insert(folder_id).second) return;
  if (auto it = w.folders_under.find(folder_id); it != w.folders_under.end()) {
    auto children = it->second;
    sort_by_name(children);
    for (const auto* c : children) {
      if (c->kind && *c->kind == "notesRoot") continue;
      const auto inode = w.saved.inode_for_key(folder_key(c->id));
      if (c->view_only) w.map.view_only.insert(inode);
      w.map.insert_linked(inode, InodeEntry{.name = unique_name(clean_name(c->name), used),
                                            .kind = EntryKind::folder(c->id),
                                            .parent = parent,
                                            .size = 0,
                                            .mtime = w.now});
      // Names need to be unique only among siblings, so every folder starts with an empty set.
      std::unordered_set<std::string> inner;
      layout_folder(w, inode, c->id, inner);
    }
  }
  if (auto it = w.files_under.find(folder_id); it != w.files_under.end()) {
    auto files = it->second;
    sort_by_name(files);
    for (const auto* f : files) {
      const auto inode = w.saved.inode_for_key(file_key(f->id));
      if (f->view_only) w.map.view_only.insert(inode);
      // A creation time that can't be parsed becomes the epoch, while folders take the time of the
      // layout.
      w.map.insert_linked(
          inode,
          InodeEntry{.name = unique_name(clean_name(f->name), used),
                     .kind = EntryKind::file(f->id, f->version),
                     .parent = parent,
                     .size = f->size,
                     .mtime = parse_stored_time(f->created_at).value_or(Wall::time_point{})});
    }
  }
}

// Reads exactly n ASCII digits from position at. The length check comes first, so callers may ask
// beyond the end; out is meaningful only when the result is true.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

void mark_view_only(const records::Value& shares, std::vector<TreeFolder>& folders,
                    std::vector<TreeFile>& files) {
  const auto parents = parent_map(folders);
  std::unordered_set<std::string> view_only;
  for (const auto& [id, parent] : parents) {
    std::unordered_set<std::string> visited;
    std::optional<std::string> at = id;
    // Walks from the folder to its ancestors, so a read-only mark covers everything below it. The
    // walk also ends at a parent without a record or at an id met twice; a loop with no mark in it
    // leaves the folder writable.
    while (at && parents.contains(*at) && visited.insert(*at).second) {
      if (read_only_in(shares, "folders", *at)) {
        view_only.insert(id);
        break;
      }
      at = parents.at(*at);
    }
  }
  for (auto& f : folders) f.view_only = view_only.contains(f.id);
  bool shared = false;
  // Checking the direct parent is enough, since the set already includes folders that inherit the
  // mark from further up.
  for (auto& f : files) {
    f.view_only =
        read_only_in(shares, "files", f.id) || (f.parent_id && view_only.contains(*f.parent_id));
    if (f.parent_id && *f.parent_id == kSharedFilesId) shared = true;
  }
  if (shared)
    folders.push_back(
        TreeFolder{.id = std::string(kSharedFilesId), .name = std::string(kSharedFilesName)});
}

// Ids are copied, so the result doesn't depend on the vector staying in place. When an id occurs
// twice, the later record's parent wins.
std::unordered_map<std::string, std::optional<std::string>> parent_map(
    const std::vector<TreeFolder>& folders) {
  std::unordered_map<std::string, std::optional<std::string>> m;
  for (const auto& f : folders) m.insert_or_assign(f.id, f.parent_id);
  return m;
}

// Climbs from the folder until something decides: a "notesRoot" kind, or a topmost folder named
// "Vault", means yes; an id without a record means no.
bool in_notes_tree(const std::unordered_map<std::string, const TreeFolder*>& by_id,
                   std::string_view folder_id) {
  std::unordered_set<std::string> visited;
  std::string at(folder_id);
  for (;;) {
    // A loop of parents counts as inside the notes tree, which keeps such folders out of the top
    // level.
    if (!visited.insert(at).second) return true;
    auto it = by_id.find(at);
    if (it == by_id.end()) return false;
    const auto* f = it->second;
    if (f->kind && *f->kind == "notesRoot") return true;
    if (!f->parent_id) return f->name == "Vault";
    at = *f->parent_id;
  }
}

// The root takes one of four shapes: the whole tree, the contents of a single chosen folder,
// several chosen folders side by side, or just the notice file.
InodeMap layout_tree(const std::vector<std::string>& chosen, const std::vector<TreeFolder>& folders,
                     const std::vector<TreeFile>& files, SavedState& saved, Wall::time_point now) {
  InodeMap map;
  Work w{.saved = saved, .map = map, .now = now};
  for (const auto& f : folders) w.by_id.insert_or_assign(f.id, &f);
  // A single empty id stands for the whole root; an empty list doesn't and leads to the notice.
  const bool whole_root = chosen.size() == 1 && chosen[0].empty();

  std::vector<const TreeFolder*> top;
  if (!whole_root) {
    std::unordered_set<std::string> chosen_set(chosen.begin(), chosen.end());
    std::unordered_set<std::string> taken;
    // Keeps only chosen folders with no chosen ancestor, so nothing is shown twice. With b inside
    // a and the choice b, a, a: b is dropped because a is chosen, the first a is kept and the
    // second is already taken, leaving one top folder.
    for (const auto& id : chosen) {
      auto it = w.by_id.find(id);
      if (it == w.by_id.end() || taken.contains(id) || in_notes_tree(w.by_id, id)) continue;
      bool under_chosen = false;
      std::unordered_set<std::string> visited;
      auto at = it->second->parent_id;
      while (at && visited.insert(*at).second) {
        if (chosen_set.contains(*at)) {
          under_chosen = true;
          break;
        }
        auto p = w.by_id.find(*at);
        if (p == w.by_id.end()) break;
        at = p->second->parent_id;
      }
      if (under_chosen) continue;
      taken.insert(id);
      top.push_back(it->second);
    }
    sort_by_name(top);
  }

  for (const auto& f : folders) {
    if (f.parent_id) {
      w.folders_under[*f.parent_id].push_back(&f);
    } else if (whole_root && !in_notes_tree(w.by_id, f.id)) {
      w.folders_under[""].push_back(&f);
    }
  }
  for (const auto& f : files) {
    if (f.parent_id)
      w.files_under[*f.parent_id].push_back(&f);
    else if (whole_root)
      w.files_under[""].push_back(&f);
  }

  std::optional<std::string> root_id;
  if (whole_root)
    root_id = "";
  else if (top.size() == 1)
    root_id = top[0]->id;
  // The root's folder id is empty for the whole tree, the folder's own id for a single top folder,
  // and absent for several or none. The root goes in first because the items that follow are
  // linked under it.
  map.insert_linked(kRootInode, InodeEntry{.name = "",
                                           .kind = EntryKind::folder(root_id),
                                           .parent = kRootInode,
                                           .size = 0,
                                           .mtime = now});
  if (top.size() == 1 && top[0]->view_only) map.view_only.insert(kRootInode);

  std::unordered_set<std::string> root_names;
  if (whole_root) {
    layout_folder(w, kRootInode, "", root_names);
  } else if (top.size() == 1) {
    // A single top folder is merged into the root: its contents get kRootInode as parent, and no
    // number is requested for its own key.
    layout_folder(w, kRootInode, top[0]->id, root_names);
  } else if (!top.empty()) {
    for (const auto* f : top) {
      const auto inode = saved.inode_for_key(folder_key(f->id));
      if (f->view_only) map.view_only.insert(inode);
      map.insert_linked(inode, InodeEntry{.name = unique_name(clean_name(f->name), root_names),
                                          .kind = EntryKind::folder(f->id),
                                          .parent = kRootInode,
                                          .size = 0,
                                          .mtime = now});
      std::unordered_set<std::string> inner;
      layout_folder(w, inode, f->id, inner);
    }
  } else {
    map.insert_linked(saved.inode_for_key(kHintKey), InodeEntry{.name = std::string(kNoticeName),
                                                                .kind = EntryKind::hint(),
                                                                .parent = kRootInode,
                                                                .size = kNoticeSize,
                                                                .mtime = now});
  }
  return map;
}

std::optional<Wall::time_point> parse_stored_time(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The length is checked before any fixed position is read, as the first digits call proves only
  // four characters.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  const char sep = s[10];
  std::chrono::nanoseconds frac{0};
  std::chrono::seconds offset{0};
  std::size_t i = 19;
  if (sep == 'T' || sep == 't') {
    if (i < s.size() && s[i] == '.') {
      ++i;
      std::int64_t ns = 0;
      int n = 0;
      // Digits after the ninth are read but dropped, and shorter fractions are padded: ".5" gives
      // 5, then eight multiplications by ten make 500000000 nanoseconds.
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (n < 9) ns = ns * 10 + (s[i] - '0'), ++n;
        ++i;
      }
      if (n == 0) return std::nullopt;
      for (; n < 9; ++n) ns *= 10;
      frac = std::chrono::nanoseconds(ns);
    }
    if (i >= s.size()) return std::nullopt;
    if (s[i] == 'Z' || s[i] == 'z') {
      ++i;
    } else if (s[i] == '+' || s[i] == '-') {
      int oh, om;
      if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
          !digits(s, i + 4, 2, om) || oh > 23 || om > 59)
        return std::nullopt;
      // The offset is subtracted below to reach UTC, so 12:00 with "+02:00" becomes 10:00.
      offset = std::chrono::hours(oh) + std::chrono::minutes(om);
      if (s[i] == '-') offset = -offset;
      i += 6;
    } else {
      return std::nullopt;
    }
  } else if (sep != ' ') {
    return std::nullopt;
  }
  // Nothing may follow the parsed part. The form with a space still has i at 19 here, so it
  // accepts neither fraction nor zone.
  if (i != s.size()) return std::nullopt;
  // Second 60 is let through for leap seconds and rolls over in the sum: 23:59:60 becomes 00:00:00
  // of the next day.
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                        std::chrono::day(d)};
  if (!ymd.ok()) return std::nullopt;
  auto t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::seconds(sec) - offset;
  return std::chrono::time_point_cast<Wall::duration>(t + frac);
}

}  // namespace quillmere::drive
