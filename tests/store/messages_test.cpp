// Messages: folder views, cached texts, signature outcome, moves, tombstones, work queues and
// attachments.
#include <gtest/gtest.h>

#include "store/fixture.hpp"
#include "store/store.hpp"
#include "support/must.hpp"

namespace quillmere::store {
namespace {

using testing::ids_of;
using testing::StoreTest;

// Tests how messages are listed, cached, moved, removed, queued for download and searched, and how
// their attachments are stored. Most tests insert plain rows through the fixture, bend single
// columns with direct SQL, call one store function and then check both its answer and the rows it
// left. Deletion has two marks that many of them turn on: deleted_at takes a message out of the
// normal views and the work queues, while server_purged_at records a tombstone on a row that is
// kept. Calls that write several rows are also checked for leaving no transaction open.
TEST(StoreFolderView, VirtualFoldersByExactEnding) {
  struct Case {
    const char* id;
    FolderView view;
  };
  // An id is virtual when it is the bare word or ends in a colon and the word, with case
  // mattering. So "a:trash" is the trash, while "a:Trash", "atrash" and "trash:x" are ordinary
  // folders.
  const Case cases[] = {
      {"trash", FolderView::Trash},       {":trash", FolderView::Trash},
      {"a:trash", FolderView::Trash},     {"a:Trash", FolderView::Real},
      {"trash:x", FolderView::Real},      {"atrash", FolderView::Real},
      {"unread", FolderView::Unread},     {"s:unread", FolderView::Unread},
      {"flagged", FolderView::Flagged},   {"s:flagged", FolderView::Flagged},
      {"s:flag", FolderView::Real},       {"inbox", FolderView::Real},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_view(c.id), c.view) << c.id;
}

TEST_F(StoreTest, FolderViewsListNewestFirst) {
  add_account("s");
  add_message("inbox-old", "s", "s:inbox", "2025-01-01", "x", "", true);
  add_message("inbox-new", "s", "s:inbox", "2025-01-09");
  add_message("junk", "s", "s:junk", "2025-01-05");
  add_message("blocked", "s", "s:blocked", "2025-01-04");
  add_message("trashed-read", "s", "s:inbox", "2025-01-03", "x", "", true);
  add_message("trashed", "s", "s:junk", "2025-01-02");
  add_message("other-account", "quillmere", "inbox", "2025-01-06");
  // The pattern takes in both trashed-read and trashed, which were put in different folders and
  // differ in being read.
  ASSERT_TRUE(db_.execute("UPDATE messages SET deleted_at='d' WHERE id LIKE 'trashed%'"));
  ASSERT_TRUE(db_.execute("UPDATE messages SET flag='blue' WHERE id IN ('junk','trashed')"));

  EXPECT_EQ(ids_of(list_folder_messages(db_, "s", "s:inbox")),
            (std::vector<std::string>{"inbox-new", "inbox-old"}));
  // Unread gathers from the whole account, including junk and blocked. It leaves out what is read,
  // what is deleted and what belongs to another account.
  EXPECT_EQ(ids_of(list_folder_messages(db_, "s", "s:unread")),
            (std::vector<std::string>{"inbox-new", "junk", "blocked"}));
  // Trash goes by the deletion mark alone: read or unread, from whatever folder. The order is by
  // received_at, 2025-01-03 before 2025-01-02.
  EXPECT_EQ(ids_of(list_folder_messages(db_, "s", "s:trash")),
            (std::vector<std::string>{"trashed-read", "trashed"}));
  // The message 'trashed' has a flag too but is deleted, so it shows in the trash and not here.
  EXPECT_EQ(ids_of(list_folder_messages(db_, "s", "s:flagged")), (std::vector<std::string>{"junk"}));
  EXPECT_TRUE(ids_of(list_folder_messages(db_, "s", "s:nothing")).empty());

  // A limit keeps the newest that many of the same view; a negative one is none.
  struct Limited {
    const char* folder;
    std::int64_t limit;
    std::vector<std::string> ids;
  };
  // Zero is a real limit and gives an empty list, a negative number means no limit, and 5 with one
  // match gives that one.
  for (const Limited& l : {Limited{"s:inbox", 1, {"inbox-new"}}, Limited{"s:unread", 2, {"inbox-new", "junk"}},
                           Limited{"s:trash", 1, {"trashed-read"}}, Limited{"s:flagged", 5, {"junk"}},
                           Limited{"s:inbox", 0, {}}, Limited{"s:unread", -1, {"inbox-new", "junk", "blocked"}}})
    EXPECT_EQ(ids_of(list_folder_messages(db_, "s", l.folder, l.limit)), l.ids) << l.folder << " " << l.limit;

  // A value of another kind where the record needs text fails the listing.
  ASSERT_TRUE(db_.execute("UPDATE messages SET subject=x'00' WHERE id='junk'"));
  // The blob in subject must fail the whole listing; leaving the row out would hide a message
  // without a word.
  EXPECT_FALSE(list_folder_messages(db_, "s", "s:junk"));
}

// The reply written as the rows are read is the listing's text of the rows read whole, in every
// view, with and without a limit, and cut at every count of previews.
TEST_F(StoreTest, ListingTextIsTheTextOfTheListedRows) {
  add_account("s");
  // The quotes, the line break and the tab all need escaping in JSON, so a writer that copied the
  // text as it is would differ here.
  add_message("a", "s", "s:inbox", "2025-01-09", "Say \"hi\"\n\tnow");
  add_message("b", "s", "s:inbox", "2025-01-08", "read", "", true);
  add_message("c", "s", "s:junk", "2025-01-07");
  add_message("d", "s", "s:inbox", "2025-01-06");
  add_message("e", "s", "s:inbox", "2025-01-05");
  // Sets row a apart from the defaults in many columns at once, with a non-ASCII name and the
  // preview 'p a', so a field dropped or swapped by one of the two writers shows up in the
  // comparison.
  ASSERT_TRUE(db_.execute(
      "UPDATE messages SET from_name='N\u00e9', preview='p ' || id, encrypted=1, signed_ok=1,"
      " sig_status='good', answered=1 WHERE id='a'"));
  ASSERT_TRUE(db_.execute("UPDATE messages SET flag='blue', sig_status='failed' WHERE id IN ('c','d')"));
  ASSERT_TRUE(db_.execute("UPDATE messages SET server_purged_at='2025-02-01', forwarded=1 WHERE id='e'"));
  ASSERT_TRUE(db_.execute("UPDATE messages SET deleted_at='d' WHERE id='b'"));
  // Five folders, three limits and three preview counts make 45 comparisons. "s:nothing" covers
  // the empty list, and the size_t made from -1 is the largest value, so no listing can reach that
  // cut.
  for (const char* folder : {"s:inbox", "s:unread", "s:trash", "s:flagged", "s:nothing"})
    for (const std::optional<std::int64_t> limit : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{2},
                                                    std::optional<std::int64_t>{-1}})
      for (const std::size_t previews : {std::size_t{0}, std::size_t{1}, static_cast<std::size_t>(-1)}) {
        const auto rows = must(list_folder_messages(db_, "s", folder, limit, previews));
        // Both sides get the same limit and preview count. The rows on the right are read first
        // and written afterwards, while the function on the left reads and writes in one go.
        EXPECT_EQ(must(folder_listing_json(db_, "s", folder, limit, previews)),
                  records::write_folder_listing(rows, folder, previews))
            << folder << " " << limit.value_or(-2) << " " << previews;
      }
  // A value of another kind where the record needs text fails it as it fails the rows.
  ASSERT_TRUE(db_.execute("UPDATE messages SET subject=x'00' WHERE id='c'"));
  EXPECT_FALSE(folder_listing_json(db_, "s", "s:junk"));
}

TEST_F(StoreTest, CachedTextsAndSignature) {
  add_message("m", "quillmere", "inbox", "1");
  using Reader = Result<std::optional<std::string>> (*)(Connection&, std::string_view);
  // The three functions share one signature, so a function pointer lets the same two checks run on
  // each.
  for (Reader read : {Reader{message_raw_eml}, Reader{message_html},
                      Reader{message_headers_json}}) {
    EXPECT_EQ(must(read(db_, "m")), std::nullopt);
    // A missing message and an empty column give the same answer; these readers do not tell a
    // caller whether the message exists.
    EXPECT_EQ(must(read(db_, "unknown")), std::nullopt);
  }
  ASSERT_TRUE(set_message_raw_eml(db_, "m", "From: a\r\n\r\nbody"));
  ASSERT_TRUE(set_message_html(db_, "m", std::string("<p>hi</p>")));
  EXPECT_EQ(must(message_raw_eml(db_, "m")), "From: a\r\n\r\nbody");
  EXPECT_EQ(must(message_html(db_, "m")), "<p>hi</p>");
  // Passing nullopt clears the cached text, where an empty string would store an empty text.
  ASSERT_TRUE(set_message_html(db_, "m", std::nullopt));
  EXPECT_EQ(must(message_html(db_, "m")), std::nullopt);
  // The fixture stores "" when no body is given, and message_body keeps that apart from NULL,
  // which the check after the UPDATE covers.
  EXPECT_EQ(must(message_body(db_, "m")), "");  // stored empty, not absent
  EXPECT_EQ(must(message_body(db_, "unknown")), std::nullopt);
  ASSERT_TRUE(db_.execute("UPDATE messages SET body_plaintext=NULL"));
  EXPECT_EQ(must(message_body(db_, "m")), std::nullopt);
  EXPECT_EQ(must(message_sender_email(db_, "m")), "a@example.org");
  EXPECT_EQ(must(message_location(db_, "m")), (std::pair<std::string, std::string>{"quillmere", "inbox"}));
  EXPECT_EQ(must(message_location(db_, "unknown")), std::nullopt);
  // An update that matches no row still succeeds, so success is no proof that the message exists.
  ASSERT_TRUE(set_message_raw_eml(db_, "unknown", "x"));  // no row: nothing, no failure

  // signed_ok is derived from the status and is 1 for exactly "good". "Good" and "GOOD" give 0,
  // yet the status column keeps the text as it was passed.
  for (auto [status, signed_ok] : std::vector<std::pair<const char*, std::int64_t>>{
           {"good", 1}, {"failed", 0}, {"none", 0}, {"Good", 0}, {"GOOD", 0}}) {
    ASSERT_TRUE(set_message_signature(db_, "m", false, status));
    EXPECT_EQ(count("SELECT signed_ok FROM messages WHERE id='m'"), signed_ok) << status;
    EXPECT_EQ(text_of("SELECT sig_status FROM messages WHERE id='m'"), status);
    EXPECT_EQ(count("SELECT encrypted FROM messages WHERE id='m'"), 0);
  }
}

// Without a target folder the message goes to the inbox of its own account. For the own mailbox
// that is "inbox", for the others here the account id followed by ":inbox".
TEST_F(StoreTest, MovingBackToTheInbox) {
  add_account("s");
  add_folder("s:inbox", "s", "inbox");
  add_account("n");
  add_message("own", "quillmere", "junk", "1");
  add_message("svc", "s", "s:junk", "1");
  add_message("noinbox", "n", "n:junk", "1");
  ASSERT_TRUE(db_.execute("UPDATE messages SET deleted_at='d' WHERE id='svc'"));
  ASSERT_TRUE(move_message(db_, "own", std::nullopt));
  ASSERT_TRUE(move_message(db_, "svc", std::nullopt));
  ASSERT_TRUE(move_message(db_, "noinbox", std::nullopt));
  EXPECT_EQ(text_of("SELECT folder_id FROM messages WHERE id='own'"), "inbox");
  EXPECT_EQ(text_of("SELECT folder_id FROM messages WHERE id='svc'"), "s:inbox");
  // Moving changes the folder and nothing about deletion: a trashed message stays in the trash
  // afterwards.
  EXPECT_EQ(text_of("SELECT deleted_at FROM messages WHERE id='svc'"), "d");
  // Account n has no folder rows, so the target id cannot have been looked up there and is made
  // from the account id.
  EXPECT_EQ(text_of("SELECT folder_id FROM messages WHERE id='noinbox'"), "n:inbox");
  ASSERT_TRUE(move_message(db_, "own", std::string("anywhere")));
  // The given id is taken as it is; no folder row called "anywhere" exists.
  EXPECT_EQ(text_of("SELECT folder_id FROM messages WHERE id='own'"), "anywhere");
}

// What a server tombstone does depends on the folder: a draft is really removed, with its
// attachments and an entry in the deletion log, while other mail keeps its row and gets stamped.
TEST_F(StoreTest, TombstonesDeleteDraftsAndRetainEverythingElse) {
  add_account("s");
  add_message("draft", "s", "s:Drafts", "1");
  add_message("mail", "s", "s:inbox", "1");
  add_message("trashed", "s", "s:inbox", "1");
  ASSERT_TRUE(db_.execute("UPDATE messages SET deleted_at='earlier' WHERE id='trashed'"));
  // One attachment with no bytes is enough to show that removing the draft removes its attachment
  // rows as well.
  const NewAttachment att[] = {{"a", "b", {}}};
  ASSERT_TRUE(replace_message_attachments(db_, "draft", att));

  EXPECT_EQ(must(apply_message_tombstone(db_, "draft")), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE id='draft'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), 0);
  auto log = must(recent_deletions(db_, 10));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].reason, "server_tombstone");
  EXPECT_EQ(log[0].detail, "draft");

  EXPECT_EQ(must(apply_message_tombstone(db_, "mail")), 1u);
  EXPECT_EQ(must(apply_message_tombstone(db_, "trashed")), 1u);
  // In SQL a comparison with NULL is not true, so this one condition proves that both stamps are
  // set as well as that they are equal.
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE deleted_at = server_purged_at AND id='mail'"), 1);
  // A message the user had already deleted keeps its first deletion time and gains just the purge
  // stamp.
  EXPECT_EQ(text_of("SELECT deleted_at FROM messages WHERE id='trashed'"), "earlier");
  const auto stamped = text_of("SELECT server_purged_at FROM messages WHERE id='mail'");
  // The result counts changed messages, so a repeated tombstone gives 0 and leaves the first stamp
  // in place. This makes it harmless to apply the same one twice.
  EXPECT_EQ(must(apply_message_tombstone(db_, "mail")), 0u);
  EXPECT_EQ(text_of("SELECT server_purged_at FROM messages WHERE id='mail'"), stamped);
  EXPECT_EQ(must(apply_message_tombstone(db_, "unknown")), 0u);
  // Still the single entry for the draft: stamping mail is not logged as a deletion, since nothing
  // was lost.
  EXPECT_EQ(recent_deletions(db_, 10)->size(), 1u);
}

