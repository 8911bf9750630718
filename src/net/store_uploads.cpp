/*
 * Adapts the local store to the callbacks an upload runs on. Each callback keeps its own copy of
 * with_store and uses the connection only inside the lambda it passes, so results leave through a
 * local captured by reference. Those lambdas return success even when a lookup fails.
 */
#include "net/store_uploads.hpp"

#include "store/files.hpp"
#include "store/kv.hpp"

namespace quillmere::net {

StoredContent from_store(store::StoredContent content) {
  if (auto* in = std::get_if<store::InlineContent>(&content))
    return StoredContent::inline_bytes(std::move(in->bytes));
  return StoredContent::file(std::move(std::get<store::FileContent>(content).path));
}

UploadStore store_uploads(WithStore with_store, ProgressFactory progress) {
  UploadStore s;
  s.read_file = [with_store](const std::string& file_id)
      -> Result<std::pair<StoredContent, std::optional<std::string>>> {
    // This failure remains the answer when with_store does not run the lambda.
    Result<std::pair<StoredContent, std::optional<std::string>>> out =
        fail(std::string(store::kStoreNotOpen));
    (void)with_store([&](store::Connection& db) -> Result<void> {
      auto content = store::file_content(db, file_id);
      if (!content) {
        out = fail(error_text(content.error()));
      } else if (!*content) {
        out = fail("file content not synced");
      } else {
        // A failed name lookup does not fail the read: the content is returned without a name.
        auto name = store::file_name(db, file_id);
        out = std::pair{from_store(std::move(**content)), name ? *name : std::nullopt};
      }
      return {};
    });
    return out;
  };
  s.kv_get = [with_store](const std::string& key) -> std::optional<std::string> {
    std::optional<std::string> out;
    (void)with_store([&](store::Connection& db) -> Result<void> {
      // A failed lookup leaves out empty, as an unopened store does, so resumable_upload then
      // opens a new session.
      if (auto v = store::kv_get(db, key)) out = *v;
      return {};
    });
    return out;
  };
  s.kv_put = [with_store](const std::string& key, const std::string& value) {
    (void)with_store([&](store::Connection& db) -> Result<void> {
      (void)store::kv_set(db, key, value);
      return {};
    });
  };
  s.progress = std::move(progress);
  return s;
}

}  // namespace quillmere::net
