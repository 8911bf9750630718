#include "mail/imap/refresh.hpp"

#include <functional>
#include <future>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/helpers.hpp"
#include "mail/imap/envelope.hpp"
#include "base/log.hpp"
#include "store/accounts.hpp"
#include "store/messages.hpp"
#include "store/open.hpp"

namespace quillmere::mail::imap {
namespace {

bool is_pop3(const store::ExternalAccountInput& a) {
  return base::ascii_iequals(a.protocol, "pop3");
}

Result<ImapSession> open_session(const store::ExternalAccountInput& a, const StageLimits& limits) {
  ImapClient client = QM_TRY(imap_open(a.inHost, static_cast<std::uint16_t>(a.inPort), a.inSecurity,
                                       a.tlsPinnedCert, limits));
  return imap_authenticate(std::move(client), a.inUsername, a.inPassword, limits);
}

// What the store knows of a folder before a fetch.
struct FolderState {
  std::optional<std::uint32_t> since;
  std::optional<std::uint32_t> uidvalidity;
};

Result<FolderState> folder_state(const WithStore& with_store, const std::string& folder) {
  FolderState out;
  QM_TRY(with_store([&](store::Connection& db) -> Result<void> {
    out.since = QM_TRY(store::highest_folder_uid(db, folder));
    out.uidvalidity = QM_TRY(stored_uidvalidity(db, folder));
    return {};
  }));
  return out;
}

// The folder's fetched rows, in the caller's transaction: old rows dropped first when the
// mailbox was recreated, and its UIDVALIDITY kept for the next refresh.
Result<void> write_folder(store::Connection& db, const std::string& account_id,
                          const std::string& folder, const FolderFetch& f) {
  if (f.uidvalidity_changed) QM_TRY(forget_folder_messages(db, folder));
  QM_TRY(insert_external_messages(db, account_id, f.summaries));
  if (f.uidvalidity) QM_TRY(store_uidvalidity(db, folder, *f.uidvalidity));
  return {};
}

// Writes the pages of a fetch on a thread of its own while the next page is read from the
// server: one write at a time, in page order, each holding the store only for its own rows. A
// failed write ends the fetch at the next page; the pages before it stay written. The rows go
// in as a first sync's do: a refresh of more than one page with the bulk settings, and into a
// store without messages with the pages they free left as they are (store::FastSecureDelete).
class PageWriter {
 public:
  using Write = std::function<Result<void>(store::Connection& db, FolderFetch& page)>;
  PageWriter(const WithStore& with_store, Write write)
      : with_store_(with_store), write_(std::move(write)) {}
  PageWriter(const PageWriter&) = delete;
  PageWriter& operator=(const PageWriter&) = delete;
  ~PageWriter() {
    if (pending_.valid()) pending_.wait();
  }

  Result<void> operator()(FolderFetch& page) {
    QM_TRY(wait());
    pending_ = std::async(std::launch::async,
                          [this, p = std::move(page)]() mutable { return write(p); });
    return {};
  }
  // Waits for the last write and puts the store's settings back; its outcome.
  Result<void> finish() {
    auto r = wait();
    if (bulk_)
      (void)with_store_([&](store::Connection& db) -> Result<void> {
        if (auto e = store::end_bulk_writes(db); !e)
          base::log_line("imap: bulk write settings not ended (" + e.error().chain() + ")");
        return {};
      });
    bulk_ = false;
    return r;
  }

 private:
  Result<void> wait() {
    if (!pending_.valid()) return {};
    return pending_.get();
  }

  Result<void> write(FolderFetch& page) {
    return with_store_([&](store::Connection& db) -> Result<void> {
      if (pages_++ == 1) {
        // Only tuning: a store that refuses it is written with its usual settings.
        bulk_ = true;
        if (auto r = store::begin_bulk_writes(db); !r)
          base::log_line("imap: bulk write settings not set (" + r.error().chain() + ")");
      }
      if (!empty_store_) empty_store_ = QM_TRY(store::no_messages(db));
      std::optional<store::FastSecureDelete> fast;
      if (*empty_store_) fast.emplace(QM_TRY(store::FastSecureDelete::begin(db)));
      return write_(db, page);
    });
  }

