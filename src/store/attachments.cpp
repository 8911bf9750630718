/*
 * Stores the decrypted attachments of a message and reads them back. A replacement clears the old
 * rows, inserts the new ones in the order given and updates the message's mark in one transaction,
 * so nothing is committed until each step has succeeded. Small contents are bound with their row,
 * while those of kInPlaceBytes or more are filled in once the row exists. Listing leaves the
 * content out; the ids it returns are what the content lookup takes.
 */
#include "store/attachments.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/helpers.hpp"

namespace quillmere::store {

Result<void> replace_message_attachments(Connection& db, std::string_view message_id,
                                         std::span<const NewAttachment> attachments) {
  auto tx = QM_TRY(Transaction::begin(db));
  QM_TRY(db.execute("DELETE FROM attachments WHERE message_id=?1", message_id));
  auto insert = QM_TRY(db.prepare(
      "INSERT INTO attachments(id,message_id,position,filename,mime,size,content)"
      " VALUES(?1,?2,?3,?4,?5,?6,?7)"));
  std::int64_t n = 0;
  auto insert_all = [&]() -> Result<void> {
    for (const auto& a : attachments) {
      insert.reset();
      // A large attachment is written into the room the row makes for it, never copied into it.
      const bool in_place = a.content.size() >= kInPlaceBytes;
      // Only parameters 1 to 6 are bound here; the content, parameter 7, follows below. For
      // message m1 the second attachment gets id m1#1 and position 1.
      QM_TRY(insert.bind_all(fmt::format("{}#{}", message_id, n), message_id, n,
                             base::safe_file_name(a.filename), a.mime,
                             static_cast<std::int64_t>(a.content.size())));
      QM_TRY(in_place ? insert.bind(7, Zeros{a.content.size()}) : insert.bind(7, a.content));
      QM_TRY(insert.run());
      // The rowid has to be read before another insert on this connection changes it.
      if (in_place)
        QM_TRY(db.write_in_place("attachments", "content", db.last_insert_rowid(), a.content));
      ++n;
    }
    return {};
  };
  const bool large = std::any_of(attachments.begin(), attachments.end(),
                                 [](const auto& a) { return a.content.size() >= kInPlaceBytes; });
  QM_TRY(large ? with_small_page_cache(db, insert_all) : insert_all());
  // Only a change is written: an update rewrites the whole row, content and all.
  QM_TRY(db.execute("UPDATE messages SET has_attachments=?2 WHERE id=?1 AND has_attachments<>?2",
                    message_id, !attachments.empty()));
  return tx.commit();
}

Result<std::vector<AttachmentRow>> list_attachments(Connection& db, std::string_view message_id) {
  return db.query_all(
      "SELECT id,filename,mime,size FROM attachments WHERE message_id=?1 ORDER BY position",
      as_row<AttachmentRow>, message_id);
}

Result<std::optional<Bytes>> attachment_content(Connection& db, std::string_view attachment_id) {
  return db.query_optional(
      "SELECT content FROM attachments WHERE id=?1", [](Statement& s) { return s.blob(0); },
      attachment_id);
}

}  // namespace quillmere::store
