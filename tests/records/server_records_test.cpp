// The change feed, share-key and service-answer records: good and bad inputs, and what they
// write.
#include <gtest/gtest.h>

#include "records/service.hpp"
#include "records/sharing.hpp"
#include "records/sync.hpp"
#include "test_records.hpp"

namespace quillmere::records::testing {
namespace {

struct Row {
  std::string (*read)(std::string_view);
  std::string input, want;
};
void run(std::initializer_list<Row> rows) {
  for (const auto& r : rows) EXPECT_EQ(r.read(r.input), r.want) << r.input;
}

const char* kMessage =
    R"({"id":"m1","folder":"Inbox","mailboxId":"acc","parentId":null,"isRead":false,)"
    R"("hasAttachments":true,"receivedAt":"2024-01-02T03:04:05Z","deletedAt":null,)"
    R"("headersBlob":"-----BEGIN PGP MESSAGE-----\n\nwcBM\n-----END PGP MESSAGE-----\n","size":[1,{"a":2}]})";
const char* kMessageWritten =
    R"({"id":"m1","folder":"Inbox","mailboxId":"acc","parentId":null,"isRead":false,)"
    R"("hasAttachments":true,"receivedAt":"2024-01-02T03:04:05Z","deletedAt":null,)"
    R"("headersBlob":"-----BEGIN PGP MESSAGE-----\n\nwcBM\n-----END PGP MESSAGE-----\n",)"
    R"("flag":null,"answered":false,"forwarded":false})";

TEST(ChangeFeed, DeltaMessage) {
  const auto msg = outcome<DeltaMessage>;
  std::string with_answered_null = kMessage;
  with_answered_null.insert(with_answered_null.size() - 1, R"(,"answered":null)");
  std::string twice = kMessage;
  twice.insert(twice.size() - 1, R"(,"folder":"x")");
  run({
      {msg, kMessage, kMessageWritten},
      {msg, with_answered_null, "invalid type: null, expected a boolean at line 1 column 267"},
      {msg, twice, "duplicate field `folder` at line 1 column 260"},
      {msg, R"(["m","f",null,null,true,false,"t",null,"h"])",
       R"({"id":"m","folder":"f","mailboxId":null,"parentId":null,"isRead":true,"hasAttachments":false,"receivedAt":"t","deletedAt":null,"headersBlob":"h","flag":null,"answered":false,"forwarded":false})"},
      {msg, R"(["m","f",null,null,true,false,"t",null,"h","red",true])",
       R"({"id":"m","folder":"f","mailboxId":null,"parentId":null,"isRead":true,"hasAttachments":false,"receivedAt":"t","deletedAt":null,"headersBlob":"h","flag":"red","answered":true,"forwarded":false})"},
      {msg, R"(["m","f",null,null,true,false,"t",null])",
       "invalid length 8, expected struct DeltaMessage with 12 elements at line 1 column 39"},
  });
}

TEST(ChangeFeed, DeltaResponse) {
  const auto page = outcome<DeltaResponse>;
  run({
      {page, R"({"changes":[],"tombstones":[{"id":"t"}],"nextSeq":-5})",
       R"({"changes":[],"tombstones":[{"id":"t"}],"shares":[],"nextSeq":-5})"},
      {page, R"({"changes":[],"tombstones":[],"shares":null,"nextSeq":1})",
       "invalid type: null, expected a sequence at line 1 column 43"},
      {page, R"({"changes":[],"tombstones":[],"nextSeq":1.0})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 43"},
      {page, R"({"changes":[],"tombstones":[],"nextSeq":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 59"},
      {page, R"({"changes":[],"nextSeq":1})", "missing field `tombstones` at line 1 column 26"},
      {page, R"([[],[]])",
       "invalid length 3, expected struct DeltaResponse with 4 elements at line 1 column 7"},
      {page, R"([[],[],[]])",
       "invalid length 3, expected struct DeltaResponse with 4 elements at line 1 column 10"},
      {page, R"([[]])",
       "invalid length 1, expected struct DeltaResponse with 4 elements at line 1 column 4"},
      {page, R"([])",
       "invalid length 0, expected struct DeltaResponse with 4 elements at line 1 column 2"},
      {page, R"([[],[],[{"shareId":"s","change":"rotated"}],7])",
       R"({"changes":[],"tombstones":[],"shares":[{"shareId":"s","change":"rotated"}],"nextSeq":7})"},
      // One bad element fails the whole page.
      {page, R"({"changes":[{"id":"m"}],"tombstones":[],"nextSeq":1})",
       "missing field `folder` at line 1 column 22"},
      {page, "{\"changes\":[],\"tombstones\":[{\"id\":\"\xFF\"}],\"nextSeq\":1}",
       "invalid unicode code point at line 1 column 37"},
  });
  auto p = parse_delta_response(R"({"changes":[],"tombstones":[],"shares":[],"nextSeq":9})");
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(is_last_page(*p));
  p->tombstones.push_back({"t"});
  EXPECT_TRUE(cursor_stalls(*p, 9));
  EXPECT_FALSE(cursor_stalls(*p, 8));
}

TEST(ChangeFeed, HeadersAndAddresses) {
  const auto headers = outcome<Headers>;
  run({
      {headers, "{}", R"({"from":[],"to":[],"cc":[],"subject":""})"},
      {headers, "[]", R"({"from":[],"to":[],"cc":[],"subject":""})"},
      {headers, R"({"from":[{"email":"a@x"}],"subject":"Hi","date":"x"})",
       R"({"from":[{"name":null,"email":"a@x"}],"to":[],"cc":[],"subject":"Hi"})"},
      {headers, R"({"to":null})", "invalid type: null, expected a sequence at line 1 column 10"},
      {headers, R"({"from":[{"name":"A"}]})", "missing field `email` at line 1 column 21"},
  });
  EXPECT_EQ(
      skip_parse_line("m1", "missing field `email` at line 1 column 21"),
      "sync: skipping message m1 (header parse failed: missing field `email` at line 1 column 21)");
  EXPECT_EQ(skip_decrypt_line("m1", "bad"),
            "sync: skipping message m1 (header decrypt failed: bad)");
  EXPECT_EQ(shares_not_refreshed_line("locked"), "sync: share keys not refreshed (locked)");
}

TEST(ChangeFeed, Summaries) {
  EXPECT_EQ(write(PullSummary{}), R"({"changes":0,"tombstones":0})");
  EXPECT_EQ(write(PushSummary{3, 0, 0, std::nullopt}),
            R"({"pushed":3,"dropped":0,"failed":0,"lastError":null})");
  EXPECT_EQ(
      write(PushSummary{0, 1, 0, discarded_note("move")}),
      R"({"pushed":0,"dropped":1,"failed":0,"lastError":"A queued 'move' change could not be applied and was discarded."})");
}

TEST(ShareKeys, ServedWraps) {
  const auto served = outcome<ServedWraps>;
  const auto wrap = outcome<ServedWrap>;
  const std::string w =
      R"({"shareId":"s","kind":"chat","version":2,"wrappedPrivateKey":"k","ownerUsername":"o",)";
  run({
      {served, R"({"keys":[]})", R"({"keys":[]})"},
      {served, R"({"keys":null})", "invalid type: null, expected a sequence at line 1 column 12"},
      {served, R"({})", "missing field `keys` at line 1 column 2"},
      {wrap, w + R"("signerUsername":null})",
       R"({"shareId":"s","kind":"chat","version":2,"wrappedPrivateKey":"k","ownerUsername":"o","signerUsername":null,"signerPublicKeyArmored":null,"shareFingerprint":null})"},
      {wrap, R"({"shareId":"s","kind":"chat","version":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 41"},
      {wrap, R"({"shareId":"s","version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 35"},
      {wrap, R"({"version":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 14"},
      {wrap, R"({"kind":"chat"})", "missing field `shareId` at line 1 column 15"},
      {wrap, R"(["s","chat",1,"k","o",null,null,"fp"])",
       R"({"shareId":"s","kind":"chat","version":1,"wrappedPrivateKey":"k","ownerUsername":"o","signerUsername":null,"signerPublicKeyArmored":null,"shareFingerprint":"fp"})"},
      {wrap, R"(["s","chat",1,"k","o",null,null])",
       "invalid length 7, expected struct ServedWrap with 8 elements at line 1 column 32"},
      {outcome<PublicKeyResponse>, R"({"publicKeyArmored":"K","fingerprint":"ab"})",
       R"({"publicKeyArmored":"K"})"},
      {outcome<PublicKeyResponse>, R"([])",
       "invalid length 0, expected struct PublicKeyResponse with 1 element at line 1 column 2"},
  });
}

TEST(ShareKeys, WrapBody) {
  WrapBody b;
  b.share = "s";
  b.version = 3;
  b.kind = "chat";
  b.member = "bob";
  b.signer = "alice";
  b.memberFingerprint = std::string(40, 'a');
  b.shareFingerprint = std::string(64, 'b');
  b.privateKey = base::SecretString(
      "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nxcA\n-----END PGP PRIVATE KEY BLOCK-----\n");
  auto text = write_wrap_body(b);
  const std::string want =
      R"({"v":1,"share":"s","version":3,"kind":"chat","member":"bob","signer":"alice","memberFingerprint":")" +
      std::string(40, 'a') + R"(","shareFingerprint":")" + std::string(64, 'b') +
      R"(","privateKey":"-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nxcA\n-----END PGP PRIVATE KEY BLOCK-----\n"})";
  EXPECT_EQ(text.view(), want);
  auto back = parse_wrap_body(text.view());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->privateKey, b.privateKey);
  EXPECT_EQ(back->v, 1u);
  // A body with another format number still reads; the check refuses it later.
  std::string v2 = std::string(text.view());
  v2.replace(5, 1, "2");
  EXPECT_EQ(parse_wrap_body(v2)->v, 2u);
  EXPECT_EQ(error_text(parse_wrap_body(R"({"share":"s"})").error()),
            "missing field `v` at line 1 column 13");
  EXPECT_EQ(error_text(parse_wrap_body("{\"v\":1,\"share\":\"\xC3\x28\"}").error()),
            "invalid unicode code point at line 1 column 19");
}