  const WithStore& with_store_;
  Write write_;
  std::size_t pages_ = 0;
  bool bulk_ = false;
  std::optional<bool> empty_store_;  // whether the store held no message before the first page
  std::future<Result<void>> pending_;
};

// One command on the account's server: open, log in, run, log out.
Result<void> run_folder_command(const WithStore& with_store, const std::string& account_id,
                                Command command, const StageLimits& limits) {
  auto account = QM_TRY(load_external_account(with_store, account_id));
  if (command.invalid()) return fail(*command.invalid());
  ImapSession session = QM_TRY(open_session(account, limits));
  QM_TRY(session.client.run(command));
  imap_logout(session, limits);
  return {};
}

std::string server_name_of(std::string_view name) {
  for (unsigned char c : name)
    if (c >= 0x80) return encode_mailbox_name(name);
  return std::string(name);
}

}  // namespace

std::string encode_mailbox_name(std::string_view utf8) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  std::string out;
  std::vector<char16_t> run;
  auto flush = [&] {
    if (run.empty()) return;
    out.push_back('&');
    std::uint32_t bits = 0;
    int nbits = 0;
    for (char16_t u : run) {
      for (int shift : {8, 0}) {
        bits = (bits << 8) | ((u >> shift) & 0xFF);
        nbits += 8;
        while (nbits >= 6) {
          nbits -= 6;
          out.push_back(kAlphabet[(bits >> nbits) & 0x3F]);
        }
      }
    }
    if (nbits > 0) out.push_back(kAlphabet[(bits << (6 - nbits)) & 0x3F]);
    out.push_back('-');
    run.clear();
  };
  std::size_t i = 0;
  while (i < utf8.size()) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0x20 && c < 0x7f) {
      flush();
      if (c == '&')
        out += "&-";
      else
        out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence (an invalid byte stands for U+FFFD).
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c >= 0xF0 && i + 3 < utf8.size()) {
      cp = ((c & 0x07u) << 18) | ((utf8[i + 1] & 0x3Fu) << 12) | ((utf8[i + 2] & 0x3Fu) << 6) |
           (utf8[i + 3] & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < utf8.size()) {
      cp = ((c & 0x0Fu) << 12) | ((utf8[i + 1] & 0x3Fu) << 6) | (utf8[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < utf8.size()) {
      cp = ((c & 0x1Fu) << 6) | (utf8[i + 1] & 0x3Fu);
      len = 2;
    } else if (c < 0x80) {
      cp = c;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      run.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      run.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      run.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  flush();
  return out;
}

Result<std::uint64_t> imap_fetch(const WithStore& with_store, const std::string& account_id,
                                 const StageLimits& limits) {
  auto account = QM_TRY(load_external_account(with_store, account_id));
  if (is_pop3(account)) return fail("POP3 accounts are fetched by the POP3 client");
  const std::string inbox = folder_id(account_id, "INBOX");
  FolderState state = QM_TRY(folder_state(with_store, inbox));

  ImapSession session = QM_TRY(open_session(account, limits));
  std::vector<ListedMailbox> listed = QM_TRY(list_mailboxes(session));
  std::vector<std::string> names;
  for (auto& m : listed) names.push_back(std::move(m.name));
  std::vector<ListedMailbox>().swap(listed);
  std::vector<std::string_view> sorted(names.begin(), names.end());
  base::sort_mailbox_names(sorted);

  // The folders go with the first page of the inbox, each later page in its own transaction.
  bool first = true;
  PageWriter writer(with_store, [&](store::Connection& db, FolderFetch& page) -> Result<void> {
          auto tx = QM_TRY(store::Transaction::begin(db));
          if (first) {
            QM_TRY(store::upsert_account(db, account_id, account.label, account.email,
                                         "external"));
            std::int64_t position = 0;
            for (std::string_view raw : sorted) {
              std::string name =
                  base::ascii_iequals(raw, "inbox") ? "Inbox" : decode_mailbox_name(raw);
              QM_TRY(store::upsert_folder(db, folder_id(account_id, raw), account_id, name,
                                          mailbox_glyph(raw), "system", std::nullopt, position++));
            }
          }
          QM_TRY(write_folder(db, account_id, inbox, page));
          QM_TRY(tx.commit());
          first = false;
          return {};
      });
  auto fetched = imap_fetch_envelope_pages(session, "INBOX", state.since, state.uidvalidity,
                                           std::ref(writer));
  auto wrote = writer.finish();
  if (!fetched) return fail(std::move(fetched.error()));
  if (!wrote) return fail(std::move(wrote.error()));
  imap_logout(session, limits);
  return *fetched;
}

Result<std::uint64_t> imap_fetch_folder(const WithStore& with_store, const std::string& account_id,
                                        const std::string& folder_id_in,
                                        const StageLimits& limits) {
  auto account = QM_TRY(load_external_account(with_store, account_id));
  if (is_pop3(account)) return std::uint64_t{0};
  const std::string prefix = account_id + ":";
  std::string mailbox = folder_id_in;
  std::string folder = folder_id_in;
  if (folder_id_in.starts_with(prefix)) {
    mailbox = canonical_mailbox(folder_id_in.substr(prefix.size()));
    folder = folder_id(account_id, mailbox);
  }
  FolderState state = QM_TRY(folder_state(with_store, folder));

  ImapSession session = QM_TRY(open_session(account, limits));
  PageWriter writer(with_store, [&](store::Connection& db, FolderFetch& page) -> Result<void> {
    auto tx = QM_TRY(store::Transaction::begin(db));
    QM_TRY(write_folder(db, account_id, folder, page));
    return tx.commit();
  });
  auto fetched = imap_fetch_envelope_pages(session, mailbox, state.since, state.uidvalidity,
                                           std::ref(writer));
  auto wrote = writer.finish();
  if (!fetched) return fail(std::move(fetched.error()));
  if (!wrote) return fail(std::move(wrote.error()));
  const std::uint64_t written = *fetched;
  // The mailbox is still open: what the server holds now. A failure here only skips the pruning.
  std::optional<std::vector<std::uint32_t>> held;
  {
    std::vector<std::uint32_t> uids;
    Command search("UID SEARCH");
    search.raw("ALL");
    auto r = session.client.run(
        search, [&](Response& resp) -> Result<void> { return search_uids(resp, uids); },
        kMaxPerMessageAnswer);
    if (r) held = std::move(uids);
  }
  imap_logout(session, limits);

  if (held)
    QM_TRY(with_store([&](store::Connection& db) -> Result<void> {
      auto tx = QM_TRY(store::Transaction::begin(db));
      QM_TRY(store::prune_folder_messages(db, folder, *held));
      return tx.commit();
    }));
  return written;
}

Result<void> imap_create_folder(const WithStore& with_store, const std::string& account_id,
                                const std::string& name, const StageLimits& limits) {
  Command c("CREATE");
  c.string(server_name_of(name));
  return run_folder_command(with_store, account_id, std::move(c), limits);
}

Result<void> imap_rename_folder(const WithStore& with_store, const std::string& account_id,
                                const std::string& from, const std::string& to,
                                const StageLimits& limits) {
  Command c("RENAME");
  c.string(server_name_of(from)).string(server_name_of(to));
  return run_folder_command(with_store, account_id, std::move(c), limits);
}

Result<void> imap_delete_folder(const WithStore& with_store, const std::string& account_id,
                                const std::string& name, const StageLimits& limits) {
  Command c("DELETE");
  c.string(server_name_of(name));
  return run_folder_command(with_store, account_id, std::move(c), limits);
}

}  // namespace quillmere::mail::imap
