/*
 * Keeps mail messages in the `messages` table: lists folders, inserts and refreshes rows, stores
 * downloaded content, and moves, trashes or purges messages. Both folder listings go through
 * each_listed, which takes its view from folder_view and its SQL from folder_listing_sql, so the
 * three must agree on parameter numbers. The functions hold no state of their own; they work on
 * the caller's Connection and pass the first error back. set_message_content has a path for large
 * content that leaves body, HTML and source as blobs, which is why their readers cast to text. A
 * non-NULL deleted_at is what puts a message in the trash, while its folder_id stays as it was.
 */
#include "store/messages.hpp"

#include <fmt/format.h>

#include "base/helpers.hpp"
#include "records/sharing.hpp"
#include "store/batch.hpp"
#include "store/kv.hpp"
#include "store/detail/mail_sql.hpp"
#include "store/detail/schema.hpp"

namespace quillmere::store {

Result<records::ListingRowView> listing_row_view(const Statement& s, bool with_preview) {
  using V = records::ListingRowView;
  // The member pointer names the field that read() leaves out, so a row without its preview skips
  // that column instead of fetching and dropping it.
  return with_preview ? s.read<V>() : s.read<V, &V::preview>();
}

Result<MessageRow> message_row(const Statement& s, bool with_preview) {
  return with_preview ? s.read<MessageRow>() : s.read<MessageRow, &MessageRow::preview>();
}

// Matches a whole word, either alone or after a colon: "trash" and "a1:trash" give Trash, while
// "mytrash" has no colon before the word and gives Real. The size test comes first so that the
// index of the colon cannot wrap below zero.
FolderView folder_view(std::string_view folder_id) {
  auto names = [&](std::string_view word) {
    if (folder_id == word) return true;
    return folder_id.size() > word.size() && folder_id.ends_with(word) &&
           folder_id[folder_id.size() - word.size() - 1] == ':';
  };
  if (names("trash")) return FolderView::Trash;
  if (names("unread")) return FolderView::Unread;
  if (names("flagged")) return FolderView::Flagged;
  return FolderView::Real;
}

// The virtual views filter on message state and take no folder id, so their limit is ?2, while a
// real folder uses ?2 for its id and has its limit at ?3. The format arguments are fixed text; ids
// and limits reach the statement as bound parameters.
std::string folder_listing_sql(FolderView view, bool limited) {
  std::string_view where;
  switch (view) {
    case FolderView::Trash:
      where = "account_id=?1 AND deleted_at IS NOT NULL";
      break;
    case FolderView::Unread:
      where = "account_id=?1 AND is_read=0 AND deleted_at IS NULL";
      break;
    case FolderView::Flagged:
      where = "account_id=?1 AND flag IS NOT NULL AND deleted_at IS NULL";
      break;
    case FolderView::Real:
      where = "account_id=?1 AND folder_id=?2 AND deleted_at IS NULL";
      break;
  }
  return fmt::format("SELECT {} FROM messages WHERE {} ORDER BY received_at DESC{}",
                     kMessageRowColumns, where,
                     !limited ? "" : view == FolderView::Real ? " LIMIT ?3" : " LIMIT ?2");
}

namespace {

// Steps the view's listing of the folder, handing each row to `each` (Statement& -> Result<void>).
template <class F>
Result<void> each_listed(Connection& db, std::string_view account_id, std::string_view folder_id,
                         std::optional<std::int64_t> limit, F&& each) {
  const auto view = folder_view(folder_id);
  auto st = QM_TRY(db.prepare(folder_listing_sql(view, limit.has_value())));
  // The values bound here must follow the numbering in folder_listing_sql. Folder "a1:work" with
  // limit 50 binds the account, "a1:work" and 50; "a1:trash" binds the account and 50. For a
  // virtual view the mailbox comes from account_id alone, not from the prefix of the folder id.
  if (view == FolderView::Real) {
    if (limit)
      QM_TRY(st.bind_all(account_id, folder_id, *limit));
    else
      QM_TRY(st.bind_all(account_id, folder_id));
  } else if (limit) {
    QM_TRY(st.bind_all(account_id, *limit));
  } else {
    QM_TRY(st.bind_all(account_id));
  }
  while (QM_TRY(st.step())) QM_TRY(each(st));
  return {};
}

}  // namespace

Result<std::vector<MessageRow>> list_folder_messages(Connection& db, std::string_view account_id,
                                                     std::string_view folder_id,
                                                     std::optional<std::int64_t> limit,
                                                     std::size_t previews) {
  std::vector<MessageRow> rows;
  QM_TRY(each_listed(db, account_id, folder_id, limit, [&](Statement& s) -> Result<void> {
    // rows.size() is the index of the row being read, as the push comes later: with previews at 2,
    // rows 0 and 1 carry theirs and row 2 does not.
    auto row = message_row(s, rows.size() < previews);
    if (!row) return std::unexpected(std::move(row).error());
    rows.push_back(std::move(*row));
    return {};
  }));
  return rows;
}

Result<std::string> folder_listing_json(Connection& db, std::string_view account_id,
                                        std::string_view folder_id,
                                        std::optional<std::int64_t> limit, std::size_t previews) {
  // The quotient is 32768, so a limit of 50 reserves 50 * 256 + 2 = 12802 bytes, the 2 being for
  // the brackets. A negative limit means no limit to SQLite, so it takes the full reserve; testing
  // the sign first also keeps the cast from turning it into a huge number.
  const bool few = limit && *limit >= 0 &&
                   static_cast<std::uint64_t>(*limit) < kListingReplyReserve / kListingRowReserve;
  std::string out;
  out.reserve(few ? static_cast<std::size_t>(*limit) * kListingRowReserve + 2 : kListingReplyReserve);
  // Asked while the buffer is still untouched, since memory gets its pages when first written.
  if (!few) base::prefer_huge_pages(out.data(), out.capacity());
  out += '[';
  std::size_t n = 0;
  QM_TRY(each_listed(db, account_id, folder_id, limit, [&](Statement& s) -> Result<void> {
    const bool with_preview = n < previews;
    // The row's views point into the statement, so it has to be written out before this callback
    // returns and each_listed steps again.
    const auto row = QM_TRY(listing_row_view(s, with_preview));
    records::write_listing_row(row, n == 0, with_preview, folder_id, out);
    ++n;
    return {};
  }));
  out += ']';
  // For the full 8 MiB reserve this applies to texts under 2 MiB, so a caller that keeps a short
  // reply does not keep the whole reserve with it.
  if (out.size() < out.capacity() / 4) out.shrink_to_fit();
  return out;
}

namespace {

// Expects a statement with the id as ?1 and the wanted text as its first column. An id with no row
// is a success without a value, not an error.
Result<std::optional<std::string>> read_opt_text(Connection& db, std::string_view sql,
                                                 std::string_view id) {
  auto st = QM_TRY(db.prepare(sql));
  QM_TRY(st.bind(1, id));
  if (!QM_TRY(st.step())) return std::optional<std::string>{};
  return QM_TRY(st.opt_text(0));
}

// Wraps the view without copying the text, so the text must outlive the run of the statement it is
// bound to.
std::optional<InPlace> in_place(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return InPlace{*v};
}

// One row's fourteen values from parameter `first` on, in the order of the insert statements.
Result<void> bind_upsert(Statement& st, int first, const MessageUpsert& m) {
  // Both upserts share this order, so a new column has to be added here, in both column lists and
  // in both groups of placeholders; a mismatch would put values in the wrong columns.
  return st.bind_from(first, InPlace{m.id}, InPlace{m.account_id}, InPlace{m.folder_id},
                      InPlace{m.received_at}, m.is_read, m.has_attachments, in_place(m.deleted_at),
                      in_place(m.from_name), InPlace{m.from_email}, InPlace{m.subject},
                      InPlace{m.headers_json}, in_place(m.flag), m.answered, m.forwarded);
}

}  // namespace

// When the id is already stored, the row keeps its account_id and received_at, as neither is in
// the SET list. SQLite settles the conflict row by row, so if an id comes twice in `rows` the
// later one's values stand.
Result<void> upsert_messages(Connection& db, std::span<const MessageUpsert> rows) {
  static constexpr RowsInsert kUpsert{
      "INSERT INTO messages(id,account_id,folder_id,received_at,is_read,has_attachments,"
      "deleted_at,from_name,from_email,subject,headers_json,flag,answered,forwarded) VALUES",
      "(?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      " ON CONFLICT(id) DO UPDATE SET folder_id=excluded.folder_id, is_read=excluded.is_read,"
      " has_attachments=excluded.has_attachments, deleted_at=excluded.deleted_at,"
      " from_name=excluded.from_name, from_email=excluded.from_email, subject=excluded.subject,"
      " headers_json=excluded.headers_json, flag=excluded.flag, answered=excluded.answered,"
      " forwarded=excluded.forwarded"};
  // The rows are the caller's for the whole call: their text is bound in place.
  return insert_rows(db, kUpsert, rows.size(), [&](Statement& st, int first, std::size_t i) {
    return bind_upsert(st, first, rows[i]);
  });
}

// has_attachments, deleted_at, flag, answered and forwarded count only when the row is new,
// because the SET list leaves them out. A message flagged here and listed again with no flag
// therefore keeps its flag.
Result<void> upsert_message_envelopes(Connection& db, std::span<const MessageUpsert> rows) {
  // The envelope statement written for many rows at a time (the new values named excluded.*).
  static constexpr RowsInsert kUpsert{
      "INSERT INTO messages\n"
      "           (id,account_id,folder_id,received_at,is_read,has_attachments,deleted_at,\n"
      "            from_name,from_email,subject,headers_json,flag,answered,forwarded)\n"
      "         VALUES",
      "(?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      "\n         ON CONFLICT(id) DO UPDATE SET\n"
      "           folder_id=excluded.folder_id, is_read=excluded.is_read,\n"
      "           from_name=excluded.from_name, from_email=excluded.from_email,"
      " subject=excluded.subject, headers_json=excluded.headers_json"};
  return insert_rows(db, kUpsert, rows.size(), [&](Statement& st, int first, std::size_t i) {
    return bind_upsert(st, first, rows[i]);
  });
}

// An id with no row changes nothing and still returns success; the same goes for the other setters
// of a single column.
Result<void> set_message_body(Connection& db, std::string_view id, std::string_view body) {
  // In place: a body may be hundreds of MiB, and the statement runs before this returns.
  QM_TRY(db.execute("UPDATE messages SET body_plaintext=?2 WHERE id=?1", id, InPlace{body}));
  return {};
}

// The Flagged view tests for NULL and not for content, so even an empty string stored here lists
// the message as flagged.
Result<void> set_message_flag(Connection& db, std::string_view id,
                              const std::optional<std::string>& flag) {
  QM_TRY(db.execute("UPDATE messages SET flag=?2 WHERE id=?1", id, flag));
  return {};
}

Result<void> set_message_read(Connection& db, std::string_view id, bool read) {
  QM_TRY(db.execute("UPDATE messages SET is_read=?2 WHERE id=?1", id, read));
  return {};
}

// The listings look only at whether deleted_at is NULL. Since folder_id is not touched, clearing
// the time brings the message back to the folder it was in.
Result<void> set_message_deleted(Connection& db, std::string_view id,
                                 const std::optional<std::string>& deleted_at) {
  QM_TRY(db.execute("UPDATE messages SET deleted_at=?2 WHERE id=?1", id, deleted_at));
  return {};
}

// The delete runs first so that the log gets the real count, 0 for an unknown id; if the delete
// fails, nothing is logged.
Result<void> delete_message(Connection& db, std::string_view id, DeletionReason reason) {
  auto n = QM_TRY(db.execute("DELETE FROM messages WHERE id=?1", id));
  log_deletion(db, "message", static_cast<std::uint64_t>(n), reason, id);
  return {};
}

// Covers the trash of all mailboxes at once, as there is no account filter. Ids starting with
// "ext:" are left alone.
Result<std::uint64_t> empty_message_trash(Connection& db) {
  auto n = static_cast<std::uint64_t>(QM_TRY(
      db.execute("DELETE FROM messages WHERE deleted_at IS NOT NULL AND id NOT LIKE 'ext:%'")));
  log_deletion(db, "message", n, DeletionReason::UserAction, "local trash emptied by the user");
  return n;
}

// Matches the stored folder_id exactly and does not go through folder_view, so a virtual id such
// as "a1:trash" does not select the trashed messages. Trashed messages that still have this
// folder_id are deleted too.
Result<std::uint64_t> delete_folder_messages(Connection& db, std::string_view folder_id,
                                             DeletionReason reason, std::string_view detail) {
  auto n = static_cast<std::uint64_t>(
      QM_TRY(db.execute("DELETE FROM messages WHERE folder_id=?1", folder_id)));
  log_deletion(db, "message", n, reason, detail);
  return n;
}

// EXISTS stops at the first row found, so the cost does not grow with the table. Trashed messages
// and purged copies count as messages.
Result<bool> no_messages(Connection& db) {
  return QM_TRY(db.query_int64("SELECT NOT EXISTS (SELECT 1 FROM messages)")) != 0;
}

Result<std::vector<std::string>> locked_accounts(Connection& db) {
  return db.query_all("SELECT id FROM accounts WHERE locked <> 0",
                      [](Statement& s) { return s.text(0); });
}

Result<std::optional<std::string>> message_raw_eml(Connection& db, std::string_view id) {
  // The cast gives text whether the column holds text or the blob left by the in-place path of
  // set_message_content; the body and HTML readers cast for the same reason.
  return read_opt_text(db, "SELECT CAST(raw_eml AS TEXT) FROM messages WHERE id=?1", id);
}

Result<void> set_message_raw_eml(Connection& db, std::string_view id, std::string_view raw) {
  QM_TRY(db.execute("UPDATE messages SET raw_eml=?2 WHERE id=?1", id, InPlace{raw}));
  return {};
}

// Small content goes in with one UPDATE, and `written` is not called. Large content goes through a
// transaction: drop the old body, make room, fill it, index the text, commit. In that path an
// error at any step returns before the commit, so a row with room but no content is not committed.
Result<void> set_message_content(Connection& db, std::string_view id, MessageContent content,
                                 const TextForIndex& written) {
  const auto& pieces = content.text_pieces;
  // The first `n` bytes of a text given in pieces.
  const auto gathered = [&](std::size_t n) {
    std::string out;
    pieces->write([&](std::string_view piece) {
      if (out.size() < n) out.append(piece.substr(0, n - out.size()));
    });
    return out;
  };
  // The source counts at its size before repair, so the choice of path needs no pass over it.
  const std::size_t total = (pieces ? pieces->size : content.text.size()) +
                            (content.html ? content.html->size() : 0) + content.raw.size();
  if (total < kInPlaceBytes) {
    // `text` and `repaired` own the bytes that the bound views point at, so both are declared
    // outside their conditions and live until the UPDATE has run.
    const std::string text = pieces ? gathered(pieces->size) : std::string();
    if (pieces) content.text = text;
    std::string repaired;
    if (content.repair_raw) repaired = records::lossy_utf8(content.raw);
    QM_TRY(db.execute("UPDATE messages SET body_plaintext=?2, body_html=?3, raw_eml=?4 WHERE id=?1",
                      id, InPlace{content.text},
                      content.html ? std::optional<InPlace>(InPlace{*content.html}) : std::nullopt,
                      InPlace{content.repair_raw ? std::string_view(repaired) : content.raw}));
    return {};
  }
  // The repaired source's size first, for its room.
  constexpr std::size_t kRepairPiece = 1 << 20;
  // Room has to be made at its exact size beforehand, and replacing invalid bytes can change the
  // length. The repair is therefore run once just to add up its pieces, and again later to write
  // them.
  std::size_t raw_size = content.raw.size();
  if (content.repair_raw) {
    raw_size = 0;
    records::lossy_utf8_pieces(content.raw, kRepairPiece,
                               [&](std::string_view piece) { raw_size += piece.size(); });
  }
  auto tx = QM_TRY(Transaction::begin(db));
  // A body already there leaves the search index the ordinary way, so that the room made next
  // replaces no body (the triggers index no room, see index_message_row).
  QM_TRY(db.execute(
      "UPDATE messages SET body_plaintext=NULL WHERE id=?1 AND body_plaintext IS NOT NULL", id));
  // Looked up because the in-place writes address the row by rowid, not by id.
  const auto row = QM_TRY(db.query_optional(
      "SELECT rowid FROM messages WHERE id=?1", [](Statement& s) { return s.int64(0); }, id));
  if (!row) return {};  // no row: nothing, as for the other columns
  auto rowid = with_small_page_cache(db, [&]() -> Result<std::int64_t> {
    const auto rowid = row;
    // Room for each piece; an empty piece is empty text, which keeps the room before it unbuilt
    // just as the NULL of a message without HTML does.
    auto st = QM_TRY(db.prepare(
        "UPDATE messages SET body_plaintext=?2, body_html=?3, raw_eml=?4 WHERE rowid=?1"));
    // Binds zeros of the piece's length, to be overwritten by put() below.
    auto room = [&](int index, std::string_view piece) {
      return piece.empty() ? st.bind(index, InPlace{piece}) : st.bind(index, Zeros{piece.size()});
    };
    QM_TRY(st.bind(1, *rowid));
    // Pieces of total size 0 fall through to content.text, which must be empty whenever pieces are
    // given: nothing would later fill room made for it.
    QM_TRY(pieces && pieces->size > 0 ? st.bind(2, Zeros{pieces->size}) : room(2, content.text));
    QM_TRY(content.html ? room(3, *content.html) : st.bind(3, std::nullopt));
    QM_TRY(raw_size == 0 ? st.bind(4, InPlace{content.raw}) : st.bind(4, Zeros{raw_size}));
    // Has to run before the writes below, because an in-place write fills bytes the row already
    // has and cannot lengthen a value.
    QM_TRY(st.run());
    // Skips an empty piece, which was stored as empty text and has no room to fill.
    auto put = [&](const char* column, std::string_view piece) -> Result<void> {
      if (!piece.empty())
        QM_TRY(db.write_in_place(
            "messages", column, *rowid,
            {reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()}));
      return {};
    };
    if (!content.repair_raw) {
      QM_TRY(put("raw_eml", content.raw));
    } else {
      // The second pass uses the same source and piece size as the sizing pass, so its output adds
      // up to the raw_size the room was made for.
      QM_TRY(db.write_in_place("messages", "raw_eml", *rowid,
                               [&](const Connection::PieceWriter& write) {
                                 records::lossy_utf8_pieces(content.raw, kRepairPiece, write);
                               }));
    }
    if (content.html) QM_TRY(put("body_html", *content.html));
    if (!pieces) QM_TRY(put("body_plaintext", content.text));
    else if (pieces->size > 0)
      QM_TRY(db.write_in_place("messages", "body_plaintext", *rowid, pieces->write));
    // Indexed from the text as written, through the small cache too, so its pages do not stay.
    std::string start;
    // The view returned points into `start`, which is declared outside so that it lasts through
    // the indexing. A second call replaces `start`, so the view from the first must no longer be
    // used.
    const TextForIndex from_pieces = [&](std::size_t needed) -> std::string_view {
      start = gathered(needed);
      return start;
    };
    // A `written` from the caller wins; without one, pieces are read again through from_pieces.
    // With neither, the empty function is passed on along with content.text.
    QM_TRY(index_message_row(db, *rowid, content.text, pieces && !written ? from_pieces : written));
    return *rowid;
  });
  // Errors inside the lambda end up in `rowid`, so they are checked here before anything is
  // committed.
  if (!rowid) return fail(std::move(rowid).error());
  return tx.commit();
}

Result<std::optional<std::string>> message_body(Connection& db, std::string_view id) {
  return read_opt_text(db, "SELECT CAST(body_plaintext AS TEXT) FROM messages WHERE id=?1", id);
}

// An unknown id returns false with neither callback run. A NULL body calls size(0) and never
// `piece`; otherwise both callbacks are handed to the in-place read.
Result<bool> read_message_body(Connection& db, std::string_view id,
                               const std::function<void(std::size_t)>& size,
                               const std::function<void(std::string_view)>& piece) {
  struct Found {
    std::int64_t rowid = 0;
    bool has_body = false;
  };
  // NULL is told apart first because it has no bytes to open in place.
  const auto row = QM_TRY(db.query_optional(
      "SELECT rowid, typeof(body_plaintext) <> 'null' FROM messages WHERE id=?1",
      [](Statement& s) -> Result<Found> {
        return Found{QM_TRY(s.int64(0)), QM_TRY(s.int64(1)) != 0};
      },
      id));
  if (!row) return false;
  if (!row->has_body) {
    size(0);
    return true;
  }
  // Through the small cache, so that the text's pages do not stay once read.
  QM_TRY(with_small_page_cache(
      db, [&] { return db.read_in_place("messages", "body_plaintext", row->rowid, size, piece); }));
  return true;
}

Result<bool> message_has_body(Connection& db, std::string_view id) {
  // typeof() is answered from the record's header: the value itself is not loaded.
  const auto has = QM_TRY(db.query_optional(
      "SELECT typeof(body_plaintext) <> 'null' FROM messages WHERE id=?1",
      [](Statement& s) { return s.int64(0); }, id));
  // An unknown id counts as having no body. Empty text counts as a body here, unlike in
  // messages_needing_body.
  return has.value_or(0) != 0;
}

Result<std::optional<std::string>> message_html(Connection& db, std::string_view id) {
  return read_opt_text(db, "SELECT CAST(body_html AS TEXT) FROM messages WHERE id=?1", id);
}

Result<void> set_message_html(Connection& db, std::string_view id,
                              const std::optional<std::string>& html) {
  QM_TRY(db.execute("UPDATE messages SET body_html=?2 WHERE id=?1", id, html));
  return {};
}

Result<std::optional<std::string>> message_headers_json(Connection& db, std::string_view id) {
  return read_opt_text(db, "SELECT headers_json FROM messages WHERE id=?1", id);
}

Result<std::optional<std::string>> message_sender_email(Connection& db, std::string_view id) {
  return read_opt_text(db, "SELECT from_email FROM messages WHERE id=?1", id);
}

Result<std::vector<std::optional<std::string>>> message_previews(Connection& db,
                                                                 std::span<const std::string> ids) {
  std::vector<std::optional<std::string>> out;
  out.reserve(ids.size());
  auto st = QM_TRY(db.prepare("SELECT preview FROM messages WHERE id=?1"));
  for (const std::string& id : ids) {
    // The statement still stands on the previous id's row, and SQLite refuses new bindings until
    // it is reset.
    st.reset();
    QM_TRY(st.bind(1, id));
    // One entry is pushed per id, found or not, so result i belongs to ids[i] and a repeated id
    // gets its preview again.
    if (QM_TRY(st.step()))
      out.push_back(QM_TRY(st.text(0)));
    else
      out.push_back(std::nullopt);
  }
  return out;
}

// The comparison uses IS because the stored values may be NULL. With = a NULL sig_status would
// make the whole condition NULL and the row would be skipped; with IS it counts as different from
// "good" and is written.
Result<void> set_message_signature(Connection& db, std::string_view id, bool encrypted,
                                   std::string_view sig_status) {
  // An exact match, so "Good" or an empty status gives false.
  const bool good = sig_status == "good";
  // Only a change is written: an update rewrites the whole row, content and all.
  QM_TRY(db.execute("UPDATE messages SET encrypted=?2, signed_ok=?3, sig_status=?4 WHERE id=?1"
                    " AND NOT (encrypted IS ?2 AND signed_ok IS ?3 AND sig_status IS ?4)",
                    id, encrypted, good, sig_status));
  return {};
}

// Changes folder_id alone, so a trashed message stays in the trash view after a move.
Result<void> move_message(Connection& db, std::string_view id,
                          const std::optional<std::string>& folder_id) {
  if (folder_id) {
    QM_TRY(db.execute("UPDATE messages SET folder_id=?2 WHERE id=?1", id, *folder_id));
  } else {
    QM_TRY(db.execute("UPDATE messages SET folder_id = " QM_INBOX_OF_MESSAGE " WHERE id=?1", id));
  }
  return {};
}

// COALESCE keeps the time of an earlier local deletion, and a message not yet trashed gets the
// purge time for both columns. The last condition makes a repeat harmless: a second call changes
// no row and returns 0.
Result<std::uint64_t> stamp_message_server_purged(Connection& db, std::string_view id) {
  auto n = QM_TRY(db.execute(
      "UPDATE messages SET deleted_at = COALESCE(deleted_at, ?2), server_purged_at = ?2"
      " WHERE id = ?1 AND server_purged_at IS NULL",
      id, rfc3339_now()));
  return static_cast<std::uint64_t>(n);
}

// A message in "a1:drafts" is deleted and logged, one in "a1:inbox" is stamped. An unknown id
// gives no draft value and falls through to the stamp, which finds no row and returns 0.
Result<std::uint64_t> apply_message_tombstone(Connection& db, std::string_view id) {
  auto draft = QM_TRY(db.query_optional(
      "SELECT folder_id LIKE '%:drafts' FROM messages WHERE id = ?1",
      [](Statement& s) { return s.boolean(0); }, id));
  if (draft && *draft) {
    auto n = QM_TRY(db.execute("DELETE FROM messages WHERE id = ?1", id));
    log_deletion(db, "message", static_cast<std::uint64_t>(n), DeletionReason::ServerTombstone, id);
    return static_cast<std::uint64_t>(n);
  }
  return stamp_message_server_purged(db, id);
}

// Empty text counts as missing here, as NULL does. Widening the limit to 64 bits keeps large
// values positive, since SQLite takes a negative LIMIT as none.
Result<std::vector<std::string>> messages_needing_body(Connection& db, std::uint32_t limit) {
  return db.query_all(
      "SELECT id FROM messages WHERE (body_plaintext IS NULL OR body_plaintext = '')"
      " AND deleted_at IS NULL AND id NOT LIKE 'ext:%' ORDER BY received_at DESC LIMIT ?1",
      [](Statement& s) { return s.text(0); }, static_cast<std::int64_t>(limit));
}

// A single row in `attachments` is enough to take a message off this list, however many it should
// have.
Result<std::vector<std::string>> messages_needing_attachments(Connection& db, std::uint32_t limit) {
  return db.query_all(
      "SELECT m.id FROM messages m WHERE m.has_attachments = 1 AND m.id NOT LIKE 'ext:%'"
      " AND m.deleted_at IS NULL AND NOT EXISTS (SELECT 1 FROM attachments a WHERE"
      " a.message_id = m.id) ORDER BY m.received_at DESC LIMIT ?1",
      [](Statement& s) { return s.text(0); }, static_cast<std::int64_t>(limit));
}

Result<std::optional<std::pair<std::string, std::string>>> message_location(Connection& db,
                                                                            std::string_view id) {
  // An unknown id gives an empty optional, not an error.
  return db.query_optional(
      "SELECT account_id, folder_id FROM messages WHERE id=?1",
      [](Statement& s) -> Result<std::pair<std::string, std::string>> {
        auto a = QM_TRY(s.text(0));
        auto f = QM_TRY(s.text(1));
        return std::pair{std::move(a), std::move(f)};
      },
      id);
}

}  // namespace quillmere::store