TEST_F(StoreTest, WorkQueuesSkipExternalAndDeletedMail) {
  add_account("ext:x", "external");
  add_message("new-empty", "quillmere", "inbox", "3", "s", "");
  add_message("old-null", "quillmere", "inbox", "1");
  ASSERT_TRUE(db_.execute("UPDATE messages SET body_plaintext=NULL WHERE id='old-null'"));
  add_message("has-body", "quillmere", "inbox", "2", "s", "text");
  add_message("ext:x:1", "ext:x", "f", "4");
  add_message("deleted", "quillmere", "inbox", "5");
  ASSERT_TRUE(db_.execute("UPDATE messages SET deleted_at='d' WHERE id='deleted'"));
  // Both an empty and a NULL body count as still needed, newest first: received_at "3" before "1".
  // Left out are the row that has a text, the one of the external account and the deleted one.
  EXPECT_EQ(must(messages_needing_body(db_, 10)), (std::vector<std::string>{"new-empty", "old-null"}));
  EXPECT_EQ(must(messages_needing_body(db_, 1)), (std::vector<std::string>{"new-empty"}));
  EXPECT_TRUE(messages_needing_body(db_, 0)->empty());

  // Sets the mark on every row, the external and the deleted one too, so that the mark cannot be
  // what keeps those two out of the queue below.
  ASSERT_TRUE(db_.execute("UPDATE messages SET has_attachments=1"));
  const NewAttachment att[] = {{"a", "b", {}}};
  ASSERT_TRUE(replace_message_attachments(db_, "has-body", att));
  // has-body drops out because its attachments are now stored; being marked as having some is not
  // enough to stay in the queue.
  EXPECT_EQ(must(messages_needing_attachments(db_, 10)),
            (std::vector<std::string>{"new-empty", "old-null"}));
  EXPECT_TRUE(messages_needing_attachments(db_, 0)->empty());
}

