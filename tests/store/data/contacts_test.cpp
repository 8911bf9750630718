// Contacts and contact keys: reconciling with the server's list without losing local edits (at
// any list length), the key set, and Unicode lower-casing of addresses.
#include <gtest/gtest.h>

#include "data_fixture.hpp"
#include "store/contacts.hpp"
#include "store/kv.hpp"

namespace quillmere::store {
namespace {

using testing::DataStore;

class StoreDataContacts : public DataStore {
 protected:
  // The fixed time 't0' marks a row as untouched, since the lists passed to reconcile use other
  // times.
  void contact(const std::string& id, const std::string& blob, int pending) {
    auto r = db().execute(
        "INSERT INTO contacts(id,blob,updated_at,pending) VALUES(?1,?2,'t0',?3)", id, blob,
        std::int64_t{pending});
    ASSERT_TRUE(r) << r.error().chain();
  }
  // Packs the row into one string, such as "mine@t0@1" for a pending edit, so one comparison
  // covers all three columns. A missing row and a failed query both give "(none)".
  std::string blob_of(const std::string& id) {
    auto r = db().query_optional("SELECT blob||'@'||updated_at||'@'||pending FROM contacts WHERE id=?1",
                                 [](Statement& s) { return s.text(0); }, id);
    return r && *r ? **r : "(none)";
  }
};

TEST_F(StoreDataContacts, ReconcileKeepsPendingEditsAndLogsDeletions) {
  contact("synced", "old", 0);
  contact("edited", "mine", 1);
  contact("edited-unlisted", "mine2", 1);
  contact("vanished", "v", 0);
  // Covers each fate of a row: a synced one takes the server's blob and time, a pending one stays
  // whether listed or not, an unlisted synced one is deleted, and an id listed twice is stored
  // once without an error.
  ASSERT_TRUE(reconcile_contacts(db(), {{"synced", "new", "t1"},
                                        {"edited", "theirs", "t1"},
                                        {"fresh", "f", "t2"},
                                        {"fresh", "f", "t2"}}));
  EXPECT_EQ(blob_of("synced"), "new@t1@0");
  EXPECT_EQ(blob_of("edited"), "mine@t0@1");
  EXPECT_EQ(blob_of("edited-unlisted"), "mine2@t0@1");
  EXPECT_EQ(blob_of("fresh"), "f@t2@0");
  EXPECT_EQ(blob_of("vanished"), "(none)");
  auto log = recent_deletions(db(), 10).value();
  // Only "vanished" was deleted; overwriting "synced" does not count as a deletion.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].what, "contact");
  EXPECT_EQ(log[0].rows, 1);
  EXPECT_EQ(log[0].reason, "replace");
  EXPECT_EQ(log[0].detail, "no longer on the server");

  // Nothing deleted: nothing logged.
  ASSERT_TRUE(reconcile_contacts(db(), {{"synced", "new", "t1"}, {"fresh", "f", "t2"}}));
  EXPECT_EQ(recent_deletions(db(), 10).value().size(), 1u);

  // An empty list keeps only the pending rows.
  ASSERT_TRUE(reconcile_contacts(db(), {}));
  EXPECT_EQ(count("SELECT count(*) FROM contacts"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM contacts WHERE pending=0"), 0);
  // "synced" and "fresh" went in one call and share one log entry that carries the row count.
  EXPECT_EQ(recent_deletions(db(), 1).value()[0].rows, 2);

  auto listed = list_contacts(db()).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].pending);
}

TEST_F(StoreDataContacts, ReconcileWithFortyThousandContacts) {
  contact("stale", "s", 0);
  contact("local", "l", 1);
  // 40,000 ids exceed SQLite's default limit of 32,766 bound parameters, so a statement with one
  // parameter for each id would fail here.
  std::vector<ContactRowInput> rows;
  rows.reserve(40'000);
  for (int i = 0; i < 40'000; ++i)
    rows.push_back({"c" + std::to_string(i), "blob" + std::to_string(i), std::to_string(i)});
  auto r = reconcile_contacts(db(), rows);
  ASSERT_TRUE(r) << r.error().chain();
  // The 40,000 listed contacts plus the pending "local"; "stale" is gone.
  EXPECT_EQ(count("SELECT count(*) FROM contacts"), 40'001);
  EXPECT_EQ(blob_of("c39999"), "blob39999@39999@0");
  EXPECT_EQ(blob_of("stale"), "(none)");
  EXPECT_EQ(blob_of("local"), "l@t0@1");

  // Dropping half of them deletes exactly those.
  rows.resize(20'000);
  ASSERT_TRUE(reconcile_contacts(db(), rows));
  EXPECT_EQ(count("SELECT count(*) FROM contacts"), 20'001);
  EXPECT_EQ(recent_deletions(db(), 1).value()[0].rows, 20'000);
}

TEST_F(StoreDataContacts, ReconcileIsAllOrNothing) {
  contact("keep", "k", 0);
  // "new" comes before the refused "bad" in the list and "keep" is not listed, so the call has
  // both an insert and a delete that must not survive the failure.
  sql("CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.contacts WHEN NEW.id='bad' BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END;");
  ASSERT_FALSE(reconcile_contacts(db(), {{"new", "n", "t"}, {"bad", "b", "t"}}));
  EXPECT_EQ(blob_of("keep"), "k@t0@0");
  EXPECT_EQ(blob_of("new"), "(none)");
}

TEST(StoreDataContactAddresses, LowerCasingIsUnicode) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Alice@Example.COM", "alice@example.com"},
      {"STRASSE@x.de", "strasse@x.de"},
      {"Stra\xC3\x9F" "e@x.de", "stra\xC3\x9F" "e@x.de"},            // ß has no single lower form change
      {"\xC3\x89LODIE@x.fr", "\xC3\xA9lodie@x.fr"},                // É
      {"\xC4\xB0pek@x.tr", "i\xCC\x87pek@x.tr"},                   // İ: i + combining dot
      {"\xCE\x9F\xCE\xA3@x.gr", "\xCE\xBF\xCF\x82@x.gr"},          // ΟΣ: final sigma
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_case_address(c.in), c.out) << c.in;
}

TEST_F(StoreDataContacts, KeySetIsReplacedWhole) {
  sql("INSERT INTO contact_keys(email,public_key) VALUES ('old@x','K0'),('bob@x','K1');");
  // Addresses are lower-cased before they are stored, so the first two entries are one key. Left
  // are bob@x with K3, the empty address with K4, and the accented one with K5. An empty address
  // is accepted, an empty key is not.
  ASSERT_TRUE(replace_contact_keys(db(), {{"Bob@X", "K2"},
                                          {"bob@x", "K3"},  // the later one wins
                                          {"old@x", ""},    // no key: skipped
                                          {"", "K4"},
                                          {"\xC3\x89ve@X", "K5"}}));
  EXPECT_EQ(count("SELECT count(*) FROM contact_keys"), 3);
  // The lookup lower-cases its argument too, so any spelling of the address finds the key.
  EXPECT_EQ(contact_key_for_email(db(), "BOB@x").value(), "K3");
  // The former K0 is not carried over when the new set has no key for the address.
  EXPECT_EQ(contact_key_for_email(db(), "old@x").value(), std::nullopt);
  EXPECT_EQ(contact_key_for_email(db(), "").value(), "K4");
  EXPECT_EQ(contact_key_for_email(db(), "\xC3\xA9VE@x").value(), "K5");
  auto log = recent_deletions(db(), 10).value();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].what, "contact_key");
  // Counts the two keys held before the call, including bob@x, although that address is in the new
  // set again.
  EXPECT_EQ(log[0].rows, 2);
  EXPECT_EQ(log[0].detail, "refreshed from server");

  ASSERT_TRUE(replace_contact_keys(db(), {}));
  EXPECT_EQ(count("SELECT count(*) FROM contact_keys"), 0);
}

}  // namespace
}  // namespace quillmere::store
