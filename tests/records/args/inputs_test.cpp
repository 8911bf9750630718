// The records the interface passes as command arguments: every accepted form and every
// refusal, with the exact texts the command surface wraps.
#include <gtest/gtest.h>

#include <vector>

#include "args_support.hpp"
#include "records/account_input.hpp"
#include "records/attachments_input.hpp"
#include "records/drive_settings.hpp"
#include "records/mailbox_structure.hpp"
#include "records/results.hpp"

namespace quillmere::records::args_testing {
namespace {

// Feeds JSON texts to the record readers and compares each outcome with an exact string, which is
// either the record written back or the error text. A row pairs an instantiation of arg with its
// input and wanted text, so one table can mix record types, and a mismatch does not stop the rows
// after it. A text that fails to parse would come back with the prefix "parse: ", which keeps it
// apart from a reading error. The command wrapper, the stored share and the drive settings are
// called directly, because arg does not pass through them.
void check(const std::vector<Row>& rows) {
  for (const auto& r : rows) EXPECT_EQ(r.read(r.input), r.want) << r.input;
}

using AttachmentList = std::vector<AttachmentPayload>;

// Two orders are at work in the object form. Values are read in sorted key order, so a wrong type
// is reported even when an earlier field is absent: {"mime":null} complains of null, not of the
// missing filename. Absent fields are looked for only afterwards, in declaration order: {} names
// filename, although bytesB64 sorts before it.
TEST(ArgumentReading, VisitingOrderPresenceAndLength) {
  const std::string att = R"({"filename":"a.txt","mime":"text/plain","bytesB64":"aGk="})";
  // In the array form the elements are read in declaration order and the length is judged as they
  // run out, so [1,"b"] reports the integer and not the length. Key matching is case-sensitive:
  // "Filename" counts as an unknown member and is skipped, which leaves filename missing.
  check({
      {arg<AttachmentPayload>, "{}", "missing field `filename`"},
      // Keys are visited sorted: filename before mime, and a wrong value before a missing one.
      {arg<AttachmentPayload>, R"({"mime":1,"filename":2})",
       "invalid type: integer `2`, expected a string"},
      {arg<AttachmentPayload>, R"({"mime":null})", "invalid type: null, expected a string"},
      {arg<AttachmentPayload>, R"({"Filename":"a","Mime":"b","BytesB64":""})",
       "missing field `filename`"},
      {arg<AttachmentPayload>,
       R"({"filename":"a","mime":"b","bytesB64":"","extra":{"deep":[1,null]}})",
       R"({"filename":"a","mime":"b","bytesB64":""})"},
      // The call's parse keeps the later of two equal keys.
      {arg<AttachmentPayload>, R"({"filename":"old","filename":"new","mime":"m","bytesB64":""})",
       R"({"filename":"new","mime":"m","bytesB64":""})"},
      {arg<AttachmentPayload>, R"(["a","b"])",
       "invalid length 2, expected struct AttachmentPayload with 3 elements"},
      {arg<AttachmentPayload>, R"(["a","b","c","d"])",
       "invalid length 4, expected fewer elements in array"},
      {arg<AttachmentPayload>, R"([1,"b"])", "invalid type: integer `1`, expected a string"},
      {arg<AttachmentPayload>, R"(["a","b","c"])", R"({"filename":"a","mime":"b","bytesB64":"c"})"},
      {arg<AttachmentPayload>, R"("a")",
       "invalid type: string \"a\", expected struct AttachmentPayload"},
      {arg<AttachmentPayload>, "5", "invalid type: integer `5`, expected struct AttachmentPayload"},
      {arg<AttachmentPayload>, "true",
       "invalid type: boolean `true`, expected struct AttachmentPayload"},
      {arg<AttachmentPayload>, "null", "invalid type: null, expected struct AttachmentPayload"},
      // Lists: an empty array is an empty list; the first bad element alone is reported.
      {arg<AttachmentList>, "[]", "[]"},
      {arg<AttachmentList>, "{}", "invalid type: map, expected a sequence"},
      {arg<AttachmentList>, "[" + att + "," + att + R"(,{"filename":"c"}])",
       "missing field `mime`"},
      {arg<AttachmentList>, "[" + att + R"(,"x"])",
       "invalid type: string \"x\", expected struct AttachmentPayload"},
  });
}

// The same reading error gains a prefix naming the argument and the command. The front end sees
// these texts whole, so a change in the inner wording changes the wrapped one too.
TEST(ArgumentReading, CommandSurfaceWrapsTheError) {
  // The call is an object with one member per argument. Its only attachment lacks filename, and
  // the other two members must not disturb the reading of attachments.
  auto call = parse_value(R"({"storeState":{},"messageId":"m","attachments":[{"mime":"x"}]})");
  ASSERT_TRUE(call.has_value());
  // The command name is passed in because the call does not hold it; it is used here for the error
  // text.
  auto bad = read_arg<AttachmentList>(*call, "store_put_attachments", "attachments");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(error_text(bad.error()),
            "invalid args `attachments` for command `store_put_attachments`: missing field "
            "`filename`");
  // The same call has no keys member, which stands for a missing argument. It is refused and not
  // read as an empty list, and the inner text repeats both the command and the key after the
  // common prefix.
  auto absent = read_arg<std::vector<ContactKeyInput>>(*call, "store_sync_contact_keys", "keys");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(error_text(absent.error()),
            "invalid args `keys` for command `store_sync_contact_keys`: command "
            "store_sync_contact_keys missing required key keys");
}

TEST(AttachmentAndContactInputs, Reading) {
  check({
      {arg<SmtpAttachmentInput>, R"({"filename":"a","contentType":"","bytesBase64":" aGk=\n"})",
       R"({"filename":"a","contentType":"","bytesBase64":" aGk=\n"})"},
      {arg<SmtpAttachmentInput>, R"({"filename":"a","bytesBase64":""})",
       "missing field `contentType`"},
      {arg<SmtpAttachmentInput>, R"(["a","b"])",
       "invalid length 2, expected struct SmtpAttachmentInput with 3 elements"},
      {arg<SmtpAttachmentInput>, "[]", "invalid length 0, expected struct SmtpAttachmentInput with 3 elements"},
      {arg<ContactKeyInput>, R"(["Ann@Example.org",""])",
       R"({"email":"Ann@Example.org","publicKey":""})"},
      {arg<ContactKeyInput>, R"({"publicKey":"k"})", "missing field `email`"},
      {arg<ContactKeyInput>, R"(["a"])",
       "invalid length 1, expected struct ContactKeyInput with 2 elements"},
      {arg<ContactKeyInput>, R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"},
      {arg<ContactRowInput>, R"(["c1","blob","2024-01-01"])",
       R"({"id":"c1","blob":"blob","updatedAt":"2024-01-01"})"},
      {arg<ContactRowInput>, R"({"id":"c1","blob":"b","updatedAt":1700000000000})",
       "invalid type: integer `1700000000000`, expected a string"},
      {arg<ContactRowInput>, R"({"id":"c1","updatedAt":"t"})", "missing field `blob`"},
      {arg<std::vector<ContactRowInput>>, R"([["a","b","c"],5])",
       "invalid type: integer `5`, expected struct ContactRowInput"},
  });
}

// Of the twelve members, id, label, address and folders must be given; the other eight have
// defaults. Leaving a member out is not the same as writing null: grantedBy, holder and share take
// null, while listed, locked, lockedUnread and sharedWith refuse it although they may be absent.
TEST(MailboxStructure, StructureAccountReading) {
  // Held without braces so that each row can append its own members and close the object itself.
  const std::string base = R"("id":"a","label":"Me","address":"me@q.example")";
  // The full record written for an account that gives only the required members. listed is the one
  // flag that defaults to true; the row with "Listed":false must still give this text, because the
  // capital makes it an unknown key.
  const std::string defaults =
      R"({"id":"a","label":"Me","address":"me@q.example","locked":false,"lockedUnread":0,)"
      R"("sharedWith":[],"grantedBy":null,"suspended":false,"share":null,"listed":true,)"
      R"("holder":null,"folders":[]})";
  // When an array is too short, the length in the error is the position of the first member
  // without a default, not the count supplied. ["a","b","c",true,5] has five elements; positions 5
  // to 10 take defaults, and folders at position 11 cannot, so the text says 11. An array that is
  // too long reports its real count, 13. The share's version is an unsigned 32-bit number:
  // 4294967296 is one past the largest and is an invalid value, while 2.0 is an invalid type even
  // though it is whole.
  check({
      {arg<StructureAccount>, "{" + base + R"(,"folders":[]})", defaults},
      {arg<StructureAccount>,
       "{" + base + R"(,"folders":[],"grantedBy":null,"holder":null,"share":null,"Listed":false})",
       defaults},
      {arg<StructureAccount>, "{" + base + R"(,"folders":[],"listed":null})",
       "invalid type: null, expected a boolean"},
      {arg<StructureAccount>, "{" + base + R"(,"folders":[],"locked":null})",
       "invalid type: null, expected a boolean"},
      {arg<StructureAccount>, "{" + base + R"(,"folders":[],"lockedUnread":null})",
       "invalid type: null, expected i64"},
      {arg<StructureAccount>, "{" + base + R"(,"folders":[],"sharedWith":null})",
       "invalid type: null, expected a sequence"},
      {arg<StructureAccount>, "{" + base + R"(,"folders":[],"sharedWith":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {arg<StructureAccount>, "{" + base + R"(,"folders":[],"lockedUnread":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {arg<StructureAccount>, "{" + base + R"(,"folders":[],"lockedUnread":"3"})",
       "invalid type: string \"3\", expected i64"},
      {arg<StructureAccount>, "{" + base + R"(,"folders":[],"lockedUnread":true})",
       "invalid type: boolean `true`, expected i64"},
      {arg<StructureAccount>, "{" + base + "}", "missing field `folders`"},
      {arg<StructureAccount>, R"({"id":"a","address":"x"})", "missing field `label`"},
      {arg<StructureAccount>,
       R"({"id":"a","label":"L","address":"x","locked":true,"lockedUnread":-1,"sharedWith":["u","v"],)"
       R"("grantedBy":"g","suspended":true,"listed":false,"holder":"h","folders":[],)"
       R"("share":["s1",3,"fp","KEY"]})",
       R"({"id":"a","label":"L","address":"x","locked":true,"lockedUnread":-1,)"
       R"("sharedWith":["u","v"],"grantedBy":"g","suspended":true,)"
       R"("share":{"id":"s1","version":3,"fingerprint":"fp","publicKeyArmored":"KEY"},)"
       R"("listed":false,"holder":"h","folders":[]})"},
      {arg<StructureAccount>, "{" + base + R"(,"folders":[],"share":{}})", "missing field `id`"},
      {arg<StructureAccount>, "{" + base + R"(,"folders":[],"share":"s"})",
       "invalid type: string \"s\", expected struct AccountShare"},
      {arg<StructureAccount>, "{" + base + R"(,"folders":[],"share":["s",-1,"f","k"]})",
       "invalid value: integer `-1`, expected u32"},
      {arg<StructureAccount>, "{" + base + R"(,"folders":[],"share":["s",4294967296,"f","k"]})",
       "invalid value: integer `4294967296`, expected u32"},
      {arg<StructureAccount>, "{" + base + R"(,"folders":[],"share":["s",2.0,"f","k"]})",
       "invalid type: floating point `2.0`, expected u32"},
      {arg<StructureAccount>, "{" + base + R"(,"folders":[],"share":["s",1,"f"]})",
       "invalid length 3, expected struct AccountShare with 4 elements"},
      {arg<StructureAccount>, "{" + base + R"(,"folders":[],"share":["s",1,"f","k",0]})",
       "invalid length 5, expected fewer elements in array"},
      // Array form: short arrays past the address lack the twelfth member, folders.
      {arg<StructureAccount>, R"(["a","b"])",
       "invalid length 2, expected struct StructureAccount with 12 elements"},
      {arg<StructureAccount>, R"(["a","b","c",true,5])",
       "invalid length 11, expected struct StructureAccount with 12 elements"},
      {arg<StructureAccount>, R"(["a","b","c",false,0,[],null,false,null,true,null,[],0])",
       "invalid length 13, expected fewer elements in array"},
      {arg<StructureAccount>, R"(["a","Me","me@q.example",false,0,[],null,false,null,true,null,[]])",
       defaults},
      {arg<StructureAccount>, R"(["a","b","c",false,0,[],null,false,null,true,null,"f"])",
       "invalid type: string \"f\", expected a sequence"},
      {arg<std::vector<StructureAccount>>, "[null]",
       "invalid type: null, expected struct StructureAccount"},
  });
}

// A nullable member can still be required in the array form: ["f","Work"] is refused for its
// length, and the null for parentId has to be written out.
TEST(MailboxStructure, FoldersAndStoredShare) {
  check({
      {arg<StructureFolder>, R"(["f","Work"])",
       "invalid length 2, expected struct StructureFolder with 3 elements"},
      {arg<StructureFolder>, R"(["f","Work",null])", R"({"id":"f","name":"Work","parentId":null})"},
      {arg<StructureFolder>, R"({"id":"f","name":"Sub","parentId":"p"})",
       R"({"id":"f","name":"Sub","parentId":"p"})"},
      {arg<StructureFolder>, R"({"name":"n"})", "missing field `id`"},
      {arg<std::vector<StructureFolder>>, R"([1])", "invalid type: integer `1`, expected struct StructureFolder"},
  });
  // The column text: written compact in declaration order; other orders and extra members read
  // back as the same share; anything unreadable is no share.
  AccountShare s{"s1", 7, "ab12", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n"};
  // This text is the reference for the checks below, so its own exact form is pinned first. The
  // line break at the end of the key must appear as the two characters backslash and n.
  const std::string stored = write(s);
  EXPECT_EQ(stored,
            R"({"id":"s1","version":7,"fingerprint":"ab12",)"
            R"("publicKeyArmored":"-----BEGIN PGP PUBLIC KEY BLOCK-----\n"})");
  // The first text is what write produced; the second has the members reversed and an extra x.
  // Writing the share back and comparing with the reference checks all four members at once.
  for (const std::string& text :
       {stored,
        std::string(R"({"publicKeyArmored":"-----BEGIN PGP PUBLIC KEY BLOCK-----\n","x":1,)"
                    R"("fingerprint":"ab12","version":7,"id":"s1"})")}) {
    auto back = account_share_or_none(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(write(*back), stored);
  }
  // Three ways to hold no share: no column text at all, text that is not JSON, and valid JSON that
  // lacks publicKeyArmored. All give the same empty result, so a caller cannot tell them apart.
  for (const std::optional<std::string>& bad :
       {std::optional<std::string>{}, std::optional<std::string>{"{not json"},
        std::optional<std::string>{R"({"id":"s1","version":7,"fingerprint":"ab12"})"}})
    EXPECT_FALSE(account_share_or_none(bad).has_value()) << bad.value_or("NULL");
}

// Thirteen members are required and the fourteenth, tlsPinnedCert, may be left out in both forms.
// The reader does not judge the values of the text members: "POP3", empty hosts and empty
// passwords pass through unchanged.
TEST(ExternalAccountInput, Reading) {
  // The order here is the declaration order, which is the order write uses. The array text below
  // holds the same values in the same order, so a change to one must be made in the other.
  const std::string members =
      R"("label":"Work","email":"me@example.org","protocol":"imap","inHost":"imap.example.org",)"
      R"("inPort":993,"inSecurity":"tls","inUsername":"me","inPassword":"pw1",)"
      R"("smtpHost":"smtp.example.org","smtpPort":465,"smtpSecurity":"tls",)"
      R"("smtpUsername":"me","smtpPassword":"pw2")";
  // The wanted text when no certificate is given: the member is still written, as null.
  const std::string read = "{" + members + R"(,"tlsPinnedCert":null})";
  // Left without its closing bracket so that the rows can choose the length: "]" ends it at 13
  // elements, ",[1,2]]" at 14 and ",null,null]" at 15.
  const std::string array13 =
      R"(["Work","me@example.org","imap","imap.example.org",993,"tls","me","pw1",)"
      R"("smtp.example.org",465,"tls","me","pw2")";
  auto with = [&](std::string_view extra) { return "{" + members + "," + std::string(extra) + "}"; };
  // The certificate is a list of unsigned bytes, so 256 and -1 are invalid values and 1.0 is an
  // invalid type. An empty list stays [] and does not become null. Ports are signed 64-bit
  // numbers, and 9223372036854775808 is one past the largest. The rows with a single bad member
  // rely on types being reported before missing fields. The row without protocol also lacks
  // smtpPort, and the one declared first is named.
  check({
      {arg<ExternalAccountInput>, "{" + members + "}", read},
      {arg<ExternalAccountInput>, with(R"("tlsPinnedCert":null,"id":"ignored")"), read},
      {arg<ExternalAccountInput>, with(R"("tlsPinnedCert":[48,130,1])"),
       "{" + members + R"(,"tlsPinnedCert":[48,130,1]})"},
      {arg<ExternalAccountInput>, with(R"("tlsPinnedCert":[])"),
       "{" + members + R"(,"tlsPinnedCert":[]})"},
      {arg<ExternalAccountInput>, with(R"("tlsPinnedCert":[48,256])"),
       "invalid value: integer `256`, expected u8"},
      {arg<ExternalAccountInput>, with(R"("tlsPinnedCert":[-1])"),
       "invalid value: integer `-1`, expected u8"},
      {arg<ExternalAccountInput>, with(R"("tlsPinnedCert":[1.0])"),
       "invalid type: floating point `1.0`, expected u8"},
      {arg<ExternalAccountInput>, with(R"("tlsPinnedCert":"MIIB")"),
       "invalid type: string \"MIIB\", expected a sequence"},
      // Ports are stored as given: no range check when reading.
      {arg<ExternalAccountInput>,
       R"({"label":"","email":"","protocol":"POP3","inHost":"","inPort":70000,"inSecurity":"",)"
       R"("inUsername":"","inPassword":"","smtpHost":"","smtpPort":-1,"smtpSecurity":"",)"
       R"("smtpUsername":"","smtpPassword":""})",
       R"({"label":"","email":"","protocol":"POP3","inHost":"","inPort":70000,"inSecurity":"",)"
       R"("inUsername":"","inPassword":"","smtpHost":"","smtpPort":-1,"smtpSecurity":"",)"
       R"("smtpUsername":"","smtpPassword":"","tlsPinnedCert":null})"},
      {arg<ExternalAccountInput>, R"({"inPort":993.0})", "invalid type: floating point `993.0`, expected i64"},
      {arg<ExternalAccountInput>, R"({"inPort":"993"})", "invalid type: string \"993\", expected i64"},
      {arg<ExternalAccountInput>, R"({"smtpPort":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {arg<ExternalAccountInput>, R"({"inPassword":null})", "invalid type: null, expected a string"},
      {arg<ExternalAccountInput>,
       R"({"label":"","email":"","inHost":"","inPort":1,"inSecurity":"","inUsername":"",)"
       R"("inPassword":"","smtpHost":"","smtpSecurity":"","smtpUsername":"","smtpPassword":""})",
       "missing field `protocol`"},
      {arg<ExternalAccountInput>, array13 + "]", read},
      {arg<ExternalAccountInput>, array13 + ",[1,2]]", "{" + members + R"(,"tlsPinnedCert":[1,2]})"},
      {arg<ExternalAccountInput>, array13 + ",null,null]",
       "invalid length 15, expected fewer elements in array"},
      {arg<ExternalAccountInput>,
       R"(["Work","me@example.org","imap","imap.example.org",993,"tls","me","pw1",)"
       R"("smtp.example.org",465,"tls","me"])",
       "invalid length 12, expected struct ExternalAccountInput with 14 elements"},
      {arg<ExternalAccountInput>, "null", "invalid type: null, expected struct ExternalAccountInput"},
  });
}

// Both records have nullable members that may be absent, but their last member is required in the
// array form. Six elements therefore fail for a board row at position 6, membersJson, and eleven
// fail for a message row at position 11, sigStatus.
TEST(BoardInputs, Reading) {
  // Shared by the two rows below, one leaving label out and the other writing it as null. Both
  // come back as null, as does lastMessageAt, which neither gives. The count of -1 is kept as it
  // stands.
  const std::string board =
      R"({"id":"b","label":null,"state":"active","createdAt":"t0","lastMessageAt":null,)"
      R"("unread":-1,"membersJson":"[]"})";
  check({
      {arg<BoardRow>, R"({"id":"b","state":"active","createdAt":"t0","unread":-1,"membersJson":"[]"})",
       board},
      {arg<BoardRow>, R"({"id":"b","label":null,"state":"active","createdAt":"t0","unread":-1,"membersJson":"[]"})",
       board},
      {arg<BoardRow>, R"({"Id":"b","state":"s","createdAt":"t","unread":0,"membersJson":""})",
       "missing field `id`"},
      {arg<BoardRow>, R"({"unread":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {arg<BoardRow>, R"({"unread":"1"})", "invalid type: string \"1\", expected i64"},
      {arg<BoardRow>, R"({"unread":null})", "invalid type: null, expected i64"},
      {arg<BoardRow>, R"({"unread":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {arg<BoardRow>, R"(["b",null,"s","t",null,0])",
       "invalid length 6, expected struct BoardRow with 7 elements"},
      {arg<BoardRow>, R"(["b",null,"s","t",null,0,"[]",1])",
       "invalid length 8, expected fewer elements in array"},
      {arg<BoardMessageRow>, R"({"boardId":"b"})", "missing field `id`"},
      {arg<BoardMessageRow>,
       R"({"id":"m","boardId":"b","sender":"s","mine":false,"createdAt":"c","isRead":true,)"
       R"("body":"","attachmentsJson":"[]"})",
       "missing field `date`"},
      {arg<BoardMessageRow>, R"({"mine":1})", "invalid type: integer `1`, expected a boolean"},
      {arg<BoardMessageRow>, R"(["m","b","me",true,"d","c",false,"hi",null,"[]",null,"good"])",
       R"({"id":"m","boardId":"b","sender":"me","mine":true,"date":"d","createdAt":"c",)"
       R"("isRead":false,"body":"hi","forwardedFrom":null,"attachmentsJson":"[]",)"
       R"("readByJson":null,"sigStatus":"good"})"},
      {arg<BoardMessageRow>, R"(["m","b","me",true,"d","c",false,"hi",null,"[]",null])",
       "invalid length 11, expected struct BoardMessageRow with 12 elements"},
  });
}

// For an activity update, why defaults to an empty string in both forms but refuses null, while
// state has no default, so ["f"] fails at length 1. The drive settings need both members;
// 4294967295 is the largest idleHours accepted. The number 1 is not taken as a boolean here,
// unlike the stored text "1" in the next case.
TEST(DriveInputs, Reading) {
  check({
      {arg<ActivityUpdate>, R"({"id":"f","state":"synced"})", R"({"id":"f","state":"synced","why":""})"},
      {arg<ActivityUpdate>, R"(["f","synced"])", R"({"id":"f","state":"synced","why":""})"},
      {arg<ActivityUpdate>, R"(["f","error","disk full"])",
       R"({"id":"f","state":"error","why":"disk full"})"},
      {arg<ActivityUpdate>, R"(["f"])", "invalid length 1, expected struct ActivityUpdate with 3 elements"},
      {arg<ActivityUpdate>, R"(["f","s","w","x"])", "invalid length 4, expected fewer elements in array"},
      {arg<ActivityUpdate>, R"({"why":"w"})", "missing field `id`"},
      {arg<ActivityUpdate>, R"({"id":"f","state":3})", "invalid type: integer `3`, expected a string"},
      {arg<ActivityUpdate>, R"({"id":"f","state":"s","why":null})", "invalid type: null, expected a string"},
      {arg<std::vector<ActivityUpdate>>, R"([["f","s"],"x"])",
       "invalid type: string \"x\", expected struct ActivityUpdate"},
      {arg<DriveAuto>, R"({"sleep":true,"idleHours":4})", R"({"sleep":true,"idleHours":4})"},
      {arg<DriveAuto>, R"([false,4294967295])", R"({"sleep":false,"idleHours":4294967295})"},
      {arg<DriveAuto>, R"({"idleHours":2})", "missing field `sleep`"},
      {arg<DriveAuto>, R"({"sleep":true})", "missing field `idleHours`"},
      {arg<DriveAuto>, R"({})", "missing field `sleep`"},
      {arg<DriveAuto>, R"({"sleep":null,"idleHours":1})", "invalid type: null, expected a boolean"},
      {arg<DriveAuto>, R"({"sleep":1,"idleHours":1})", "invalid type: integer `1`, expected a boolean"},
      {arg<DriveAuto>, R"({"sleep":true,"idleHours":4.5})", "invalid type: floating point `4.5`, expected u32"},
      {arg<DriveAuto>, R"({"sleep":true,"idleHours":-1})", "invalid value: integer `-1`, expected u32"},
      {arg<DriveAuto>, R"({"sleep":true,"idleHours":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {arg<DriveAuto>, R"([])", "invalid length 0, expected struct DriveAuto with 2 elements"},
      {arg<DriveAuto>, R"([true])", "invalid length 1, expected struct DriveAuto with 2 elements"},
      {arg<DriveAuto>, R"([true,1,2])", "invalid length 3, expected fewer elements in array"},
      {arg<DriveAuto>, "null", "invalid type: null, expected struct DriveAuto"},
  });
}

// Settings are stored as two optional texts, and reading them back gives a record instead of an
// error: whatever does not read as a value falls back to false or 0.
TEST(DriveInputs, AutoSettingsRoundTrip) {
  using S = std::optional<std::string>;
  // An empty optional stands for a setting that is absent, which is different from one holding
  // unreadable text, though both end in the default.
  struct Case {
    S sleep, hours;
    std::string want;
  };
  // Only the exact text "1" turns sleep on, so "true" gives false. The hours must be digits from
  // start to end with at most one leading plus: "+8" gives 8, while "4 ", "x4", "+" and "++8" give
  // 0. A negative number and 4294967296, one past the 32-bit range, give 0 as well.
  for (const auto& c : std::vector<Case>{
           {{}, {}, R"({"sleep":false,"idleHours":0})"},
           {"1", "8", R"({"sleep":true,"idleHours":8})"},
           {"true", "2", R"({"sleep":false,"idleHours":2})"},
           {"1", "x4", R"({"sleep":true,"idleHours":0})"},
           {"0", "4 ", R"({"sleep":false,"idleHours":0})"},
           {"0", "-1", R"({"sleep":false,"idleHours":0})"},
           {"0", "4294967296", R"({"sleep":false,"idleHours":0})"},
           {"0", "+8", R"({"sleep":false,"idleHours":8})"},
           {"0", "+", R"({"sleep":false,"idleHours":0})"},
           {"0", "++8", R"({"sleep":false,"idleHours":0})"},
       })
    EXPECT_EQ(write(drive_auto_from_settings(c.sleep, c.hours)), c.want)
        << c.sleep.value_or("-") << " " << c.hours.value_or("-");
  // Both values differ from the defaults on purpose of the check: with false and 0, a setting
  // written in an unreadable form would still seem to survive the trip.
  DriveAuto a{true, 4};
  EXPECT_EQ(write(drive_auto_from_settings(detach_sleep_setting(a), idle_hours_setting(a))),
            write(a));
}

}  // namespace
}  // namespace quillmere::records::args_testing
