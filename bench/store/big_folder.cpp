/*
 * Fills a store with generated mail in which one folder holds far more than the others. The
 * mailboxes and folders are written first, then the messages that name them, in one transaction
 * through a single reused statement. The first failing step ends the work with its error, which
 * the public function prints and turns into false.
 */
#include "big_folder.hpp"

#include <cstdio>
#include <string>

#include "corpus.hpp"
#include "store/store.hpp"

namespace quillmere::store::bench {

// Byte i is 0x5a xor i, so the key begins 5a 5b 58 and comes out the same on each call.
std::vector<std::uint8_t> big_store_key() {
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x5a ^ i);
  return key;
}

namespace {

Result<void> populate(Connection& db, int messages) {
  QM_TRY(ensure_own_mailbox(db));
  std::vector<StructureAccount> accounts;
  for (int a = 0; a < kAccounts; ++a) {
    StructureAccount s;
    s.id = Corpus::account_id(a);
    s.label = "Mailbox " + std::to_string(a);
    s.address = s.id + "@example.org";
    for (int f = 0; f < 32; ++f)
      s.folders.push_back({Corpus::custom_folder_id(a, f), "Folder " + std::to_string(f), std::nullopt});
    if (a == 0) s.folders.push_back({std::string(kBigFolderId), "Big", std::nullopt});
    accounts.push_back(std::move(s));
  }
  QM_TRY(replace_structure(db, accounts, true));
  Corpus c;
  auto tx = QM_TRY(Transaction::begin(db));
  auto st = QM_TRY(db.prepare(
      "INSERT INTO messages(id,account_id,folder_id,received_at,is_read,has_attachments,"
      "encrypted,from_name,from_email,subject,preview,body_plaintext)"
      " VALUES(?1,?2,?3,?4,?5,0,1,?6,?7,?8,?9,?10)"));
  for (int n = 0; n < messages; ++n) {
    // Drawn in full before its folder is replaced, so the texts match those of a plain corpus.
    // Messages 0 to 49,999 go to box0:big; from 50,000 on they keep their own folder.
    auto m = c.message(n);
    if (n < kBigFolderMessages) {
      m.account_id = std::string(kBigFolderAccount);
      m.folder_id = std::string(kBigFolderId);
    }
    st.reset();
    QM_TRY(st.bind_all(m.id, m.account_id, m.folder_id, m.received_at, m.is_read, m.from_name,
                       m.from_email, m.subject, m.preview, m.body));
    QM_TRY(st.run());
  }
  QM_TRY(tx.commit());
  return {};
}

}  // namespace

bool populate_big_folder_store(Connection& db, int messages) {
  auto r = populate(db, messages);
  if (!r) std::fprintf(stderr, "bench store: %s\n", r.error().chain().c_str());
  return r.has_value();
}

}  // namespace quillmere::store::bench