TEST(ShareKeys, Results) {
  EXPECT_EQ(write(ShareLoadResult{"s", 4294967295u, "o", true, std::nullopt}),
            R"({"shareId":"s","version":4294967295,"owner":"o","ok":true})");
  EXPECT_EQ(write(ShareLoadResult{"s", 1, "o", false, WrapCheckReason::NotForThisKey}),
            R"({"shareId":"s","version":1,"owner":"o","ok":false,"reason":"not_for_this_key"})");
  EXPECT_EQ(share_check_failed_line("s", 2, WrapCheckReason::BadWrap),
            "share key check failed: share s v2 (bad_wrap)");
  EXPECT_EQ(write(VerifiedText{"hi", SigVerdict::Good}), R"({"text":"hi","sig":"good"})");
  EXPECT_EQ(write(KeyInfo{{"A <a@x>"}, "ab", false, true}),
            R"({"userIds":["A <a@x>"],"fingerprint":"ab","isPrivate":false,"canEncrypt":true})");
  EXPECT_EQ(write(std::vector<ShareFingerprint>{{"s", 1, "f"}}),
            R"([{"shareId":"s","version":1,"fingerprint":"f"}])");
  EXPECT_EQ(write(GeneratedKey{"P", "S", "f"}),
            R"({"publicKeyArmored":"P","privateKeyArmored":"S","fingerprint":"f"})");
  EXPECT_EQ(write(ShareKeyPublic{"P", "f"}), R"({"publicKeyArmored":"P","fingerprint":"f"})");
}

