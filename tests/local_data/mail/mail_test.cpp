// Mail messages, folder views, search with hostile text, the mailbox structure, attachments and
// the local mail trash, through command-probe on a real store.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "local_data/mail/fixture.hpp"

namespace quillmere::local_data::test {
namespace {

using Ids = std::vector<std::string>;

// The steps share one store and build on each other: m2's flag, m1's read mark and emptied body,
// and m3's move to the inbox decide what the later views, work lists and unread list answer.
// Moving a step changes the expected ids further down.
TEST(MailMessages, ReadsChangesAndViewsOnOneStore) {
  OpenStore s;
  auto& p = s.p;
  // Untrusted content is stored and answered byte for byte.
  const std::string html = "<img src=x onerror=alert(1)><script>fetch('//evil')</script>\u202e";
  // Quotes, a backslash and a trailing tab need JSON escaping on the way out, and the encoded-word
  // start must come back undecoded.
  const std::string subject = "=?utf-8?q?x?= \"quoted\" <b>bold</b> \\ \t";
  // The rows differ in what later steps select on: m1 has a body and is unread, m2 has an empty
  // body and is read, m3 lies in another folder, and the last has an id starting with "ext:"
  // although its account is quillmere.
  s.message("m1", "quillmere", "inbox", "2026-01-03T10:00:00Z", subject, "plain body");
  s.message("m2", "quillmere", "inbox", "2026-01-02T10:00:00Z", "older", "", true);
  s.message("m3", "quillmere", "sent", "2026-01-04T10:00:00Z", "sent one", "b");
  s.message("ext:acc:INBOX:7", "quillmere", "inbox", "2026-01-05T10:00:00Z", "outside", "");
  must(s.db.execute("UPDATE messages SET body_html=?2, raw_eml=?3, headers_json=?4 WHERE id=?1",
                    "m1", html, "From: x\r\n\r\nraw\x01", R"({"to":[{"email":"<a@b>"}]})"));

  EXPECT_EQ(p.call("store_get_html", R"({"id":"m1"})"), "ok:" + q(html));
  EXPECT_EQ(p.call("store_get_raw", R"({"id":"m1"})"), "ok:" + q("From: x\r\n\r\nraw\x01"));
  EXPECT_EQ(p.call("store_get_headers", R"({"id":"m1"})"),
            "ok:" + q(R"({"to":[{"email":"<a@b>"}]})"));
  // The order is by received_at, newest first: 5, 3 and 2 January. m3, of 4 January, is left out
  // because it is in sent.
  EXPECT_EQ(listing_ids_of(p.call("store_list_folder", R"({"accountId":"quillmere","folderId":"inbox"})")),
            (Ids{"ext:acc:INBOX:7", "m1", "m2"}));
  EXPECT_EQ(listing_ids_of(p.call("store_list_folder", R"({"accountId":"quillmere","folderId":"inbox","limit":2})")),
            (Ids{"ext:acc:INBOX:7", "m1"}));
  // A null limit acts like an absent one, so m2, which the limit of 2 cut off, is back.
  EXPECT_EQ(listing_ids_of(p.call("store_list_folder", R"({"accountId":"quillmere","folderId":"inbox","limit":null})")),
            (Ids{"ext:acc:INBOX:7", "m1", "m2"}));
  std::string listed = p.call("store_list_folder", R"({"accountId":"quillmere","folderId":"inbox"})");
  EXPECT_NE(listed.find(q(subject)), std::string::npos) << listed;
  // The whole folder with the previews of its newest rows only; the others' are asked for by id,
  // answered in the order asked (null for a message the store does not hold).
  must(s.db.execute("UPDATE messages SET preview='first ' || id"));
  // A compact row is an array that starts with the id and ends with the preview. With previews at
  // 1 only the newest row carries its text, and the other two have a 0 in that place. The third
  // element is 7 for m2, inserted as read, and 6 for the two unread rows.
  EXPECT_EQ(p.call("store_list_folder", R"({"accountId":"quillmere","folderId":"inbox","previews":1,"compact":true})"),
            R"(ok:[["ext:acc:INBOX:7","2026-01-05T10:00:00Z",6,"Sam","sam@example.org","outside","first ext:acc:INBOX:7"],)"
            R"(["m1","2026-01-03T10:00:00Z",6,"Sam","sam@example.org",)" + q(subject) + R"(,0],)"
            R"(["m2","2026-01-02T10:00:00Z",7,"Sam","sam@example.org","older",0]])");
  // A negative preview count is accepted and still lists the whole folder; only the ids are
  // compared here.
  EXPECT_EQ(listing_ids_of(p.call("store_list_folder", R"({"accountId":"quillmere","folderId":"inbox","previews":-3,"compact":true})")),
            (Ids{"ext:acc:INBOX:7", "m1", "m2"}));
  // Without the opt-in, the rows are MessageRow objects with every member, whatever else is
  // asked: a caller that knows only the record reads them.
  const std::string objects =
      p.call("store_list_folder", R"({"accountId":"quillmere","folderId":"inbox","previews":1,"limit":2})");
  // The cut keeps the text up to and including the first object's closing brace, so the whole
  // object is compared, member order included. With a single row find would give npos, and npos +
  // 1 wraps to 0, so the comparison would fail on an empty string. Members such as encrypted and
  // sigStatus were not set by the insert and show what the table gives a new row.
  EXPECT_EQ(objects.substr(0, objects.find("},{") + 1),
            R"(ok:[{"id":"ext:acc:INBOX:7","accountId":"quillmere","folderId":"inbox","receivedAt":"2026-01-05T10:00:00Z",)"
            R"("isRead":false,"hasAttachments":true,"encrypted":true,"signedOk":false,"sigStatus":"none",)"
            R"("fromName":"Sam","fromEmail":"sam@example.org","subject":"outside","preview":"first ext:acc:INBOX:7",)"
            R"("flag":null,"answered":false,"forwarded":false,"serverPurgedAt":null})");
  // m1 is the second row, beyond the preview count of 1, and still has its preview: the count has
  // no effect on the object form.
  EXPECT_NE(objects.find(R"("preview":"first m1")"), std::string::npos) << objects;
  // An id asked for twice is answered twice, so a caller can match replies to ids by position.
  EXPECT_EQ(p.call("store_list_previews", R"({"ids":["m2","nope","m1","m2"]})"),
            R"(ok:["first m2",null,"first m1","first m2"])");
  EXPECT_EQ(p.call("store_list_previews", R"({"ids":[]})"), "ok:[]");
  // m2 was inserted with an empty body and without the other three columns. An empty body answers
  // an empty string, while an unset column answers null, just as an unknown id does. The
  // std::string in the comparison makes it compare text, not pointers.
  for (const char* get : {"store_get_body", "store_get_html", "store_get_raw", "store_get_headers"}) {
    EXPECT_EQ(p.call(get, R"({"id":"nope"})"), "ok:null") << get;
    EXPECT_EQ(p.call(get, R"({"id":"m2"})"), get == std::string("store_get_body") ? "ok:\"\"" : "ok:null")
        << get;
  }

  // Changes on unknown ids change nothing and answer null.
  for (const char* c : {R"(store_set_read|{"id":"nope","read":true})",
                        R"(store_set_body|{"id":"nope","body":"x"})",
                        R"(store_set_flag|{"id":"nope","flag":"red"})"}) {
    // Each entry is a command name and its arguments, split at the first bar.
    std::string_view call(c);
    auto bar = call.find('|');
    EXPECT_EQ(p.call(call.substr(0, bar), call.substr(bar + 1)), "ok:null") << c;
  }

  // Flag, read mark and the virtual views (exact, case-sensitive names).
  ASSERT_EQ(p.call("store_set_flag", R"({"id":"m2","flag":"red"})"), "ok:null");
  ASSERT_EQ(p.call("store_set_read", R"({"id":"m1","read":true})"), "ok:null");
  struct View { const char* folder; Ids ids; };
  // The flagged and unread views cross folders: m3 is in sent and still shows as unread, while m1
  // was just marked read and m2 was inserted read. A prefix up to a colon is accepted even when no
  // mailbox has that name, as with x. "Flagged" is not taken for the view and lists nothing.
  for (const View& v : {View{"flagged", {"m2"}}, View{"quillmere:flagged", {"m2"}},
                        View{"x:unread", {"ext:acc:INBOX:7", "m3"}}, View{"Flagged", {}},
                        View{"sent", {"m3"}}}) {
    EXPECT_EQ(listing_ids_of(p.call("store_list_folder", "{\"accountId\":\"quillmere\",\"folderId\":" +
                                                     q(v.folder) + "}")),
              v.ids)
        << v.folder;
  }
  ASSERT_EQ(p.call("store_set_flag", R"({"id":"m2"})"), "ok:null");  // absent clears
  EXPECT_EQ(listing_ids_of(p.call("store_list_folder", R"({"accountId":"quillmere","folderId":"flagged"})")), Ids{});

  // Trash and restore: the trash view shows trashed mail from every folder.
  ASSERT_EQ(p.call("store_set_deleted", R"({"id":"m3","deletedAt":"2026-02-01T00:00:00Z"})"), "ok:null");
  // m3's folder is still sent; the deletedAt value alone puts it in this view, and clearing it
  // takes it out again.
  EXPECT_EQ(listing_ids_of(p.call("store_list_folder", R"({"accountId":"quillmere","folderId":"trash"})")), Ids{"m3"});
  EXPECT_EQ(listing_ids_of(p.call("store_list_folder", R"({"accountId":"quillmere","folderId":"Trash"})")), Ids{});
  ASSERT_EQ(p.call("store_set_deleted", R"({"id":"m3","deletedAt":null})"), "ok:null");
  EXPECT_EQ(listing_ids_of(p.call("store_list_folder", R"({"accountId":"quillmere","folderId":"trash"})")), Ids{});

  // Moving: to a folder, and back to the mailbox's inbox without one.
  ASSERT_EQ(p.call("store_set_folder", R"({"id":"m3","parentId":"junk"})"), "ok:null");
  // The command answers only null, so the result is read through the second connection.
  EXPECT_EQ(s.text("SELECT folder_id FROM messages WHERE id='m3'"), "junk");
  ASSERT_EQ(p.call("store_set_folder", R"({"id":"m3"})"), "ok:null");
  // m3 began in sent and now ends in the inbox, which is why the unread list at the end of this
  // test includes it.
  EXPECT_EQ(s.text("SELECT folder_id FROM messages WHERE id='m3'"), "inbox");

  // Signature verdicts: only the exact "good" counts; the message is marked encrypted.
  for (auto [status, ok] : std::vector<std::pair<const char*, int>>{
           {"good", 1}, {"Good", 0}, {"good ", 0}, {"failed", 0}, {"none", 0}}) {
    // Clearing encrypted in each round makes the command set it again; otherwise the 1 left by the
    // round before would hide a missing write.
    must(s.db.execute("UPDATE messages SET encrypted=0 WHERE id='m1'"));
    ASSERT_EQ(p.call("store_set_message_sig", std::string("{\"id\":\"m1\",\"sigStatus\":") + q(status) + "}"),
              "ok:null");
    // Two columns are checked in one number: "good" gives 1*10+1 = 11, the others 0*10+1 = 1. As
    // "good" runs first, the next round also shows that a different verdict takes signed_ok back
    // to 0.
    EXPECT_EQ(s.count("SELECT signed_ok*10+encrypted FROM messages WHERE id='m1'"), ok * 10 + 1)
        << status;
    // The status is kept as sent, with its capital or trailing space, even when it does not count
    // as good.
    EXPECT_EQ(s.text("SELECT sig_status FROM messages WHERE id='m1'"), status);
  }

  // Work lists: never outside messages; an empty body counts as missing.
  EXPECT_EQ(p.call("store_messages_needing_body", R"({"limit":10})"), R"(ok:["m2"])");
  ASSERT_EQ(p.call("store_set_body", R"({"id":"m1","body":""})"), "ok:null");
  // Emptying m1's body puts it on the list, ahead of m2 because it is newer.
  EXPECT_EQ(p.call("store_messages_needing_body", R"({"limit":10})"), R"(ok:["m1","m2"])");
  // Here a negative limit is an error, unlike the negative preview count above.
  EXPECT_EQ(p.call("store_messages_needing_body", R"({"limit":-1})").substr(0, 4), "err:");
  // The fixture inserts its rows with has_attachments set and no attachment stored, so each would
  // qualify. The newest is an outside message and is skipped, and m3 is the next newest.
  EXPECT_EQ(p.call("store_messages_needing_attachments", R"({"limit":1})"), R"(ok:["m3"])");

  // Unread inbox messages of every mailbox: the service's first, each newest first.
  s.account("acc", "external");
  s.account("box", "quillmere");
  s.message("e1", "acc", "acc:inbox", "2026-03-01T00:00:00Z", "outside inbox");
  s.message("b1", "box", "box:inbox", "2026-01-01T00:00:00Z", "shared inbox");
  EXPECT_EQ(ids_of(p.call("store_list_all_unread")), (Ids{"ext:acc:INBOX:7", "m3", "b1", "e1"}));
}

// A corpus of messages, and search texts that would change an FTS5 query's structure if they
// were passed through: each answers rows or an empty list, never a syntax error.
TEST(MailSearch, HostileTextIsMatchedAsLiteralWords) {
  OpenStore s;
  auto& p = s.p;
  // The subjects hold pieces of FTS5 syntax as plain text: an operator name, a column name with a
  // colon, a minus, an open parenthesis and a star. A query with the same characters must find
  // them as words.
  s.message("inv", "quillmere", "inbox", "2026-01-01T00:00:00Z", "Invoice for March", "pay soon");
  s.message("near", "quillmere", "inbox", "2026-01-02T00:00:00Z", "NEAR the subject line", "");
  s.message("col", "quillmere", "inbox", "2026-01-03T00:00:00Z", "subject: colon", "");
  s.message("neg", "quillmere", "inbox", "2026-01-04T00:00:00Z", "minus - and OR AND NOT", "");
  s.message("par", "quillmere", "inbox", "2026-01-05T00:00:00Z", "(open paren", "star*");
  s.message("trash", "quillmere", "inbox", "2026-01-06T00:00:00Z", "Invoice in trash", "");
  // The row stays in the table but is hidden from search, so "invoice" finds only inv in the cases
  // below.
  must(s.db.execute("UPDATE messages SET deleted_at='2026-02-01' WHERE id='trash'"));

  struct Case { std::string query; Ids ids; };
  // Several cases tell literal words from syntax by their result. As a column filter,
  // "body_plaintext:pay" would find inv, whose body has "pay"; as words it finds nothing.
  // "NEAR(invoice march)" needs the word near as well, which inv lacks. "subject:" is left with
  // one word and finds both rows that contain it.
  const std::vector<Case> cases = {
      {"invoice", {"inv"}},
      {"invo", {"inv"}},                     // the last word is a prefix
      {"invo march", {}},                    // the others are whole words
      {"march invo", {"inv"}},
      {"\"invoice", {"inv"}},                // an unbalanced quote is a blank
      {"in\"voice", {}},                     // ... inside a word: the phrase "in voice"
      {"invoice*", {"inv"}},
      {"*", {}},
      {"NEAR(invoice march)", {}},
      {"NEAR", {"near"}},
      {"near subject", {"near"}},
      {"subject:colon", {"col"}},
      {"subject:", {"col", "near"}},
      {"body_plaintext:pay", {}},
      {"-invoice", {"inv"}},
      {"invoice -march", {"inv"}},
      {"OR AND", {"neg"}},  // the sender domain ".org" starts with "or": whole words here
      {"NOT", {"neg"}},
      {"AND NOT", {"neg"}},
      {"(open", {"par"}},
      {"paren)", {"par"}},
      {"((((", {}},
      {"star*", {"par"}},
      {"^invoice", {"inv"}},
      {"{subject}:invoice", {}},
      {"'; DROP TABLE messages; --", {}},
      {"   \t ", {}},
      {"- * \" ( ) :", {}},
  };
  for (const auto& c : cases) {
    // The query is escaped for JSON only, so the command receives the text as typed.
    std::string r = p.call("store_search_messages", "{\"query\":" + q(c.query) + "}");
    EXPECT_TRUE(r.starts_with("ok:[")) << c.query << " -> " << r;
    auto ids = ids_of(r);
    // Both sides are sorted because these cases check which rows match, not their rank.
    std::sort(ids.begin(), ids.end());
    auto want = c.ids;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want) << c.query;
  }
  // The six rows inserted above are still there after the DROP TABLE text, the trashed one
  // included.
  EXPECT_EQ(s.count("SELECT count(*) FROM messages"), 6);

