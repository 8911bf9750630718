// One page of the change feed into the store, in one transaction.
#include <algorithm>
#include <clocale>
#include <ctime>
#include <cstdio>
#include <cwctype>
#include <locale.h>
#include <optional>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "store/batch.hpp"
#include "store/kv.hpp"
#include "store/messages.hpp"
#include "store/open.hpp"
#include "sync/pull.hpp"

namespace quillmere::sync {
namespace {

using Clock = std::chrono::steady_clock;

// CPU time of the calling thread.
std::chrono::nanoseconds thread_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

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

// The address a message is listed under: in Sent the first recipient (to, then cc, then from),
// elsewhere the first sender.
const records::Addr* listed_address(const records::DeltaMessage& m, const records::Headers& h) {
  if (unicode_lower(m.folder) == "sent") {
    if (!h.to.empty()) return &h.to.front();
    if (!h.cc.empty()) return &h.cc.front();
  }
  return h.from.empty() ? nullptr : &h.from.front();
}

bool is_locked(const std::vector<std::string>& locked, const records::DeltaMessage& m) {
  return std::find(locked.begin(), locked.end(), *m.mailboxId) != locked.end();
}

// Whether a change is opened and written at all: it names a mailbox that is not locked.
bool wanted(const std::vector<std::string>& locked, const records::DeltaMessage& m) {
  return m.mailboxId && !is_locked(locked, m);
}

// Sealed headers are a few KiB; this is far above any real one, and bounds a page's memory
// at its threads times this (a header that unpacks beyond it is refused and skipped).
constexpr std::size_t kHeaderLimitMiB = 1;

OpenedMessage open_one(const crypto::UnlockedKey& key, const records::DeltaMessage& m) {
  OpenedMessage out;
  auto text = crypto::decrypt_small_text(key, m.headersBlob, kHeaderLimitMiB);
  if (!text) {
    out.skip_line = records::skip_decrypt_line(m.id, error_text(std::move(text.error())));
    return out;
  }
  auto headers = records::parse_headers(*text);
  if (!headers) {
    out.skip_line = records::skip_parse_line(m.id, error_text(std::move(headers.error())));
    return out;
  }
  out.folder_id = folder_id_of(m);
  out.subject = std::move(headers->subject);
  if (const records::Addr* a = listed_address(m, *headers)) {
    out.from_name = a->name;
    out.from_email = a->email;
  }
  out.headers_json = std::move(*text);
  return out;
}

// The rows of an opened page, its tombstones and its cursor, inside the caller's transaction.
// The lines of the messages left out go to standard error in page order.
Result<void> write_opened(store::Connection& db, const records::DeltaResponse& page,
                          const OpenedPage& opened, FreedPages freed) {
  std::vector<std::size_t> rows;
  rows.reserve(page.changes.size());
  for (std::size_t i = 0; i < page.changes.size(); ++i) {
    if (!wanted(opened.locked, page.changes[i])) continue;
    const OpenedMessage& o = opened.messages[i];
    if (!o.skip_line.empty()) {
      skip_line(o.skip_line);
      continue;
    }
    rows.push_back(i);
  }
  std::vector<store::MessageUpsert> upserts;
  upserts.reserve(rows.size());
  for (std::size_t i : rows) {
    const auto& m = page.changes[i];
    const OpenedMessage& r = opened.messages[i];
    store::MessageUpsert u;
    u.id = m.id;
    u.account_id = *m.mailboxId;
    u.folder_id = r.folder_id;
    u.received_at = m.receivedAt;
    u.is_read = m.isRead;
    u.has_attachments = m.hasAttachments;
    if (m.deletedAt) u.deleted_at = *m.deletedAt;
    if (r.from_name) u.from_name = *r.from_name;
    u.from_email = r.from_email;
    u.subject = r.subject;
    u.headers_json = r.headers_json;
    if (m.flag) u.flag = *m.flag;
    u.answered = m.answered;
    u.forwarded = m.forwarded;
    upserts.push_back(u);
  }
  {
    std::optional<store::FastSecureDelete> fast;
    if (freed == FreedPages::AsTheyAre) fast.emplace(QM_TRY(store::FastSecureDelete::begin(db)));
    QM_TRY(store::upsert_messages(db, upserts));
  }
  for (const auto& t : page.tombstones) QM_TRY(store::apply_message_tombstone(db, t.id));
  QM_TRY(store::kv_set(db, store::kSyncCursorKey, std::to_string(page.nextSeq)));
  return {};
}

// The locked accounts as a set: their order in the table says nothing.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

std::string folder_id_of(const records::DeltaMessage& m) {
  if (m.parentId) return *m.parentId;
  return m.mailboxId.value_or("") + ":" + unicode_lower(m.folder);
}


OpenedPage open_headers(const crypto::UnlockedKey& key, const records::DeltaResponse& page,
                        std::vector<std::string> locked, base::Parallel* pool, PullStats* stats) {
  auto t0 = Clock::now();
  OpenedPage out;
  out.locked = std::move(locked);
  out.messages.resize(page.changes.size());
  auto one = [&](std::size_t i) {
    if (wanted(out.locked, page.changes[i])) out.messages[i] = open_one(key, page.changes[i]);
  };
  if (pool) {
    pool->run(page.changes.size(), one);
  } else {
    for (std::size_t i = 0; i < page.changes.size(); ++i) one(i);
  }
  if (stats) stats->decrypt += Clock::now() - t0;
  return out;
}

Result<bool> store_opened(store::Connection& db, const records::DeltaResponse& page,
                          const OpenedPage& opened, PullStats* stats, FreedPages freed) {
  auto t0 = Clock::now();
  const auto cpu0 = thread_cpu();
  auto tx = QM_TRY(store::Transaction::begin(db));
  // Any failure leaves tx to roll the page back when it goes out of scope.
  auto locked = QM_TRY(store::locked_accounts(db));
  if (sorted(std::move(locked)) != sorted(opened.locked)) return false;
  QM_TRY(write_opened(db, page, opened, freed));
  QM_TRY(tx.commit());
  if (stats) {
    stats->store += Clock::now() - t0;
    stats->store_cpu += thread_cpu() - cpu0;
  }
  return true;
}

Result<void> apply_delta(store::Connection& db, const crypto::UnlockedKey& key,
                         const records::DeltaResponse& page, PullStats* stats) {
  auto t0 = Clock::now();
  auto tx = QM_TRY(store::Transaction::begin(db));
  auto locked = QM_TRY(store::locked_accounts(db));
  auto t1 = Clock::now();
  auto opened = open_headers(key, page, std::move(locked), nullptr, stats);
  auto t2 = Clock::now();
  QM_TRY(write_opened(db, page, opened, FreedPages::Zeroed));
  QM_TRY(tx.commit());
  if (stats) stats->store += (t1 - t0) + (Clock::now() - t2);
  return {};
}

}  // namespace quillmere::sync
