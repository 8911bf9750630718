// Rows and reports written to the interface: every member, in order, none as null.
#include <gtest/gtest.h>

#include "records/mail.hpp"
#include "records/results.hpp"
#include "test_records.hpp"

namespace quillmere::records::testing {
namespace {

// Fixes the exact JSON of the rows and reports passed to the interface, so that a renamed,
// reordered or dropped member shows up as a changed string. Rows are filled in by hand or by
// position, then written and compared whole. The mail test also covers the compact folder listing,
// where rows become arrays and marks become bits, and reuses its first row as the base of the
// others. The last test goes the other way and reads board rows as command arguments.
TEST(ResultRecords, MailRows) {
  MessageRow m;
  m.id = "m";
  m.accountId = "a";
  m.folderId = "a:inbox";
  m.receivedAt = "t";
  m.encrypted = true;
  m.subject = "Say \"hi\"\nnow";
  EXPECT_EQ(
      write(m),
      R"({"id":"m","accountId":"a","folderId":"a:inbox","receivedAt":"t","isRead":false,"hasAttachments":false,)"
      R"("encrypted":true,"signedOk":false,"sigStatus":"none","fromName":null,"fromEmail":"","subject":"Say \"hi\"\nnow",)"
      R"("preview":"","flag":null,"answered":false,"forwarded":false,"serverPurgedAt":null})");

  // The folder listing's compact form: the same row as an array, the marks (with the signature)
  // as bits, no account, the folder only where it is not the one asked for, no null members at
  // the end; a second row with every mark, a sender name, a flag and a purge time.
  MessageRow all = m;
  all.id = "n";
  // Together with encrypted, copied from m, and the good signature below, this sets seven bits,
  // which make 127.
  all.isRead = all.hasAttachments = all.signedOk = all.answered = all.forwarded = true;
  all.sigStatus = "good";
  all.fromName = "Ann \\ Lee";
  all.preview = "pv";
  all.flag = "red";
  all.serverPurgedAt = "p";
  MessageRow failed = m;
  failed.id = "o";
  // A failed signature adds 128 to the 4 for encrypted, giving 132.
  failed.sigStatus = "failed";
  failed.folderId = "a:sent";
  MessageRow flagged = m;
  flagged.id = "f";
  // A status the listing does not know adds no bit, so this row keeps the plain 4.
  flagged.sigStatus = "odd";
  flagged.flag = "blue";
  EXPECT_EQ(write_folder_listing({}), "[]");
  // Trailing nulls are cut, but a null before a given member stays to hold its place: the last row
  // keeps null for the folder because a flag follows it. An empty preview is not null and is
  // written as "".
  EXPECT_EQ(write_folder_listing({m, all, failed, flagged}, "a:inbox"),
            R"([["m","t",4,null,"","Say \"hi\"\nnow",""],)"
            R"(["n","t",127,"Ann \\ Lee","","Say \"hi\"\nnow","pv",null,"red","p"],)"
            R"(["o","t",132,null,"","Say \"hi\"\nnow","","a:sent"],)"
            R"(["f","t",4,null,"","Say \"hi\"\nnow","",null,"blue"]])");
  // Asked for the previews of the first rows only: the others have 0 in their place. A view
  // (here the trash) names every row's folder.
  EXPECT_EQ(write_folder_listing({all, m, failed}, "trash", 1),
            R"([["n","t",127,"Ann \\ Lee","","Say \"hi\"\nnow","pv","a:inbox","red","p"],)"
            R"(["m","t",4,null,"","Say \"hi\"\nnow",0,"a:inbox"],)"
            R"(["o","t",132,null,"","Say \"hi\"\nnow",0,"a:sent"]])");
  // With no previews asked for, even an empty preview becomes 0, so a reader can tell one not sent
  // from one that is empty.
  EXPECT_EQ(write_folder_listing({m}, "a:inbox", 0), R"([["m","t",4,null,"","Say \"hi\"\nnow",0]])");

  MailAccountRow a;
  a.id = "a";
  a.label = "Me";
  a.address = "me@x";
  a.kind = "quillmere";
  // Empty pieces between and after commas are dropped, leaving ann and bob.
  a.sharedWith = split_shared_with("ann,,bob,");
  // A share text that cannot be read counts as no share instead of failing the row, so it is
  // written as null.
  a.share = account_share_or_none(std::string("{not json"));
  EXPECT_EQ(
      write(a),
      R"({"id":"a","label":"Me","address":"me@x","kind":"quillmere","locked":false,"lockedUnread":0,)"
      R"("sharedWith":["ann","bob"],"grantedBy":null,"suspended":false,"share":null,"listed":true,"holder":null,"folders":[]})");
  EXPECT_TRUE(split_shared_with("").empty());
  EXPECT_TRUE(split_shared_with(",").empty());

  a.share = account_share_or_none(
      std::string(R"({"id":"s","version":2,"fingerprint":"f","publicKeyArmored":"K"})"));
  a.folders.push_back({"a:trash", "Trash", "trash", "system", std::nullopt, 0});
  // Only the two members changed since the full comparison above are looked for.
  std::string out = write(a);
  EXPECT_NE(out.find(R"("share":{"id":"s","version":2,"fingerprint":"f","publicKeyArmored":"K"})"),
            std::string::npos);
  EXPECT_NE(
      out.find(
          R"("folders":[{"id":"a:trash","name":"Trash","glyph":"trash","kind":"system","parentId":null,"unread":0}])"),
      std::string::npos);

  // The values are given by position and nearly all are text, so two swapped members would still
  // compile; the written names reveal it.
  EXPECT_EQ(
      write(UnreadMessageRow{"m", "a", "Me", "me@x", "f", "t", std::nullopt, "x@y", "s"}),
      R"({"id":"m","accountId":"a","accountLabel":"Me","accountAddress":"me@x","folderId":"f","receivedAt":"t","fromName":null,"fromEmail":"x@y","subject":"s"})");
  EXPECT_EQ(write(AttachmentRow{"m#0", "a.pdf", "application/pdf", 12}),
            R"({"id":"m#0","filename":"a.pdf","mime":"application/pdf","size":12})");
}

