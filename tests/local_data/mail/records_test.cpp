// Boards, contacts and contact keys (keys made by GnuPG), and the records of outside mail
// accounts with their own keys, through command-probe on a real store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local_data/mail/fixture.hpp"
#include "peers/gnupg_home.hpp"
#include "store/contacts.hpp"
#include "store/external_accounts.hpp"

namespace quillmere::local_data::test {
namespace {

using Ids = std::vector<std::string>;

// A key pair made by gpg (EdDSA with a Curve25519 encryption subkey) under a passphrase.
struct GpgKey {
  std::string fingerprint, public_armored, secret_armored;
};
GpgKey gpg_key(const quillmere::testing::GnupgHome& g, const std::string& uid,
               const std::string& pass) {
  auto made = g.gpg_with_passphrase(pass, {"--quick-gen-key", uid, "future-default", "default", "never"});
  EXPECT_EQ(made.status, 0) << made.err;
  GpgKey k;
  auto listed = g.gpg({"--with-colons", "--list-keys", uid});
  auto at = listed.out.find("\nfpr:");
  if (at != std::string::npos) {
    auto start = listed.out.find_first_not_of(':', at + 5);
    k.fingerprint = listed.out.substr(start, listed.out.find(':', start) - start);
    for (char& c : k.fingerprint) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  k.public_armored = g.gpg({"--armor", "--export", uid}).out;
  k.secret_armored = g.gpg_with_passphrase(pass, {"--armor", "--export-secret-keys", uid}).out;
  return k;
}

TEST(Boards, UpsertsKeepFirstFactsAndDeletionsTakeTheirRows) {
  OpenStore s;
  auto& p = s.p;
  auto board = [](const std::string& id, const std::string& created, const std::string& last,
                  int unread) {
    return "{\"board\":{\"id\":" + q(id) + ",\"label\":null,\"state\":\"active\",\"createdAt\":" +
           q(created) + ",\"lastMessageAt\":" + (last.empty() ? "null" : q(last)) +
           ",\"unread\":" + std::to_string(unread) + ",\"membersJson\":\"[]\"}}";
  };
  EXPECT_EQ(p.call("store_board_unread_total"), "ok:0");
  ASSERT_EQ(p.call("store_upsert_board", board("b1", "2026-01-01", "2026-03-01", 2)), "ok:null");
  ASSERT_EQ(p.call("store_upsert_board", board("b2", "2026-02-01", "", 3)), "ok:null");
  ASSERT_EQ(p.call("store_upsert_board", board("b2", "2099-01-01", "", 4)), "ok:null");
  EXPECT_EQ(p.call("store_list_boards"),
            R"(ok:[{"id":"b1","label":null,"state":"active","createdAt":"2026-01-01","lastMessageAt":"2026-03-01","unread":2,"membersJson":"[]"},)"
            R"({"id":"b2","label":null,"state":"active","createdAt":"2026-02-01","lastMessageAt":null,"unread":4,"membersJson":"[]"}])");
  EXPECT_EQ(p.call("store_board_unread_total"), "ok:6");

  auto message = [](const std::string& id, const std::string& board, const std::string& body,
                    bool read, const std::string& read_by) {
    return "{\"message\":{\"id\":" + q(id) + ",\"boardId\":" + q(board) +
           ",\"sender\":\"ben\",\"mine\":true,\"date\":\"d\",\"createdAt\":" + q(id) +
           ",\"isRead\":" + (read ? "true" : "false") + ",\"body\":" + q(body) +
           ",\"attachmentsJson\":\"[]\",\"readByJson\":" + read_by + ",\"sigStatus\":\"good\"}}";
  };
  ASSERT_EQ(p.call("store_upsert_board_message", message("m2", "b1", "<script>x</script>", false, "null")), "ok:null");
  ASSERT_EQ(p.call("store_upsert_board_message", message("m1", "b1", "first", false, "null")), "ok:null");
  ASSERT_EQ(p.call("store_upsert_board_message", message("m2", "b1", "changed", true, q("[\"ann\"]"))), "ok:null");
  ASSERT_EQ(p.call("store_upsert_board_message", message("o1", "b2", "other", false, "null")), "ok:null");
  std::string listed = p.call("store_list_board_messages", R"({"boardId":"b1"})");
  EXPECT_EQ(ids_of(listed), (Ids{"m1", "m2"}));
  EXPECT_NE(listed.find(R"("isRead":true,"body":"<script>x</script>","forwardedFrom":null,"attachmentsJson":"[]","readByJson":"[\"ann\"]")"),
            std::string::npos) << listed;
  ASSERT_EQ(p.call("store_set_board_message_status", R"({"id":"m2","isRead":false})"), "ok:null");
  EXPECT_EQ(s.text("SELECT is_read || coalesce(read_by_json,'-') FROM board_messages WHERE id='m2'"), "0-");

  // Attachments: written once; bad Base64 answered before the store is looked at.
  const std::string put = R"({"id":"a1","boardMessageId":"m1","filename":"x.txt","mime":"text/plain","contentB64":)";
  ASSERT_EQ(p.call("store_put_board_attachment", put + "\"aGk=\\n\"}"), "ok:null");
  ASSERT_EQ(p.call("store_put_board_attachment", put + "\"b3RoZXI=\"}"), "ok:null");
  EXPECT_EQ(p.call("store_put_board_attachment", put + "\"a*\"}"), "err:bad base64");
  EXPECT_EQ(p.call("store_board_attachment", R"({"id":"a1"})"),
            R"(ok:{"filename":"x.txt","mime":"text/plain","contentB64":"aGk="})");
  EXPECT_EQ(p.call("store_board_attachment", R"({"id":"zz"})"), "ok:null");
  ASSERT_EQ(p.call("store_put_board_attachment",
                   R"({"id":"a2","boardMessageId":"o1","filename":"../../.config/y","mime":"m","contentB64":""})"), "ok:null");
  EXPECT_EQ(s.text("SELECT filename FROM board_attachments WHERE id='a2'"), "y");  // no folders kept

  ASSERT_EQ(p.call("store_mark_board_read", R"({"boardId":"b1"})"), "ok:null");
  EXPECT_EQ(s.count("SELECT unread FROM boards WHERE id='b1'"), 0);
  EXPECT_EQ(s.count("SELECT min(is_read) FROM board_messages WHERE board_id='b1'"), 1);
  ASSERT_EQ(p.call("store_mark_board_read", R"({"boardId":"nope"})"), "ok:null");

  // Deleting a board takes its messages and their attachments, nothing of another board.
  ASSERT_EQ(p.call("store_delete_board", R"({"id":"b1"})"), "ok:null");
  EXPECT_EQ(s.text("SELECT group_concat(id) FROM board_attachments"), "a2");
  EXPECT_EQ(p.call("store_board_message_ids", R"({"boardId":"b1"})"), "ok:[]");
  auto logged = s.count("SELECT count(*) FROM deletion_log");
  ASSERT_EQ(p.call("store_delete_board", R"({"id":"b1"})"), "ok:null");
  EXPECT_EQ(s.count("SELECT count(*) FROM deletion_log"), logged);
  ASSERT_EQ(p.call("store_prune_boards", R"({"keepIds":["b2"]})"), "ok:null");
  EXPECT_EQ(ids_of(p.call("store_list_boards")), Ids{"b2"});
  ASSERT_EQ(p.call("store_prune_boards", R"({"keepIds":[]})"), "ok:null");
  EXPECT_EQ(p.call("store_list_boards"), "ok:[]");
  EXPECT_EQ(s.count("SELECT count(*) FROM board_attachments"), 0);
}

TEST(Contacts, PendingCardsSurviveReconcileOfFortyThousand) {
  OpenStore s;
  auto& p = s.p;
  ASSERT_EQ(p.call("store_upsert_contact", R"({"id":"local:1","blob":"mine","updatedAt":"2026-05","pending":true})"), "ok:null");
  ASSERT_EQ(p.call("store_upsert_contact", R"({"id":"c5","blob":"edited","updatedAt":"2026-04","pending":true})"), "ok:null");
  ASSERT_EQ(p.call("store_upsert_contact", R"({"id":"stale","blob":"s","updatedAt":"2020","pending":false})"), "ok:null");

  std::string rows = "{\"rows\":[";
  for (int i = 0; i < 40000; ++i)
    rows += std::string(i ? "," : "") + "{\"id\":\"c" + std::to_string(i) + "\",\"blob\":\"server" +
            std::to_string(i) + "\",\"updatedAt\":\"2026-01\"}";
  ASSERT_EQ(p.call("store_reconcile_contacts", rows + "]}"), "ok:null");
  EXPECT_EQ(s.count("SELECT count(*) FROM contacts"), 40001);
  EXPECT_EQ(s.text("SELECT blob FROM contacts WHERE id='c5'"), "edited");
  EXPECT_EQ(s.count("SELECT count(*) FROM contacts WHERE id IN ('stale')"), 0);
  EXPECT_EQ(s.count("SELECT rows FROM deletion_log WHERE what='contact'"), 1);
  std::string listed = p.call("store_list_contacts");
  EXPECT_TRUE(listed.starts_with(R"(ok:[{"id":"local:1","blob":"mine","updatedAt":"2026-05","pending":true},)"
                                 R"({"id":"c5","blob":"edited","updatedAt":"2026-04","pending":true},)"
                                 R"({"id":"c)")) << listed.substr(0, 200);
  EXPECT_NE(listed.find(R"("pending":false)"), std::string::npos);

  // Promotion onto an existing id replaces that card; clearing and deleting unknown ids is quiet.
  ASSERT_EQ(p.call("store_promote_contact", R"({"localId":"local:1","serverId":"c7"})"), "ok:null");
  EXPECT_EQ(s.text("SELECT blob || pending FROM contacts WHERE id='c7'"), "mine0");
  EXPECT_EQ(s.count("SELECT count(*) FROM contacts WHERE id='local:1'"), 0);
  ASSERT_EQ(p.call("store_clear_contact_pending", R"({"id":"c5"})"), "ok:null");
  ASSERT_EQ(p.call("store_clear_contact_pending", R"({"id":"nope"})"), "ok:null");
  ASSERT_EQ(p.call("store_delete_contact", R"({"id":"nope"})"), "ok:null");
  ASSERT_EQ(p.call("store_delete_contact", R"({"id":"c7"})"), "ok:null");
  ASSERT_EQ(p.call("store_upsert_contact", R"({"id":"keep","blob":"k","updatedAt":"1","pending":true})"), "ok:null");
  ASSERT_EQ(p.call("store_reconcile_contacts", R"({"rows":[]})"), "ok:null");
  EXPECT_EQ(s.text("SELECT group_concat(id) FROM contacts"), "keep");
}

TEST(ContactKeys, GpgMadeKeysStoredByLowerCaseAddressAndReadByRnp) {
  OpenStore s;
  auto& p = s.p;
  quillmere::testing::GnupgHome g;
  GpgKey cara = gpg_key(g, "Cara <cara@example.org>", "cara pass");
  GpgKey dan = gpg_key(g, "Dan <dan@example.org>", "dan pass");
  ASSERT_EQ(cara.fingerprint.size(), 40u);
  const std::string keys = "{\"keys\":[{\"email\":\"CARA@Example.ORG\",\"publicKey\":" + q(dan.public_armored) +
                           "},{\"email\":\"cara@example.org\",\"publicKey\":" + q(cara.public_armored) +
                           "},{\"email\":\"ÉMILE@example.org\",\"publicKey\":" + q(dan.public_armored) +
                           "},{\"email\":\"none@example.org\",\"publicKey\":\"\"}]}";
  ASSERT_EQ(p.call("store_sync_contact_keys", keys), "ok:null");
  EXPECT_EQ(s.text("SELECT group_concat(email) FROM (SELECT email FROM contact_keys ORDER BY email)"),
            "cara@example.org,émile@example.org");
  // The sender lookup the mail verification uses finds the later key, which RNP reads.
  auto stored = must(must(store::contact_key_for_email(s.db, "Cara@EXAMPLE.org")));
  EXPECT_EQ(must(crypto::crypto_parse_public_key(stored)).fingerprint, cara.fingerprint);

  // The account key check: own key, a gpg key, damaged armour, no key unlocked.
  const std::string ann_pub = must(crypto::armored_public_key(must(crypto::Cert::parse(ann().publicKeyArmored))));
  EXPECT_EQ(p.call("crypto_matches_account", "{\"publicKeyArmored\":" + q(ann_pub) + "}"), "ok:true");
  EXPECT_EQ(p.call("crypto_matches_account", "{\"publicKeyArmored\":" + q(cara.public_armored) + "}"), "ok:false");
  EXPECT_EQ(p.call("crypto_matches_account", R"({"publicKeyArmored":"-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nAAAA\n"})"),
            "err:parse key");
  ASSERT_EQ(p.call("store_sync_contact_keys", R"({"keys":[]})"), "ok:null");
  EXPECT_EQ(s.count("SELECT count(*) FROM contact_keys"), 0);
  ASSERT_EQ(p.call("crypto_lock"), "ok:null");
  EXPECT_EQ(p.call("crypto_matches_account", "{\"publicKeyArmored\":" + q(ann_pub) + "}"), "err:locked");
}

std::string account_json(const std::string& in_host, const std::string& in_pass,
                         const std::string& smtp_pass, const std::string& extra = "") {
  return "{\"label\":\"Work\",\"email\":\"me@example.org\",\"protocol\":\"imap\",\"inHost\":" +
         q(in_host) + ",\"inPort\":993,\"inSecurity\":\"tls\",\"inUsername\":\"me\",\"inPassword\":" +
         q(in_pass) + ",\"smtpHost\":\"smtp.example.org\",\"smtpPort\":465,\"smtpSecurity\":\"tls\","
         "\"smtpUsername\":\"me\",\"smtpPassword\":" + q(smtp_pass) + extra + "}";
}

TEST(ExternalAccounts, SecretsStayInTheStoreAndFollowTheirServers) {
  OpenStore s;
  auto& p = s.p;
  const std::string in_secret = "in-Secret-7f3a", smtp_secret = "smtp-Secret-91c2";
  std::string a = p.call("store_add_external_account",
                         "{\"account\":" + account_json("imap.example.org", in_secret, smtp_secret,
                                                        ",\"tlsPinnedCert\":[48,130,1]") + "}");
  std::string b = p.call("store_add_external_account",
                         "{\"account\":" + account_json("imap.example.org", in_secret, smtp_secret) + "}");
  ASSERT_EQ(a.size(), 3u + 34u) << a;
  ASSERT_NE(a, b);
  const std::string id = a.substr(4, 32);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string listed = p.call("store_list_external_accounts");
  EXPECT_EQ(ids_of(listed).size(), 2u);
  EXPECT_EQ(listed.find("Secret"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("tlsPinnedCert"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("Password"), std::string::npos) << listed;

  auto config = [&] { return must(must(store::external_account(s.db, id))); };
  auto args = [&](const std::string& account) {
    return "{\"id\":" + q(id) + ",\"account\":" + account + "}";
  };
  // Same servers, empty passwords: both kept, and the pin too.
  ASSERT_EQ(p.call("store_update_external_account", args(account_json("IMAP.example.org", "", ""))), "ok:null");
  EXPECT_EQ(config().inPassword.view(), in_secret);
  EXPECT_EQ(config().smtpPassword.view(), smtp_secret);
  EXPECT_EQ(config().tlsPinnedCert, (std::optional<store::Bytes>{{48, 130, 1}}));
  // Another incoming host: its stored password and the pin are dropped; the other server keeps its own.
  ASSERT_EQ(p.call("store_update_external_account", args(account_json("mail.attacker.test", "", ""))), "ok:null");
  EXPECT_EQ(config().inPassword.view(), "");
  EXPECT_EQ(config().smtpPassword.view(), smtp_secret);
  EXPECT_EQ(config().tlsPinnedCert, std::nullopt);
  ASSERT_EQ(p.call("store_update_external_account", args(account_json("mail.attacker.test", "new-in", "new-smtp"))), "ok:null");
  EXPECT_EQ(config().inPassword.view(), "new-in");
  EXPECT_EQ(config().smtpPassword.view(), "new-smtp");
  ASSERT_EQ(p.call("store_update_external_account", "{\"id\":\"nope\",\"account\":" + account_json("h", "x", "y") + "}"), "ok:null");

  // The pin: set, empty (stored as an empty certificate), cleared; a byte above 255 is refused.
  ASSERT_EQ(p.call("store_set_pinned_cert", "{\"id\":" + q(id) + ",\"der\":[1,2]}"), "ok:null");
  EXPECT_EQ(config().tlsPinnedCert, (std::optional<store::Bytes>{{1, 2}}));
  ASSERT_EQ(p.call("store_set_pinned_cert", "{\"id\":" + q(id) + ",\"der\":[]}"), "ok:null");
  EXPECT_EQ(config().tlsPinnedCert, std::optional<store::Bytes>{store::Bytes{}});
  EXPECT_TRUE(p.call("store_set_pinned_cert", "{\"id\":" + q(id) + ",\"der\":[256]}").starts_with("err:invalid args `der`"));
  ASSERT_EQ(p.call("store_set_pinned_cert", "{\"id\":" + q(id) + "}"), "ok:null");
  EXPECT_EQ(config().tlsPinnedCert, std::nullopt);

  // The account's own key, made by gpg: it must unlock before anything is stored.
  quillmere::testing::GnupgHome g;
  GpgKey own = gpg_key(g, "Work <me@example.org>", "key-Pass-55d1");
  auto set_key = [&](const std::string& key, const std::string& pass) {
    return p.call("store_set_external_key",
                  "{\"accountId\":" + q(id) + ",\"privateKey\":" + q(key) + ",\"passphrase\":" + q(pass) + "}");
  };
  EXPECT_EQ(p.call("store_has_external_key", "{\"accountId\":" + q(id) + "}"), "ok:false");
  ASSERT_EQ(set_key(own.secret_armored, "key-Pass-55d1"), "ok:null");
  const std::string unlock_failed = "err:Couldn't unlock that key. Check the key and passphrase (";
  EXPECT_EQ(set_key(own.secret_armored, "wrong-Pass-0000"), unlock_failed + "wrong passphrase).");
  EXPECT_EQ(set_key(own.public_armored, "x"), unlock_failed + "not a private key).");
  EXPECT_EQ(set_key("-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nAA==\n", "x"), unlock_failed + "parse private key).");
  auto key = must(must(store::external_key(s.db, id)));
  EXPECT_EQ(key.pgp_passphrase.view(), "key-Pass-55d1");
  EXPECT_EQ(key.pgp_private.view(), own.secret_armored);
  EXPECT_EQ(must(crypto::crypto_parse_public_key(key.pgp_public)).fingerprint, own.fingerprint);
  EXPECT_EQ(p.call("store_has_external_key", "{\"accountId\":" + q(id) + "}"), "ok:true");

  // No secret reaches the application log.
  std::string log = read_file(p.log_dir() / "app.log");
  for (const std::string& secret : {in_secret, smtp_secret, std::string("new-in"), std::string("key-Pass-55d1"),
                                    std::string("wrong-Pass-0000")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;

  // Removing the account removes its key; removing a key alone keeps the account.
  const std::string other = b.substr(4, 32);
  ASSERT_EQ(p.call("store_delete_external_key", "{\"accountId\":" + q(other) + "}"), "ok:null");
  ASSERT_EQ(p.call("store_delete_external_account", "{\"id\":" + q(id) + "}"), "ok:null");
  EXPECT_EQ(p.call("store_has_external_key", "{\"accountId\":" + q(id) + "}"), "ok:false");
  EXPECT_EQ(s.count("SELECT count(*) FROM external_keys"), 0);
  EXPECT_EQ(ids_of(p.call("store_list_external_accounts")), Ids{other});
  ASSERT_EQ(p.call("store_delete_external_account", R"({"id":"nope"})"), "ok:null");

  // A bad key is answered even with no store open.
  ASSERT_EQ(p.call("sign_out"), "ok:null");
  EXPECT_EQ(set_key(own.secret_armored, "wrong-Pass-0000"), unlock_failed + "wrong passphrase).");
  EXPECT_EQ(set_key(own.secret_armored, "key-Pass-55d1"), "err:store not open");
}

}  // namespace
}  // namespace quillmere::local_data::test
