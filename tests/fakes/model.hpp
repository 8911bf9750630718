// A stateful model of the Quillmere service's API, served over the fake service's HTTPS.
//
// It keeps users, their sessions and anti-forgery tokens, one-time codes, devices, profiles,
// mailboxes and mail, files and folders with content and upload sessions, shares with members
// and wraps, chat boards and contacts, and builds each user's change feed from that state:
//
//   fakes::FakeService svc(net::testing::test_ca());
//   fakes::ServiceModel model;
//   model.attach(svc);
//   model.add_user({.username = "alice", .public_key = pub, .private_key = priv});
//   ... the client signs in with model.sign_in_code("alice") ...
//
// Several users at once: every request acts as the user of its session cookie. Faults can be
// put on any route (see Fault). With a state folder, the state survives a restart (upload
// sessions in progress excepted). The README lists the behaviour chosen where the service's is
// not known.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_service.hpp"
#include "fakes/model_state.hpp"

namespace quillmere::fakes {

struct UserSpec {
  std::string username;
  std::string public_key;                  // armored
  std::optional<std::string> private_key;  // armored, passphrase-protected; none: not kept
  std::string display_name;                // "" takes the user name
  std::string email;                       // "" takes "{username}@quillmere.com"
  // Permission flags; the default set turns on everything but the paid extras.
  std::map<std::string, bool> permissions = {
      {"notes", true},          {"boards", true},   {"contacts", true},
      {"drive", true},          {"external_accounts", true},
      {"blocked_senders", true}, {"image_proxy", true}, {"settings_signature", true},
      {"settings_ooo", true},   {"settings_other_defaults", true},
      {"shared_folder_owner", true}};
  std::uint64_t quota_bytes = std::uint64_t{10} << 30;
};

// A fault on matching requests. path is exact, or a prefix when it ends in "*".
struct Fault {
  std::string method = "*";
  std::string path;
  std::optional<int> status;          // answer this status with {"error":"injected"}
  std::chrono::milliseconds delay{0};  // before the answer's head
  Reply::Drop drop = Reply::Drop::None;
  bool malformed = false;     // a 200 answer whose body is not JSON
  bool stall_cursor = false;  // change feed: the page's nextSeq stays at the asked cursor
  bool apply = false;         // the request still changes the state (a lost answer)
  int times = -1;             // requests it hits; -1 until cleared
};

// A message put straight into a mailbox (as if it had arrived).
struct MailSpec {
  std::string folder = "Inbox";
  std::optional<std::string> parent_id;  // a mail folder of the mailbox
  std::string headers_blob;              // armored, as the client reads it
  std::string body_blob;
  bool is_read = false;
  std::optional<std::string> flag;
};

// One mail copy the service handed to the outside world.
struct OutsideMail {
  std::string sender;
  std::string kind;  // "plaintext", "encrypted" or "signed"
  std::string json;  // the field as it arrived
};

class ServiceModel {
 public:
  // Without a folder the state lives in memory only.
  explicit ServiceModel(std::optional<std::filesystem::path> state_dir = std::nullopt);
  ~ServiceModel();
  ServiceModel(const ServiceModel&) = delete;
  ServiceModel& operator=(const ServiceModel&) = delete;

  // Routes every API path of the service, the update manifest and the test-only paths under
  // "/__test/" to the model.
  void attach(FakeService& svc);
  Reply handle(const Request& r);

  // ---- users ----
  void add_user(const UserSpec& wanted);
  bool has_user(std::string_view username) const;
  std::string mailbox_of(std::string_view username) const;  // the primary mailbox id
  // Gives another user the mailbox as a shared mailbox (its mail joins their change feed).
  void share_mailbox(std::string_view mailbox_id, std::string_view username);

  // ---- state put in place directly (as if it had happened earlier) ----
  // Answers the new message's id; it joins the change feed of everyone who sees the mailbox.
  std::string add_mail(std::string_view mailbox_id, const MailSpec& mail);
  // Answers the new folder's or file's id; owner's tree, top level when parent is none.
  std::string add_folder(std::string_view owner, std::optional<std::string> parent,
                         std::string headers_blob);
  std::string add_file(std::string_view owner, std::optional<std::string> parent,
                       std::string headers_blob, std::string content);
  // The message as the service holds it now, or none.
  std::optional<model::Message> message(std::string_view id) const;
  std::optional<model::FileRow> file(std::string_view id) const;

  // ---- one-time codes (never sent anywhere; tests and the developer read them here) ----
  // The code of the latest sign-in request that is still usable, or none.
  std::optional<std::string> sign_in_code(std::string_view username) const;
  // The code of a confirmation ("passphrase", "delete", "external-email", "totp").
  std::optional<std::string> action_code(std::string_view username, std::string_view action) const;

  // ---- faults ----
  void inject(Fault f);
  void clear_faults();

  // ---- inspection ----
  std::int64_t cursor() const;  // the last sequence number given to a change
  std::vector<OutsideMail> outside_mail() const;
  std::size_t message_count(std::string_view mailbox_id) const;
  std::optional<std::string> file_content(std::string_view file_id) const;
  void set_manifest(std::string json);
  void set_page_size(std::size_t n);

  // Writes the state to the state folder now (also done after every change).
  void save() const;

  struct Impl;
  // Changes the state directly under the model's lock (seeding, tests of odd states); the state
  // is saved afterwards.
  void edit(const std::function<void(Impl&)>& change);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillmere::fakes