  // Trashed mail is found again once the service purged it; ranking puts the subject first.
  must(s.db.execute("UPDATE messages SET server_purged_at='2026-02-02' WHERE id='trash'"));
  s.message("body", "quillmere", "inbox", "2026-01-09T00:00:00Z", "other", "invoice in body");
  // The message named body is the newest but comes last, since its match is in the body text only.
  // The trashed row still has its deleted_at; the purge mark is what brings it back.
  EXPECT_EQ(ids_of(p.call("store_search_messages", R"({"query":"invoice","limit":null})")),
            (Ids{"trash", "inv", "body"}));
  EXPECT_EQ(ids_of(p.call("store_search_messages", R"({"query":"invoice","limit":1})")), Ids{"trash"});
  // A negative limit means no limit here: all three matches come back.
  EXPECT_EQ(ids_of(p.call("store_search_messages", R"({"query":"invoice","limit":-1})")).size(), 3u);

  // Without a limit at most 200 rows.
  auto tx = must(store::Transaction::begin(s.db));
  // With 205 matching rows, five more than the cap, a reply of 200 can only come from the cap. One
  // transaction spares a commit for each insert.
  for (int i = 0; i < 205; ++i)
    s.message("bulk" + std::to_string(i), "quillmere", "inbox", "2025-01-01T00:00:00Z", "bulkword");
  // The probe searches over its own connection and sees the rows only once they are committed.
  must(tx.commit());
  EXPECT_EQ(ids_of(p.call("store_search_messages", R"({"query":"bulkword"})")).size(), 200u);
}

TEST(MailboxStructure, AccountsFoldersLocksAndPrunes) {
  OpenStore s;
  auto& p = s.p;
  // The second folder names the first as its parent, which gives the listing below a parentId to
  // show.
  const std::string box =
      R"({"id":"box","label":"Team","address":"team@example.org","sharedWith":["ann","ben"],)"
      R"("folders":[{"id":"box:c1","name":"Projects"},{"id":"box:c2","name":"Old","parentId":"box:c1"}]})";
  const std::string args = R"({"authoritative":false,"accounts":[)" + box + "]}";
  ASSERT_EQ(p.call("store_replace_structure", args), "ok:null");
  // The same structure is sent twice on purpose: the second call must not add folders or shift
  // positions.
  ASSERT_EQ(p.call("store_replace_structure", args), "ok:null");
  // The record names two folders, so the other eight are supplied by the store. They take
  // positions 0 to 7, and the named ones follow from 1000 in the order sent.
  EXPECT_EQ(s.count("SELECT count(*) FROM folders WHERE account_id='box'"), 10);
  // The inner query does the sorting, because group_concat alone promises no order.
  EXPECT_EQ(s.text("SELECT group_concat(position) FROM (SELECT position FROM folders WHERE "
                   "account_id='box' ORDER BY position)"),
            "0,1,2,3,4,5,6,7,1000,1001");
  std::string accounts = p.call("store_list_accounts");
  EXPECT_NE(accounts.find(R"("sharedWith":["ann","ben"])"), std::string::npos) << accounts;
  // The own mailbox comes first although the structure that was sent does not name it.
  EXPECT_TRUE(accounts.starts_with(R"(ok:[{"id":"quillmere")")) << accounts;

  // Unread counts are computed; a custom folder missing from a complete list goes, its mail
  // re-filed to the inbox.
  s.message("c2m", "box", "box:c2", "2026-01-01T00:00:00Z", "in old");
  accounts = p.call("store_list_accounts");
  EXPECT_NE(accounts.find(R"("id":"box:c2","name":"Old","glyph":"folder","kind":"custom","parentId":"box:c1","unread":1)"),
            std::string::npos) << accounts;
  // This list is marked authoritative and lacks box:c2, so the folder is removed. The earlier list
  // was not marked that way.
  const std::string pruned =
      R"({"authoritative":true,"accounts":[{"id":"box","label":"Team","address":"t","folders":[{"id":"box:c1","name":"P"}]}]})";
  ASSERT_EQ(p.call("store_replace_structure", pruned), "ok:null");
  EXPECT_EQ(s.text("SELECT folder_id FROM messages WHERE id='c2m'"), "box:inbox");
  // The log entry keeps the folder id and the number of messages moved, here the single c2m.
  EXPECT_NE(p.call("store_recent_deletions", R"({"limit":5})").find("box:c2 (1 message(s) re-filed to inbox)"),
            std::string::npos);

  // Locked: its messages go once; unlocked again: the next pull starts from the beginning.
  ASSERT_EQ(p.call("store_kv_set", R"({"key":"sync_cursor","value":"42"})"), "ok:null");
  const std::string locked =
      R"({"authoritative":false,"accounts":[{"id":"box","label":"Team","address":"t","locked":true,"folders":[]}]})";
  ASSERT_EQ(p.call("store_replace_structure", locked), "ok:null");
  EXPECT_EQ(s.count("SELECT count(*) FROM messages WHERE account_id='box'"), 0);
  EXPECT_EQ(s.count("SELECT count(*) FROM deletion_log WHERE reason='mailbox_locked'"), 1);
  // Locking a mailbox that is already locked leaves the cursor at 42; the reset comes with the
  // unlock.
  ASSERT_EQ(p.call("store_replace_structure", locked), "ok:null");
  EXPECT_EQ(p.call("store_kv_get", R"({"key":"sync_cursor"})"), "ok:\"42\"");
  // The pruned list has no locked member, which counts as unlocked. The messages dropped by the
  // lock can only return if the sync starts over, hence the cursor at 0.
  ASSERT_EQ(p.call("store_replace_structure", pruned), "ok:null");
  EXPECT_EQ(p.call("store_kv_get", R"({"key":"sync_cursor"})"), "ok:\"0\"");

  // A complete but empty list removes the service's other mailboxes, never the own one nor the
  // outside accounts; a malformed record is refused before the store is touched.
  s.account("acc", "external");
  ASSERT_EQ(p.call("store_replace_structure", R"({"authoritative":true,"accounts":[]})"), "ok:null");
  // The mailbox named box is gone; acc stays because its kind is external.
  EXPECT_EQ(s.text("SELECT group_concat(id) FROM (SELECT id FROM accounts ORDER BY id)"), "acc,quillmere");
  // The account has an id but no label, address or folders. Only the start of the error is
  // compared, so the detail after the argument name is free to vary.
  EXPECT_TRUE(p.call("store_replace_structure", R"({"authoritative":true,"accounts":[{"id":"x"}]})")
                  .starts_with("err:invalid args `accounts`"));

  // Forgetting a folder takes its messages, logged; resync resets the cursor.
  s.message("f1", "acc", "acc:inbox", "2026-01-01T00:00:00Z", "x");
  ASSERT_EQ(p.call("store_forget_folder", R"({"folderId":"acc:inbox"})"), "ok:null");
  EXPECT_EQ(s.count("SELECT count(*) FROM messages WHERE id='f1'"), 0);
  EXPECT_EQ(s.count("SELECT count(*) FROM deletion_log WHERE detail='in folder acc:inbox'"), 1);
  // The unlock above left the cursor at 0, so it is moved to 9 first; otherwise the check after
  // the resync would pass without any reset.
  ASSERT_EQ(p.call("store_kv_set", R"({"key":"sync_cursor","value":"9"})"), "ok:null");
  ASSERT_EQ(p.call("store_resync_account"), "ok:null");
  EXPECT_EQ(p.call("store_kv_get", R"({"key":"sync_cursor"})"), "ok:\"0\"");
}

TEST(MailAttachments, ReplacedAndCleanedWithTheirMessages) {
  OpenStore s;
  auto& p = s.p;
  s.message("m1", "quillmere", "inbox", "2026-01-01T00:00:00Z", "a");
  // The first filename is a path that climbs out of its folder, and the second attachment has no
  // bytes.
  const std::string two =
      R"({"messageId":"m1","attachments":[{"filename":"../../etc/passwd","mime":"text/html","bytesB64":"PGI+"},)"
      R"({"filename":"b.bin","mime":"application/octet-stream","bytesB64":""}]})";
  ASSERT_EQ(p.call("store_put_attachments", two), "ok:null");
  // Only the last part of the path is kept as the filename. Ids are the message id, a # and the
  // index from 0, and size counts decoded bytes: four base64 characters give 3.
  EXPECT_EQ(p.call("store_list_attachments", R"({"messageId":"m1"})"),
            R"(ok:[{"id":"m1#0","filename":"passwd","mime":"text/html","size":3},)"
            R"({"id":"m1#1","filename":"b.bin","mime":"application/octet-stream","size":0}])");
  EXPECT_EQ(p.call("store_attachment_b64", R"({"id":"m1#0"})"), "ok:\"PGI+\"");
  // An attachment without bytes answers an empty string, while an id that does not exist is an
  // error.
  EXPECT_EQ(p.call("store_attachment_b64", R"({"id":"m1#1"})"), "ok:\"\"");
  EXPECT_EQ(p.call("store_attachment_b64", R"({"id":"m1#9"})"), "err:attachment not found");

  // One bad element stores none of them.
  EXPECT_EQ(p.call("store_put_attachments",
                   R"({"messageId":"m1","attachments":[{"filename":"c","mime":"m","bytesB64":"AAAA"},{"filename":"d","mime":"m","bytesB64":"A*=="}]})"),
            "err:Invalid symbol 42, offset 1.");
  // The count is still the 2 from the first call: the valid first element was not stored, and the
  // old attachments were not removed.
  EXPECT_EQ(s.count("SELECT count(*) FROM attachments WHERE message_id='m1'"), 2);
  ASSERT_EQ(p.call("store_put_attachments",
                   R"({"messageId":"m1","attachments":[{"filename":"c","mime":"m","bytesB64":"AAAA"}]})"),
            "ok:null");
  // A new list replaces the old one as a whole: numbering starts again at 0, and m1#1 is gone.
  EXPECT_EQ(s.text("SELECT group_concat(id) FROM attachments"), "m1#0");
  ASSERT_EQ(p.call("store_put_attachments", R"({"messageId":"m1","attachments":[]})"), "ok:null");
  // An empty list also clears the has_attachments mark the fixture had set, which takes m1 off the
  // work list checked next.
  EXPECT_EQ(s.count("SELECT has_attachments FROM messages WHERE id='m1'"), 0);
  EXPECT_EQ(p.call("store_messages_needing_attachments", R"({"limit":5})"), "ok:[]");

  // Every way a message leaves the store takes its attachments along.
  const std::string one = R"(","attachments":[{"filename":"f","mime":"m","bytesB64":"AA=="}]})";
  s.account("acc", "external");
  s.message("gone1", "quillmere", "inbox", "2026-01-01T00:00:00Z", "a");
  s.message("gone2", "quillmere", "inbox", "2026-01-01T00:00:00Z", "a");
  s.message("gone3", "quillmere", "sent", "2026-01-01T00:00:00Z", "a");
  s.message("ext:acc:INBOX:1", "acc", "acc:inbox", "2026-01-01T00:00:00Z", "a");
  // The shared tail starts with the quote that closes the message id, so the opening, the id and
  // the tail join into one JSON object.
  for (const char* id : {"gone1", "gone2", "gone3", "ext:acc:INBOX:1"})
    ASSERT_EQ(p.call("store_put_attachments", std::string(R"({"messageId":")") + id + one), "ok:null");
  // Each of the three messages leaves by its own route: gone1 is deleted directly, gone2 is
  // trashed and then emptied out, and gone3 goes with its folder.
  ASSERT_EQ(p.call("store_delete_message_local", R"({"id":"gone1"})"), "ok:null");
  ASSERT_EQ(p.call("store_set_deleted", R"({"id":"gone2","deletedAt":"t"})"), "ok:null");
  // The number given to send is the one wait uses to pick up the reply. The answer is the count of
  // removed messages, here gone2 alone.
  p.send(1, "store_empty_local_trash");
  EXPECT_EQ(p.wait(1), "ok:1");
  ASSERT_EQ(p.call("store_forget_folder", R"({"folderId":"sent"})"), "ok:null");
  EXPECT_EQ(s.text("SELECT group_concat(message_id) FROM attachments"), "ext:acc:INBOX:1");
  // The record has the same id as the local mailbox acc, so a delete that reached beyond
  // external_accounts would show in the counts below.
  must(s.db.execute("INSERT INTO external_accounts(id,label,email,protocol,in_host,in_port,"
                    "in_security,in_username,in_password,smtp_host,smtp_port,smtp_security,"
                    "smtp_username,smtp_password,created_at) VALUES('acc','l','e','imap','h',993,"
                    "'tls','u','p','h',465,'tls','u','p','1')"));
  // Removing the outside account's record leaves its local mailbox, mail and attachments.
  ASSERT_EQ(p.call("store_delete_external_account", R"({"id":"acc"})"), "ok:null");
  EXPECT_EQ(s.count("SELECT count(*) FROM external_accounts"), 0);
  EXPECT_EQ(s.count("SELECT count(*) FROM attachments WHERE message_id='ext:acc:INBOX:1'"), 1);
  EXPECT_EQ(s.count("SELECT count(*) FROM messages WHERE account_id='acc'"), 1);
  EXPECT_EQ(s.count("SELECT count(*) FROM accounts WHERE id='acc'"), 1);

  // A bad element is reported before "store not open".
  ASSERT_EQ(p.call("sign_out"), "ok:null");
  // Three base64 characters fall one short of a full group. The decoding error wins even though
  // the store is closed, while the listing after it, with valid arguments, meets the guard.
  EXPECT_EQ(p.call("store_put_attachments",
                   R"({"messageId":"m1","attachments":[{"filename":"d","mime":"m","bytesB64":"AAA"}]})"),
            "err:Invalid padding");
  EXPECT_EQ(p.call("store_list_attachments", R"({"messageId":"m1"})"), "err:store not open");
}

TEST(MailTrash, EmptyMarkPurgedAndDeleteOne) {
  OpenStore s;
  auto& p = s.p;
  s.account("box", "quillmere");
  p.send(1, "store_empty_local_trash");
  EXPECT_EQ(p.wait(1), "ok:0");
  for (auto [id, account] : std::vector<std::pair<const char*, const char*>>{
           {"a1", "quillmere"}, {"a2", "quillmere"}, {"b1", "box"}, {"ext:x:INBOX:1", "box"}, {"live", "box"}}) {
    s.message(id, account, "inbox", "2026-01-01T00:00:00Z", "s");
    // Any non-null deleted_at marks a message as trashed; the text need not be a date. The row
    // named live stays out of the trash as a control.
    if (std::string(id) != "live") must(s.db.execute("UPDATE messages SET deleted_at='t' WHERE id=?1", id));
  }
  // Two trashed messages are in box, but the one with the "ext:" id is passed over, which leaves
  // b1.
  EXPECT_EQ(p.call("store_mark_trashed_server_purged", R"({"accountId":"box"})"), "ok:1");
  // Without an account the call covers all mailboxes. It answers 2, for a1 and a2, because b1 is
  // already marked and is not counted again; the null call after it finds nothing left.
  EXPECT_EQ(p.call("store_mark_trashed_server_purged", R"({})"), "ok:2");
  EXPECT_EQ(p.call("store_mark_trashed_server_purged", R"({"accountId":null})"), "ok:0");
  EXPECT_EQ(s.count("SELECT count(*) FROM messages WHERE server_purged_at IS NOT NULL AND id LIKE 'ext:%'"), 0);

  p.send(2, "store_empty_local_trash");
  // a1, a2 and b1 go. The outside message stays although it is trashed, and live was never in the
  // trash.
  EXPECT_EQ(p.wait(2), "ok:3");
  EXPECT_EQ(s.text("SELECT group_concat(id) FROM (SELECT id FROM messages ORDER BY id)"), "ext:x:INBOX:1,live");
  // Emptying the trash writes one log row with the total in its rows column, not one row for each
  // message.
  EXPECT_EQ(s.count("SELECT count(*) FROM deletion_log WHERE detail='local trash emptied by the user' AND rows=3"), 1);
  // One message goes whatever its state, logged; an unknown id logs nothing.
  auto logged = s.count("SELECT count(*) FROM deletion_log");
  ASSERT_EQ(p.call("store_delete_message_local", R"({"id":"nope"})"), "ok:null");
  EXPECT_EQ(s.count("SELECT count(*) FROM deletion_log"), logged);
  // Deleting by id also takes the outside message that emptying the trash had left in place.
  ASSERT_EQ(p.call("store_delete_message_local", R"({"id":"ext:x:INBOX:1"})"), "ok:null");
  EXPECT_EQ(s.count("SELECT count(*) FROM deletion_log WHERE detail='ext:x:INBOX:1' AND reason='user_action'"), 1);

  ASSERT_EQ(p.call("sign_out"), "ok:null");
  p.send(3, "store_empty_local_trash");
  EXPECT_EQ(p.wait(3), "err:store not open");
}

}  // namespace
}  // namespace quillmere::local_data::test
