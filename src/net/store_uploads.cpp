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
    Result<std::pair<StoredContent, std::optional<std::string>>> out = fail("store not open");
    with_store([&](store::Connection* db) {
      if (db == nullptr) return;
      auto content = store::file_content(*db, file_id);
      if (!content) {
        out = fail(error_text(content.error()));
        return;
      }
      if (!*content) {
        out = fail("file content not synced");
        return;
      }
      auto name = store::file_name(*db, file_id);
      out = std::pair{from_store(std::move(**content)), name ? *name : std::nullopt};
    });
    return out;
  };
  s.kv_get = [with_store](const std::string& key) -> std::optional<std::string> {
    std::optional<std::string> out;
    with_store([&](store::Connection* db) {
      if (db == nullptr) return;
      if (auto v = store::kv_get(*db, key)) out = *v;
    });
    return out;
  };
  s.kv_put = [with_store](const std::string& key, const std::string& value) {
    with_store([&](store::Connection* db) {
      if (db != nullptr) (void)store::kv_set(*db, key, value);
    });
  };
  s.progress = std::move(progress);
  return s;
}

}  // namespace quillmere::net