// Content is written whole or, from kInPlaceBytes on, into room made in the row: either way it
// reads back as written and the search index follows it through later changes of the row, a
// second download over it and the message's deletion.
TEST_F(StoreTest, ContentOfAnySizeReadsBackAndIsSearched) {
  // The second size lies above kInPlaceBytes, so the same steps run once for each way of writing.
  for (std::size_t size : {std::size_t{200}, kInPlaceBytes + 7}) {
    SCOPED_TRACE(size);
    add_message("m", "quillmere", "inbox", "1", "petrel");
    // Pads with whole phrases until the total reaches size, so the result may be a little longer.
    // For 200, the 16 bytes of "kittiwake" and " fulmar" plus eleven phrases of 18 bytes make 214.
    // The é takes two bytes, so a mix-up of bytes and characters would show, and the last word
    // shows whether the index reached the end of the text.
    auto fill = [&](std::string_view first, std::string_view last) {
      std::string s(first);
      while (s.size() + last.size() < size) s += " ordinary words é";
      return s + std::string(last);
    };
    const auto text = fill("kittiwake", " fulmar");
    const auto raw = fill("From: a\r\n\r\n", "\r\n");
    ASSERT_TRUE(set_message_content(db_, "m", {text, std::string("<p>tern</p>"), raw}));
    EXPECT_EQ(must(message_body(db_, "m")), text);
    EXPECT_EQ(must(message_html(db_, "m")), "<p>tern</p>");
    EXPECT_EQ(must(message_raw_eml(db_, "m")), raw);
    EXPECT_TRUE(must(message_has_body(db_, "m")));
    // The first two words stand at the start and the end of the body, and petrel is in the
    // subject, so content written later must leave the subject searchable.
    for (const char* word : {"kittiwake", "fulmar", "petrel"})
      EXPECT_EQ(ids_of(search_messages(db_, word, -1)), std::vector<std::string>{"m"}) << word;
    EXPECT_TRUE(search_index_ok(db_));

    ASSERT_TRUE(db_.execute("UPDATE messages SET subject='skua' WHERE id='m'"));
    EXPECT_EQ(ids_of(search_messages(db_, "skua", -1)), std::vector<std::string>{"m"});
    // An index that had added the new subject without taking out the old one would still find
    // petrel.
    EXPECT_TRUE(ids_of(search_messages(db_, "petrel", -1)).empty());
    EXPECT_TRUE(search_index_ok(db_));

    const auto again = fill("guillemot", "");
    ASSERT_TRUE(set_message_content(db_, "m", {again, std::nullopt, raw}));
    EXPECT_EQ(must(message_body(db_, "m")), again);
    // The second write passes no HTML, and that clears the stored one: content is replaced as a
    // set and not merged with what was there.
    EXPECT_EQ(must(message_html(db_, "m")), std::nullopt);
    EXPECT_EQ(ids_of(search_messages(db_, "guillemot", -1)), std::vector<std::string>{"m"});
    EXPECT_TRUE(ids_of(search_messages(db_, "kittiwake", -1)).empty());
    EXPECT_TRUE(search_index_ok(db_));

    // A text given in pieces (three, split anywhere) is stored and indexed as the whole would be.
    const auto pieced = fill("shearwater", " gannet");
    // The plain text member stays empty here; the text comes from text_pieces instead.
    MessageContent content{{}, std::nullopt, raw};
    // The total size comes first, so that room can be made before any piece arrives; the three
    // pieces add up to exactly that size. The function refers to pieced and does not copy it, so
    // pieced has to outlive the call that stores the content.
    content.text_pieces = {pieced.size(), [&](const Connection::PieceWriter& write) {
                             // Rounded down, with the last piece taking the rest. For size 200 the
                             // text has 215 bytes and splits into 71, 71 and 73, and both cuts
                             // fall inside the word "ordinary". Pieces therefore cannot be indexed
                             // one by one as if each ended on a word.
                             const std::size_t third = pieced.size() / 3;
                             write(std::string_view(pieced).substr(0, third));
                             write(std::string_view(pieced).substr(third, third));
                             write(std::string_view(pieced).substr(2 * third));
                           }};
    ASSERT_TRUE(set_message_content(db_, "m", std::move(content)));
    EXPECT_EQ(must(message_body(db_, "m")), pieced);
    for (const char* word : {"shearwater", "gannet"})
      EXPECT_EQ(ids_of(search_messages(db_, word, -1)), std::vector<std::string>{"m"}) << word;
    EXPECT_TRUE(ids_of(search_messages(db_, "guillemot", -1)).empty());
    EXPECT_TRUE(search_index_ok(db_));

    // Also clears the way for the next size, which inserts a message with the same id.
    ASSERT_TRUE(delete_message(db_, "m", DeletionReason::UserAction));
    EXPECT_TRUE(ids_of(search_messages(db_, "guillemot", -1)).empty());
    EXPECT_TRUE(search_index_ok(db_));
  }
  // No row: nothing, no failure.
  ASSERT_TRUE(set_message_content(db_, "unknown", {std::string(kInPlaceBytes, 'x'), {}, "r"}));
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 0);
  EXPECT_FALSE(must(message_has_body(db_, "unknown")));
  // Returning early because there is no row must not leave a transaction open, or the next one on
  // this connection could not begin.
  EXPECT_FALSE(db_.in_transaction());
}

