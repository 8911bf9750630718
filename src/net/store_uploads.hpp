// Uploads of stored content: the UploadStore of the upload commands over the local store.
#pragma once

#include <functional>

#include "net/uploads.hpp"
#include "store/content.hpp"
#include "store/db.hpp"

namespace quillmere::net {

// Runs the function with the open store connection while the StoreState lock is held, or with
// nullptr when no store is open. The lock is held only for the call.
using WithStore = std::function<void(const std::function<void(store::Connection*)>&)>;
// Makes the progress callback of one file (the one that emits the progress event).
using ProgressFactory = std::function<Progress(
    const std::string& file_id, const std::optional<std::string>& name, std::uint64_t total)>;

StoredContent from_store(store::StoredContent content);

// The file's content and name ("store not open", "file content not synced", or the store's
// error text), and the session entries in the key/value table, written best effort.
UploadStore store_uploads(WithStore with_store, ProgressFactory progress);

}  // namespace quillmere::net