TEST(ServiceAnswers, Reading) {
  const auto session = outcome<SessionAnswer>;
  const auto account = outcome<Account>;
  run({
      {session, "{}", R"({"id":"","receivedBytes":0,"done":null})"},
      {session, "[]", R"({"id":"","receivedBytes":0,"done":null})"},
      {session, R"(["u",5])", R"({"id":"u","receivedBytes":5,"done":null})"},
      {session, R"({"done":null,"receivedBytes":9})", R"({"id":"","receivedBytes":9,"done":null})"},
      {session, R"({"done":{}})", "missing field `id` at line 1 column 10"},
      {session, R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {session, R"({"receivedBytes":null})",
       "invalid type: null, expected u64 at line 1 column 21"},
      {session, R"({"done":"f"})",
       "invalid type: string \"f\", expected struct DoneId at line 1 column 11"},
      {account, R"({"quota":{"usedBytes":1,"limitBytes":2}})",
       "missing field `isReadOnly` at line 1 column 39"},
      {account, R"({"quota":{"usedBytes":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 24"},
      {account, R"({"quota":[1,2,true]})",
       R"({"quota":{"usedBytes":1,"limitBytes":2,"isReadOnly":true}})"},
      {account, R"({"quota":5})",
       "invalid type: integer `5`, expected struct Quota at line 1 column 10"},
      {outcome<Bundle>, R"({"mail":"x","filesMutate":"tok","admin":"y"})",
       R"({"filesMutate":"tok"})"},
      {outcome<Bundle>, R"(["tok","more"])", "trailing characters at line 1 column 8"},
      {outcome<Created>, R"({})", "missing field `id` at line 1 column 2"},
      {outcome<Detail>, R"(7)",
       "invalid type: integer `7`, expected struct Detail at line 1 column 1"},
  });
}

TEST(ServiceAnswers, DetailBlobWithoutCopy) {
  std::string storage;
  std::string body = R"({"name":"x","ciphertextBlob":"QUJD+w=="})";
  auto plain = parse_detail_blob(body, storage);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, "QUJD+w==");
  EXPECT_GE(plain->data(), body.data());
  EXPECT_LT(plain->data(), body.data() + body.size());
  std::string escaped = R"(["QUJD\/w=="])";
  auto copied = parse_detail_blob(escaped, storage);
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(*copied, "QUJD/w==");
  // Same errors as the record reader.
  for (std::string bad :
       {R"({})", R"([])", R"(7)", R"({"ciphertextBlob":"a","ciphertextBlob":"b"})",
        R"({"ciphertextBlob":1})", R"({"ciphertextBlob":"a"} x)"}) {
    auto a = parse_detail_blob(bad, storage);
    auto b = parse_detail(bad);
    ASSERT_FALSE(a.has_value()) << bad;
    ASSERT_FALSE(b.has_value()) << bad;
    EXPECT_EQ(error_text(a.error()), error_text(b.error())) << bad;
  }
}

