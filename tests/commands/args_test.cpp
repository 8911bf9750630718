// Argument reading: the refusal texts, kind by kind.
#include <gtest/gtest.h>

#include <string>

#include "commands/args.hpp"
#include "records/record.hpp"
#include "test_app.hpp"

namespace quillmere::commands {
using namespace quillmere::base;

// The drive's automatic sleep setting, as the record layer would declare it.
struct DriveAutoArg {
  bool sleep = false;
  std::uint32_t idleHours = 0;
};
// The name given here is the one a refusal shows ("expected struct DriveAuto"), and the field
// order is the one the array form follows: [true,4] is sleep, then idleHours. Changing either
// changes what the rows for drive_set_auto must say.
QM_RECORD_NAMED(DriveAutoArg, "DriveAuto", 0, QM_FIELD(sleep, "sleep"),
                QM_FIELD(idleHours, "idleHours"));

namespace {

using testing::TestApp;

// Takes one payload through the steps before a body runs: the command is looked up, the payload
// parsed, and the arguments read against the command's declaration. The values read are dropped,
// so only acceptance or the refusal text comes back. With bytes set, payload is not parsed at all.
std::string read(std::string_view command, std::string_view payload, bool bytes = false) {
  // A function-local static is initialised once, on the first call, so the record is registered
  // before any arguments are read and not again for later rows.
  static const bool registered = [] {
    register_record<DriveAutoArg>("DriveAuto");
    return true;
  }();
  (void)registered;
  TestApp app;
  const CommandInfo* info = find_command(command);
  EXPECT_NE(info, nullptr) << command;
  records::Value call;
  if (!bytes) {
    auto v = records::parse_value(payload);
    EXPECT_TRUE(v.has_value()) << payload;
    call = std::move(*v);
  }
  // A null call is how read_arguments learns that the payload was bytes. It differs from a JSON
  // null, which is passed as a parsed value and which sync_pull accepts in the table.
  auto r = read_arguments(*info, bytes ? nullptr : &call, app);
  return r ? "ok" : error_text(std::move(r.error()));
}

// One call and its outcome. The text is compared whole, so a change in the wording, the quoting or
// the argument named fails the row.
struct Row {
  const char* command;
  const char* payload;
  const char* expected;  // "ok" or the whole refusal text
};

// Ranges are tested on both sides of a bound: 4294967295 is a u32 and 4294967296 is refused, as
// are 65535 and 65536 for u16. The kind of refusal depends on how the number parsed.
// 9223372036854775808 is still an integer, so for i64 it is an invalid value, while
// 18446744073709551616 is past u64, is read as floating point and becomes an invalid type. A
// required key that is missing and one that is null give different texts; an optional one accepts
// both.
const Row kRows[] = {
    // Missing keys, null, wrong case, payloads that are not objects.
    {"store_set_flag", R"({})",
     "invalid args `id` for command `store_set_flag`: command store_set_flag missing required key "
     "id"},
    {"store_set_flag", R"({"id":"m1"})", "ok"},
    {"store_set_flag", R"({"id":"m1","flag":null})", "ok"},
    {"store_set_flag", R"({"id":null})",
     "invalid args `id` for command `store_set_flag`: invalid type: unit value, expected a string"},
    {"store_set_flag", R"({"ID":"m1","Id":"m1"})",
     "invalid args `id` for command `store_set_flag`: command store_set_flag missing required key "
     "id"},
    {"store_set_flag", R"(["m1","f"])",
     "invalid args `id` for command `store_set_flag`: command store_set_flag missing required key "
     "id"},
    {"store_set_flag", R"("m1")",
     "invalid args `id` for command `store_set_flag`: command store_set_flag missing required key "
     "id"},
    {"store_set_flag", R"({"id":"","flag":"","extra":[1,{}]})", "ok"},
    // The first bad argument decides.
    {"store_set_flag", R"({"id":5,"flag":7})",
     "invalid args `id` for command `store_set_flag`: invalid type: integer `5`, expected a "
     "string"},
    {"store_set_flag", R"({"id":"m1","flag":7})",
     "invalid args `flag` for command `store_set_flag`: invalid type: integer `7`, expected a "
     "string"},
    {"store_set_flag", R"({"id":"m1","flag":"a\"b\\c\nd\te\u0001"})", "ok"},
    {"store_set_read", R"({"id":true,"read":1})",
     "invalid args `id` for command `store_set_read`: invalid type: boolean `true`, expected a "
     "string"},
    {"store_set_read", R"({"id":"m1","read":1})",
     "invalid args `read` for command `store_set_read`: invalid type: integer `1`, expected a "
     "boolean"},
    {"store_set_read", R"({"id":"m1","read":"true"})",
     "invalid args `read` for command `store_set_read`: invalid type: string \"true\", expected a "
     "boolean"},
    {"store_set_read", R"({"id":"m1","read":false})", "ok"},
    {"crypto_lock", R"({"auto":null})", "ok"},
    {"crypto_lock", R"({"auto":[]})",
     "invalid args `auto` for command `crypto_lock`: invalid type: sequence, expected a boolean"},
    // Found strings are shown escaped.
    {"outbox_bump", R"({"id":"a\"b\\c\nd\te\u0001"})",
     "invalid args `id` for command `outbox_bump`: invalid type: string "
     "\"a\\\"b\\\\c\\nd\\te\\u{1}\", expected i64"},
    // Integers: whole numbers only, in range.
    {"outbox_bump", R"({"id":1.5})",
     "invalid args `id` for command `outbox_bump`: invalid type: floating point `1.5`, expected "
     "i64"},
    {"outbox_bump", R"({"id":5.0})",
     "invalid args `id` for command `outbox_bump`: invalid type: floating point `5.0`, expected "
     "i64"},
    {"outbox_bump", R"({"id":5e0})",
     "invalid args `id` for command `outbox_bump`: invalid type: floating point `5.0`, expected "
     "i64"},
    {"outbox_bump", R"({"id":-9223372036854775808})", "ok"},
    {"outbox_bump", R"({"id":9223372036854775808})",
     "invalid args `id` for command `outbox_bump`: invalid value: integer `9223372036854775808`, "
     "expected i64"},
    {"outbox_bump", R"({"id":{}})",
     "invalid args `id` for command `outbox_bump`: invalid type: map, expected i64"},
    {"store_doc_edits", R"({"fileId":"f","limit":null})", "ok"},
    {"store_doc_edits", R"({"fileId":"f","limit":-3})", "ok"},
    {"store_files_needing_content", R"({"limit":4294967295})", "ok"},
    {"store_files_needing_content", R"({"limit":4294967296})",
     "invalid args `limit` for command `store_files_needing_content`: invalid value: integer "
     "`4294967296`, expected u32"},
    {"share_wrap", R"({"shareId":"s","version":-1})",
     "invalid args `version` for command `share_wrap`: invalid value: integer `-1`, expected u32"},
    {"imap_probe_certificate", R"({"host":"h","port":65535,"security":"tls"})", "ok"},
    {"imap_probe_certificate", R"({"host":"h","port":65536,"security":"tls"})",
     "invalid args `port` for command `imap_probe_certificate`: invalid value: integer `65536`, "
     "expected u16"},
    {"secret_clipboard_copy", R"({"text":"t","seconds":18446744073709551615})", "ok"},
    {"secret_clipboard_copy", R"({"text":"t","seconds":18446744073709551616})",
     "invalid args `seconds` for command `secret_clipboard_copy`: invalid type: floating point "
     "`1.8446744073709552e19`, expected u64"},
    // Lists.
    {"store_prune_boards", R"({"keepIds":[]})", "ok"},
    {"store_prune_boards", R"({"keepIds":"a"})",
     "invalid args `keepIds` for command `store_prune_boards`: invalid type: string \"a\", "
     "expected a sequence"},
    {"store_prune_boards", R"({"keepIds":["a",2]})",
     "invalid args `keepIds` for command `store_prune_boards`: invalid type: integer `2`, expected "
     "a string"},
    {"store_set_pinned_cert", R"({"id":"a"})", "ok"},
    {"store_set_pinned_cert", R"({"id":"a","der":null})", "ok"},
    {"store_set_pinned_cert", R"({"id":"a","der":[0,255]})", "ok"},
    {"store_set_pinned_cert", R"({"id":"a","der":[1,256]})",
     "invalid args `der` for command `store_set_pinned_cert`: invalid value: integer `256`, "
     "expected u8"},
    // A passphrase may come as its UTF-8 bytes; other texts may not.
    {"crypto_unlock", R"({"blob":"b","passphrase":[113,195,169]})", "ok"},
    {"crypto_unlock", R"({"blob":"b","passphrase":[]})", "ok"},
    {"crypto_unlock", R"({"blob":"b","passphrase":[113,195]})",
     "invalid args `passphrase` for command `crypto_unlock`: invalid value: byte list, expected "
     "UTF-8 bytes"},
    {"crypto_unlock_cached", R"({"username":"u","passphrase":[1,256]})",
     "invalid args `passphrase` for command `crypto_unlock_cached`: invalid value: integer `256`, "
     "expected u8"},
    {"crypto_unlock", R"({"blob":[98],"passphrase":"p"})",
     "invalid args `blob` for command `crypto_unlock`: invalid type: sequence, expected a string"},
    {"crypto_unlock", R"({"blob":"b","passphrase":{"0":112}})",
     "invalid args `passphrase` for command `crypto_unlock`: invalid type: map, expected a string"},
    // Records, by name or as an array, and refused by their reader.
    {"drive_set_auto", R"({"auto":{"sleep":true,"idleHours":4}})", "ok"},
    {"drive_set_auto", R"({"auto":[true,4]})", "ok"},
    {"drive_set_auto", R"({"auto":null})",
     "invalid args `auto` for command `drive_set_auto`: invalid type: unit value, expected struct "
     "DriveAuto"},
    {"drive_set_auto", R"({"auto":"x"})",
     "invalid args `auto` for command `drive_set_auto`: invalid type: string \"x\", expected "
     "struct DriveAuto"},
    {"drive_set_auto", R"({"auto":{"sleep":true}})",
     "invalid args `auto` for command `drive_set_auto`: missing field `idleHours`"},
    {"drive_set_auto", R"({"auto":{"sleep":true,"idleHours":-1}})",
     "invalid args `auto` for command `drive_set_auto`: invalid value: integer `-1`, expected u32"},
    // The confirmation dialog's kind.
    {"native_confirm", R"({"title":"t","message":"m"})", "ok"},
    {"native_confirm", R"({"title":"t","message":"m","kind":"warning"})", "ok"},
    {"native_confirm", R"({"title":"t","message":"m","kind":{"error":null}})", "ok"},
    {"native_confirm", R"({"title":"t","message":"m","kind":"Warning"})",
     "invalid args `kind` for command `native_confirm`: unknown variant `Warning`, expected one of "
     "`info`, `warning`, `error`"},
    {"native_confirm", R"({"title":"t","message":"m","kind":1})",
     "invalid args `kind` for command `native_confirm`: invalid type: integer `1`, expected string "
     "or map"},
    {"native_confirm", R"({"message":"m"})",
     "invalid args `title` for command `native_confirm`: command native_confirm missing required "
     "key title"},
    // Commands without value arguments take any payload.
    {"app_log_path", R"("anything")", "ok"},
    {"sync_pull", R"(null)", "ok"},
};

