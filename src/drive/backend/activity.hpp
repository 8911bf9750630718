// The drive's activity list (key/value "drive_activity"): newest first, one entry per file id,
// at most kActivityCap entries. This is its one writer, for the engine's "queued" notes and the
// interface's later states alike.
//
//   note_activities(db, std::vector<ActivityNote>{{.id = id, .name = name, .state = "queued"}});
//   auto list = load_activity(db);
//
// Runs on the caller's connection; the caller holds the store's lock. Never fails: what cannot
// be read counts as an empty list, and a failed write is dropped.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "records/drive.hpp"
#include "store/db.hpp"

namespace quillmere::drive::backend {

inline constexpr std::size_t kActivityCap = 200;

struct ActivityNote {
  std::string id;
  std::optional<std::string> name;  // none: the entry keeps the name it has
  std::string state;
  std::string why;
};

std::vector<records::Activity> load_activity(store::Connection& db);

// Each note, in order, takes its id's entry out of the list and puts the new one first (its name
// the given one, else the old entry's; a note without a name for an id not in the list is
// dropped); the list keeps its newest kActivityCap entries. One read and one write for all.
void note_activities(store::Connection& db, std::span<const ActivityNote> notes);

}  // namespace quillmere::drive::backend