TEST(ServiceAnswers, Writing) {
  UploadSessionRequest replace;
  replace.sizeBytes = 5;
  replace.replaces = "f1";
  EXPECT_EQ(serialize_upload_session_request(replace), R"({"sizeBytes":5,"replaces":"f1"})");
  UploadSessionRequest fresh{"H", 10, "p", "op", std::nullopt, std::nullopt};
  EXPECT_EQ(serialize_upload_session_request(fresh),
            R"({"headersBlob":"H","sizeBytes":10,"parentId":"p","opId":"op"})");
  replace.expectedVersion = 4;
  EXPECT_EQ(write(replace), R"({"sizeBytes":5,"replaces":"f1","expectedVersion":4})");

  auto w = make_web_response(
      200, {{"Content-Type", "application/json"}, {"X-Bad", "caf\xC3\xA9"}, {"X-Tab", "a\tb"}},
      "ok \xFF\xC3(\xE2\x82 end");
  EXPECT_EQ(
      serialize_web_response(w),
      "{\"status\":200,\"headers\":[[\"content-type\",\"application/json\"],[\"x-tab\",\"a\\tb\"]],"
      "\"body\":\"ok \xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD end\"}");
  EXPECT_EQ(serialize_web_response(make_web_response(204, {}, "")),
            R"({"status":204,"headers":[],"body":""})");
  EXPECT_EQ(finished_upload_body(SessionAnswer{"u", 0, DoneId{"file9"}}), R"({"id":"file9"})");
  EXPECT_EQ(finished_upload_body(SessionAnswer{}), R"({"id":""})");
}

}  // namespace
}  // namespace quillmere::records::testing
