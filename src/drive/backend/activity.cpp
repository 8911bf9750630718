/*
 * Keeps the activity list as one stored value: note_activities reads it through load_activity,
 * edits it in memory and writes the whole list back, so without the caller's lock two interleaved
 * calls could lose each other's notes.
 */
#include "drive/backend/activity.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "records/record.hpp"
#include "store/kv.hpp"

namespace quillmere::drive::backend {

std::vector<records::Activity> load_activity(store::Connection& db) {
  return records::read_or_empty<std::vector<records::Activity>>(
      store::kv_get(db, records::kDriveActivity).value_or(std::nullopt));
}

void note_activities(store::Connection& db, std::span<const ActivityNote> notes) {
  if (notes.empty()) return;
  auto list = load_activity(db);
  bool changed = false;
  for (const auto& n : notes) {
    std::optional<std::string> old_name;
    if (auto it = std::find_if(list.begin(), list.end(), [&](const auto& a) { return a.id == n.id; });
        it != list.end()) {
      old_name = std::move(it->name);
      list.erase(it);
    }
    // Every erase above sets old_name, so a note dropped here has removed nothing and by itself
    // needs no write.
    if (!n.name && !old_name) continue;
    list.insert(list.begin(), records::Activity{n.id, n.name ? *n.name : *old_name, n.state, n.why,
                                                base::utc_timestamp_now()});
    changed = true;
  }
  if (!changed) return;
  // Cut only after the loop, so during a batch the list may exceed the cap.
  if (list.size() > kActivityCap) list.resize(kActivityCap);
  (void)store::kv_set(db, records::kDriveActivity, records::write(list));
}

}  // namespace quillmere::drive::backend
