// One page of the change feed into the store, in one transaction.
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cwctype>
#include <locale.h>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "store/batch.hpp"
#include "store/kv.hpp"
#include "store/messages.hpp"
#include "sync/pull.hpp"

namespace quillmere::sync {
namespace {

using Clock = std::chrono::steady_clock;

// Lower-cases every character by the system's Unicode tables (ASCII by hand; the rest through
// the C.UTF-8 locale's simple case mapping). Bytes that are not UTF-8 stay as they are.
std::string unicode_lower(std::string_view s) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
      continue;
    }
    int len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    char32_t cp = len == 4 ? (c & 0x07) : len == 3 ? (c & 0x0f) : (c & 0x1f);
    bool ok = len > 0 && i + static_cast<std::size_t>(len) <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((b & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3f);
    }
    if (!ok || !utf8) {
      out += s[i];
      ++i;
      continue;
    }
    auto lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    if (lower < 0x80) {
      out += static_cast<char>(lower);
    } else if (lower < 0x800) {
      out += static_cast<char>(0xc0 | (lower >> 6));
      out += static_cast<char>(0x80 | (lower & 0x3f));
    } else if (lower < 0x10000) {
      out += static_cast<char>(0xe0 | (lower >> 12));
      out += static_cast<char>(0x80 | ((lower >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (lower & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (lower >> 18));
      out += static_cast<char>(0x80 | ((lower >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((lower >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (lower & 0x3f));
    }
    i += static_cast<std::size_t>(len);
  }
  return out;
}

void skip_line(const std::string& line) {
  std::string l = line + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
}

// A message of the page ready to be written.
struct Row {
  const records::DeltaMessage* m;
  std::string folder_id;
  std::optional<std::string> from_name;
  std::string from_email;
  std::string subject;
  std::string headers_json;
};

// The address a message is listed under: in Sent the first recipient (to, then cc, then from),
// elsewhere the first sender.
const records::Addr* listed_address(const records::DeltaMessage& m, const records::Headers& h) {
  if (unicode_lower(m.folder) == "sent") {
    if (!h.to.empty()) return &h.to.front();
    if (!h.cc.empty()) return &h.cc.front();
  }
  return h.from.empty() ? nullptr : &h.from.front();
}

Result<void> write_page(store::Connection& db, const crypto::UnlockedKey& key,
                        const records::DeltaResponse& page, PullStats* stats) {
  auto t0 = Clock::now();
  auto locked = QM_TRY(db.query_all("SELECT id FROM accounts WHERE locked <> 0",
                                    [](store::Statement& s) { return s.text(0); }));
  std::vector<Row> rows;
  rows.reserve(page.changes.size());
  auto t1 = Clock::now();
  for (const auto& m : page.changes) {
    if (!m.mailboxId) continue;
    if (std::find(locked.begin(), locked.end(), *m.mailboxId) != locked.end()) continue;
    auto text = crypto::decrypt_text(key, m.headersBlob);
    if (!text) {
      skip_line(records::skip_decrypt_line(m.id, error_text(std::move(text.error()))));
      continue;
    }
    auto headers = records::parse_headers(*text);
    if (!headers) {
      skip_line(records::skip_parse_line(m.id, error_text(std::move(headers.error()))));
      continue;
    }
    Row r{&m, folder_id_of(m), std::nullopt, "", std::move(headers->subject), std::move(*text)};
    if (const records::Addr* a = listed_address(m, *headers)) {
      r.from_name = a->name;
      r.from_email = a->email;
    }
    rows.push_back(std::move(r));
  }
  auto t2 = Clock::now();
  // Many rows to a statement: the search index writes its pending terms at every statement.
  QM_TRY(store::insert_rows(db, kMessageUpsert, rows.size(),
                            [&](store::Statement& st, int first, std::size_t i) {
                              const Row& r = rows[i];
                              const auto& m = *r.m;
                              return st.bind_from(first, m.id, *m.mailboxId, r.folder_id,
                                                  m.receivedAt, m.isRead, m.hasAttachments,
                                                  m.deletedAt, r.from_name, r.from_email,
                                                  r.subject, r.headers_json, m.flag, m.answered,
                                                  m.forwarded);
                            }));
  for (const auto& t : page.tombstones) QM_TRY(store::apply_message_tombstone(db, t.id));
  QM_TRY(db.execute("INSERT INTO kv(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=?2",
                    store::kSyncCursorKey, std::to_string(page.nextSeq)));
  if (stats) {
    stats->decrypt += t2 - t1;
    stats->store += (t1 - t0) + (Clock::now() - t2);
  }
  return {};
}

}  // namespace

const store::RowsInsert kMessageUpsert{
    "INSERT INTO messages(id,account_id,folder_id,received_at,is_read,has_attachments,"
    "deleted_at,from_name,from_email,subject,headers_json,flag,answered,forwarded) VALUES",
    "(?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
    " ON CONFLICT(id) DO UPDATE SET folder_id=excluded.folder_id, is_read=excluded.is_read,"
    " has_attachments=excluded.has_attachments, deleted_at=excluded.deleted_at,"
    " from_name=excluded.from_name, from_email=excluded.from_email, subject=excluded.subject,"
    " headers_json=excluded.headers_json, flag=excluded.flag, answered=excluded.answered,"
    " forwarded=excluded.forwarded"};

std::string folder_id_of(const records::DeltaMessage& m) {
  if (m.parentId) return *m.parentId;
  return m.mailboxId.value_or("") + ":" + unicode_lower(m.folder);
}

Result<void> apply_delta(store::Connection& db, const crypto::UnlockedKey& key,
                         const records::DeltaResponse& page, PullStats* stats) {
  auto tx = QM_TRY(store::Transaction::begin(db));
  // Any failure leaves tx to roll the page back when it goes out of scope.
  QM_TRY(write_page(db, key, page, stats));
  auto t = Clock::now();
  QM_TRY(tx.commit());
  if (stats) stats->store += Clock::now() - t;
  return {};
}

}  // namespace quillmere::sync