// The rows do not depend on each other, since read() makes a new TestApp for each. EXPECT lets the
// remaining rows run after a mismatch, and the message names the command and payload, which
// together identify the row.
TEST(ArgumentReading, RefusalTexts) {
  for (const Row& row : kRows)
    EXPECT_EQ(read(row.command, row.payload), row.expected) << row.command << " " << row.payload;
}

// With a bytes payload there are no keys to look in, so the refusal names the first value argument
// the command declares. For crypto_lock this is stricter than JSON: its auto may be null in an
// object, yet here it is refused.
TEST(ArgumentReading, BytesPayloadRefusesEveryValueKey) {
  EXPECT_EQ(read("store_set_flag", "", true),
            "invalid args `id` for command `store_set_flag`: command store_set_flag expected a "
            "value for key id but the IPC call used a bytes payload");
  // Optional kinds too.
  EXPECT_EQ(read("crypto_lock", "", true),
            "invalid args `auto` for command `crypto_lock`: command crypto_lock expected a value "
            "for key auto but the IPC call used a bytes payload");
  // sync_push has no value argument that could be refused, so even a bytes payload passes.
  EXPECT_EQ(read("sync_push", "", true), "ok");
}

// Where read() stops at acceptance, this test goes on to wrap the values in an Invocation and
// fetch them with the getters a body uses. The payload mixes a null, an empty text, a negative
// number and an extreme one, and leaves out deletedAt.
TEST(ArgumentReading, ValuesReachTheBody) {
  TestApp app;
  const CommandInfo* info = find_command("store_upsert_file");
  auto call = records::parse_value(
      R"({"id":"f1","parentId":null,"headersBlob":"","sizeBytes":-2,"createdAt":"t",)"
      R"("version":9223372036854775807})");
  // Both results are asserted before they are dereferenced, so a parse or read failure ends the
  // test here with its text.
  ASSERT_TRUE(call);
  auto values = read_arguments(*info, &*call, app);
  ASSERT_TRUE(values) << error_text(values.error());
  CommandContext ctx{app, "main"};
  // The values are moved into the invocation; from here on they are reached only through inv.
  Invocation inv(ctx, *info, std::move(*values));
  EXPECT_EQ(inv.text("id"), "f1");
  // A key given as null and a key left out, as deletedAt is below, both come back as nullopt. The
  // empty headersBlob stays an empty text and is not taken for a missing one.
  EXPECT_EQ(inv.opt_text("parentId"), std::nullopt);
  EXPECT_EQ(inv.text("headersBlob"), "");
  EXPECT_EQ(inv.i64("sizeBytes"), -2);
  EXPECT_EQ(inv.opt_text("deletedAt"), std::nullopt);
  // The number must stay an integer all the way. Passed through a double, 9223372036854775807
  // would round to 9223372036854775808, which no longer fits an i64.
  EXPECT_EQ(inv.opt_i64("version"), INT64_MAX);
  // The payload has no storeState or spoolState: holders come from the application's registry. The
  // test application registers each as the number of its own kind, so two holders mixed up would
  // give the wrong number.
  EXPECT_EQ(inv.holder<int>("storeState"), static_cast<int>(HolderKind::Store));
  EXPECT_EQ(inv.holder<int>("spoolState"), static_cast<int>(HolderKind::Spool));
  // Asking for an argument the command does not declare, or with another kind, is a bug.
  EXPECT_THROW(inv.text("parentId"), Panic);
  // Here the name itself is not declared; the line above asks for a declared optional text through
  // the getter for a required one. Both must end in a Panic, not in a default value.
  EXPECT_THROW(inv.boolean("nothing"), Panic);
}