// The reader itself reports what is wrong with a stored share, while account_share_or_none turns a
// bad text into no share. A missing column and an empty one give the same result.
TEST(ResultRecords, AccountShareColumn) {
  EXPECT_EQ(outcome<AccountShare>(R"({"id":"s","version":1,"fingerprint":"f"})"),
            "missing field `publicKeyArmored` at line 1 column 40");
  EXPECT_EQ(outcome<AccountShare>(R"(["s",1,"f"])"),
            "invalid length 3, expected struct AccountShare with 4 elements at line 1 column 11");
  EXPECT_FALSE(account_share_or_none(std::nullopt).has_value());
  EXPECT_FALSE(account_share_or_none(std::string()).has_value());
}

// Members left unset must appear with their defaults or as null, not be omitted. Several rows are
// built by position, so adding or moving a member of those records means changing the values here
// as well.
TEST(ResultRecords, FileAndStoreRows) {
  FileRow f;
  f.id = "local:1";
  f.headersBlob = "H";
  f.sizeBytes = 3;
  f.createdAt = "c";
  EXPECT_EQ(
      write(f),
      R"({"id":"local:1","parentId":null,"headersBlob":"H","sizeBytes":3,"createdAt":"c","deletedAt":null,)"
      R"("hasContent":false,"version":0,"serverPurgedAt":null,"name":null,"contentType":null,"keep":false})");
  EXPECT_EQ(
      write(FileFolderRow{"d", std::nullopt, "H", "c", "Notes", "notesRoot", true}),
      R"({"id":"d","parentId":null,"headersBlob":"H","createdAt":"c","name":"Notes","kind":"notesRoot","keep":true})");
  // The unread count is signed and is written as it stands, without being raised to zero.
  EXPECT_EQ(
      write(BoardRow{"b", std::nullopt, "active", "c", std::nullopt, -2, "[]"}),
      R"({"id":"b","label":null,"state":"active","createdAt":"c","lastMessageAt":null,"unread":-2,"membersJson":"[]"})");
  EXPECT_EQ(
      write(BoardMessageRow{"m", "b", "ann", true, "d", "c", false, "hi", std::nullopt, "[]",
                            std::nullopt, "good"}),
      R"({"id":"m","boardId":"b","sender":"ann","mine":true,"date":"d","createdAt":"c","isRead":false,"body":"hi",)"
      R"("forwardedFrom":null,"attachmentsJson":"[]","readByJson":null,"sigStatus":"good"})");
  EXPECT_EQ(write(ContactRow{"c", "B", "u", true}),
            R"({"id":"c","blob":"B","updatedAt":"u","pending":true})");
  // The payload is kept as text, so it is written as a JSON string with its quotes escaped, not as
  // a nested object.
  EXPECT_EQ(
      write(OutboxRow{1, "op", "move", R"({"id":"m"})", 0, std::nullopt}),
      R"({"id":1,"opId":"op","kind":"move","payloadJson":"{\"id\":\"m\"}","attempts":0,"lastAttemptAt":null})");
  EXPECT_EQ(
      write(
          ExternalAccountRow{"e", "L", "a@x", "imap", "h", 993, "tls", "u", "s", 465, "tls", "u"}),
      R"({"id":"e","label":"L","email":"a@x","protocol":"imap","inHost":"h","inPort":993,"inSecurity":"tls",)"
      R"("inUsername":"u","smtpHost":"s","smtpPort":465,"smtpSecurity":"tls","smtpUsername":"u"})");
  EXPECT_EQ(write(DeletionLogRow{"1700000000", "message", 2, "user_action", "d"}),
            R"({"at":"1700000000","what":"message","rows":2,"reason":"user_action","detail":"d"})");
  // An edit not yet synced has null for both the sync time and the new version; the next check
  // fills both.
  EXPECT_EQ(
      write(DocEditRow{1, "f", 3, "s", std::nullopt, std::nullopt, "pc"}),
      R"({"id":1,"fileId":"f","baseVersion":3,"savedAt":"s","syncedAt":null,"newVersion":null,"device":"pc"})");
  EXPECT_EQ(
      write(DocEditRow{1, "f", 3, "s", "t", 4, "pc"}),
      R"({"id":1,"fileId":"f","baseVersion":3,"savedAt":"s","syncedAt":"t","newVersion":4,"device":"pc"})");
  EXPECT_EQ(
      write(StorageUsage{}),
      R"({"fileBytes":0,"attachmentBytes":0,"messageBodyBytes":0,"boardBytes":0,"totalBytes":0,"retainedBytes":0,"retainedMessages":0,"retainedFiles":0})");
  // The default report is a passing one, so a check has to set its failures explicitly.
  EXPECT_EQ(write(IntegrityReport{}),
            R"({"ok":true,"detail":"ok","orphanRows":0,"searchIndexOk":true})");
  EXPECT_EQ(write(ReuploadFile{"n", std::nullopt, "H", 5}),
            R"({"id":"n","parentId":null,"headersBlob":"H","sizeBytes":5})");
  EXPECT_EQ(write(DroppedContent{2, 10}), R"({"files":2,"bytes":10})");
  // Empty lists are written as [] rather than null.
  EXPECT_EQ(write(KeepSpec{}),
            R"({"all":false,"files":[],"folders":[],"scan":[],"scanRoot":false})");
}

// Arguments go through the value reader, so these errors carry no position. In the object form the
// nullable members may be left out, while the array form needs all seven.
TEST(ResultRecords, BoardRowsAsArguments) {
  EXPECT_EQ(
      value_outcome<BoardRow>(
          R"({"id":"b","state":"left","createdAt":"c","unread":1,"membersJson":"[]"})"),
      R"({"id":"b","label":null,"state":"left","createdAt":"c","lastMessageAt":null,"unread":1,"membersJson":"[]"})");
  EXPECT_EQ(value_outcome<BoardRow>(R"(["b",null,"s","c",null,1])"),
            "invalid length 6, expected struct BoardRow with 7 elements");
  // Members are checked as they are met, so the wrong type is reported although the required
  // members are missing too.
  EXPECT_EQ(value_outcome<BoardMessageRow>(R"({"mine":1})"),
            "invalid type: integer `1`, expected a boolean");
}

}  // namespace
}  // namespace quillmere::records::testing