TEST_F(StoreTest, AttachmentsAreReplacedAsAWholeSet) {
  add_message("m1", "quillmere", "inbox", "1");
  const std::vector<std::uint8_t> pdf{1, 2, 3, 4, 5}, png{9, 9};
  const NewAttachment two[] = {{"a.pdf", "application/pdf", pdf}, {"b.png", "image/png", png}};
  ASSERT_TRUE(replace_message_attachments(db_, "m1", two));
  // An attachment's id is the message id, a # and its position from 0, and the size is taken from
  // the bytes given. Ids are therefore used again by the next set: m1#0 names other content after
  // each replacement below.
  EXPECT_EQ(must(list_attachments(db_, "m1")),
            (std::vector<AttachmentRow>{{"m1#0", "a.pdf", "application/pdf", 5},
                                        {"m1#1", "b.png", "image/png", 2}}));
  EXPECT_EQ(count("SELECT has_attachments FROM messages WHERE id='m1'"), 1);
  EXPECT_EQ(must(attachment_content(db_, "m1#1")), std::optional<Bytes>(png));
  EXPECT_EQ(must(attachment_content(db_, "m1#7")), std::nullopt);

  // A large one is written into the room its row makes.
  std::vector<std::uint8_t> large(kInPlaceBytes + 3);
  // A pattern that changes from byte to byte, cut to 8 bits: index 37 gives 259, stored as 3.
  // Bytes shifted or left as zero would not compare equal.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
  const NewAttachment large_one[] = {{"l.bin", "application/octet-stream", large}};
  ASSERT_TRUE(replace_message_attachments(db_, "m1", large_one));
  EXPECT_EQ(must(attachment_content(db_, "m1#0")), std::optional<Bytes>(large));

  const NewAttachment empty_one[] = {{"e", "text/plain", {}}};
  ASSERT_TRUE(replace_message_attachments(db_, "m1", empty_one));
  EXPECT_EQ(must(list_attachments(db_, "m1")), (std::vector<AttachmentRow>{{"m1#0", "e", "text/plain", 0}}));
  // An attachment of zero bytes gives empty content, while the unknown id m1#7 above gave nullopt.
  EXPECT_EQ(must(attachment_content(db_, "m1#0")), std::optional<Bytes>(Bytes{}));

  // An empty set removes the rows and also takes back the has_attachments mark, which the earlier
  // calls had set to 1.
  ASSERT_TRUE(replace_message_attachments(db_, "m1", {}));
  EXPECT_TRUE(list_attachments(db_, "m1")->empty());
  EXPECT_EQ(count("SELECT has_attachments FROM messages WHERE id='m1'"), 0);

  // No message row: stored all the same.
  ASSERT_TRUE(replace_message_attachments(db_, "later", two));
  // Attachments may arrive before their message, so the write must not depend on a message row
  // being there.
  EXPECT_EQ(list_attachments(db_, "later")->size(), 2u);

  // A failing insert keeps what was there before.
  ASSERT_TRUE(replace_message_attachments(db_, "m1", two));
  // Refuses the row at position 1, so the call fails halfway: the old set would be gone and the
  // first new row written if the steps were not undone together.
  ASSERT_TRUE(db_.exec(
      "CREATE TRIGGER fail_second BEFORE INSERT ON attachments WHEN new.position = 1 BEGIN"
      " SELECT RAISE(ABORT, 'refused'); END;"));
  const NewAttachment three[] = {{"x", "m", pdf}, {"y", "m", pdf}, {"z", "m", pdf}};
  auto failed = replace_message_attachments(db_, "m1", three);
  ASSERT_FALSE(failed);
  // The text given to RAISE comes through as the error, which shows that the trigger and not
  // something else stopped the call.
  EXPECT_EQ(error_text(failed.error()), "refused");
  // The first file is again a.pdf and not x, so the removal of the old set was undone along with
  // the insert at position 0.
  EXPECT_EQ(list_attachments(db_, "m1")->at(0).filename, "a.pdf");
  EXPECT_EQ(list_attachments(db_, "m1")->size(), 2u);
  EXPECT_FALSE(db_.in_transaction());
}

}  // namespace
}  // namespace quillmere::store
