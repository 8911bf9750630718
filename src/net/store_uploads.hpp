// Uploads of stored content: the UploadStore of the upload commands over the local store.
#pragma once

#include <functional>

#include "net/uploads.hpp"
#include "store/content.hpp"
#include "store/db.hpp"
#include "store/state.hpp"

namespace quillmere::net {

using store::WithStore;
// Makes the progress callback of one file (the one that emits the progress event).
using ProgressFactory = std::function<Progress(
    const std::string& file_id, const std::optional<std::string>& name, std::uint64_t total)>;

StoredContent from_store(store::StoredContent content);

// The file's content and name ("store not open", "file content not synced", or the store's
// error text), and the session entries in the key/value table, written best effort.
UploadStore store_uploads(WithStore with_store, ProgressFactory progress);

}  // namespace quillmere::net