// The old passphrase comes as a byte list and the new one as a JSON string in the same call, so
// the two forms can be mixed. The body reads both with text() and cannot tell which form was used.
TEST(ArgumentReading, APassphraseGivenAsBytesReachesTheBodyAsItsText) {
  TestApp app;
  const CommandInfo* info = find_command("crypto_rewrap_key");
  auto call = records::parse_value(
      R"({"blob":"b","oldPassphrase":[113,195,169,32,49],"newPassphrase":"néw"})");
  ASSERT_TRUE(call);
  auto values = read_arguments(*info, &*call, app);
  ASSERT_TRUE(values) << error_text(values.error());
  CommandContext ctx{app, "main"};
  Invocation inv(ctx, *info, std::move(*values));
  // The bytes 113, 195 169, 32 and 49 are q, é in UTF-8, a space and 1. The \xa9 escape ends at
  // the space because a space is no hex digit.
  EXPECT_EQ(inv.text("oldPassphrase"), "q\xc3\xa9 1");
  EXPECT_EQ(inv.text("newPassphrase"), "n\xc3\xa9w");
}

// A command's holders are looked up while its arguments are read, so one that is not registered is
// refused there, before a body could ask for it.
TEST(ArgumentReading, UnregisteredHolderIsNamed) {
  class Bare : public TestApp {
   public:
    // Overriding states() hides the registry that TestApp fills and puts an empty one in its
    // place. Everything else about the application stays the same.
    StateRegistry& states() override { return none_; }
    StateRegistry none_;
  } app;
  auto call = records::parse_value(R"({"id":"m"})");
  // The id is present and of the right type, so the refusal can only come from the holder.
  auto r = read_arguments(*find_command("store_get_body"), &*call, app);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), holder_missing_text("store_get_body", "storeState"));
}

}  // namespace
}  // namespace quillmere::commands
