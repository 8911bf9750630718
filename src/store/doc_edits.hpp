// The document edit log: one record per save of a document, marked synced once the content has
// reached the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/results.hpp"
#include "store/db.hpp"

namespace quillmere::store {

// A save of a document as the edit log lists it.
using DocEditRow = records::DocEditRow;

// Records a save; returns the new record's id.
Result<std::int64_t> insert_doc_edit(Connection& db, std::string_view file_id,
                                     std::int64_t base_version, std::string_view device);
// Stamps every unsynced record of the file; returns how many.
Result<std::int64_t> mark_doc_edits_synced(Connection& db, std::string_view file_id,
                                           std::int64_t new_version);
// The file's newest records first, at most `limit` (a negative limit: all).
Result<std::vector<DocEditRow>> list_doc_edits(Connection& db, std::string_view file_id,
                                               std::int64_t limit);

}  // namespace quillmere::store
