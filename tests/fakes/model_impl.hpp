// Inside the service model: the state behind one lock, the request context and the handlers of
// each family of endpoints (model_*.cpp).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/model.hpp"
#include "fakes/model_state.hpp"
#include "records/json.hpp"
#include "records/service.hpp"
#include "records/sync.hpp"

namespace quillmere::fakes {

using records::Value;

// JSON values for answers.
namespace j {
Value null();
Value s(std::string v);
inline Value s(const char* v) { return s(std::string(v)); }
Value s(const std::optional<std::string>& v);
Value i(std::int64_t v);
Value b(bool v);
Value a(std::vector<Value> v = {});
Value o(std::initializer_list<std::pair<const std::string, Value>> members);
std::string text(const Value& v);
}  // namespace j

// Members of a request's JSON body.
std::optional<std::string> str_of(const Value* v, std::string_view key);
std::optional<bool> bool_of(const Value* v, std::string_view key);
std::optional<std::int64_t> int_of(const Value* v, std::string_view key);
const Value::Array* array_of(const Value* v, std::string_view key);

std::string now_text();
std::string percent_decode(std::string_view s);

// One request on its way through the model.
struct Call {
  const Request& req;
  std::vector<std::string> seg;  // the path's segments after "/api/", percent-decoded
  model::Session* session = nullptr;
  model::User* user = nullptr;
  std::optional<Value> body;  // the body when it is JSON
  std::vector<std::string> cookies;  // Set-Cookie values of the answer
  bool stall_cursor = false;

  const Value* json() const { return body ? &*body : nullptr; }
  const std::string& me() const { return user->username; }
  std::size_t n() const { return seg.size(); }
  bool is(std::string_view method) const { return req.method == method; }
  std::string at(std::size_t i) const { return i < seg.size() ? seg[i] : std::string(); }
};

// A posted message: JSON, or a form with its JSON in the part "payload" and one part a blob,
// named "blobs[<key>]". Empty when the form, or its payload, does not read; the payload is
// empty when a form has none.
struct PostedMessage {
  std::optional<Value> payload;
  std::map<std::string, std::string> blobs;
};
std::optional<PostedMessage> read_posted_message(const Call& c);

Reply answer(int status, const Value& v);
Reply ok(const Value& v);
Reply error(int status, std::string_view code);
Reply no_content();

struct ServiceModel::Impl {
  struct Code {
    std::string username;
    std::string purpose;  // "sign-in", "passphrase", "delete", "external-email", "totp"
    std::string code;
    std::chrono::steady_clock::time_point expires;
    int failures = 0;
    bool used = false;
  };
  // A send request as it arrived, and a passphrase-protected message (model_send.cpp).
  struct SentRequest {
    std::string sender;
    std::string json;
    std::map<std::string, std::string> blobs;  // blob key -> bytes
  };
  struct ExternalMessage {
    std::string id, sender, recipient, ciphertext, verifier;
    std::optional<std::string> hint;
    std::int64_t ttlDays = 0;
    std::string expiresAt;
  };
  struct Upload {
    std::string id;
    std::string owner;
    records::UploadSessionRequest request;
    std::string content;
  };

  mutable std::mutex mu;
  model::State st;
  std::map<std::string, std::string> blobs;  // "file:{id}", "att:{id}", "board:{id}"
  std::vector<Code> codes;
  std::vector<std::chrono::steady_clock::time_point> code_requests;
  std::map<std::string, Upload> uploads;
  std::vector<Fault> faults;
  std::vector<OutsideMail> outside;
  std::vector<SentRequest> sends;
  std::vector<ExternalMessage> external_sent;
  std::optional<std::filesystem::path> dir;
  std::size_t page_size = 100;

  Reply handle(const Request& r);

  // ---- helpers (model.cpp) ----
  std::string new_id(std::string_view prefix);
  std::int64_t bump() { return ++st.seq; }
  model::User* user(std::string_view name);
  model::Session* session_of(const Request& r);
  model::Session& new_session(Call& c, std::optional<std::string> username);
  std::string issue_code(std::string_view username, std::string_view purpose);
  // Checks a code of the purpose; true uses it up.
  bool take_code(std::string_view username, std::string_view purpose, std::string_view code);
  void save_locked() const;
  void load();
  Reply dispatch(Call& c);
  void add_user_locked(const UserSpec& wanted);
  void remove_user_locked(const std::string& username);

  // ---- families ----
  Reply auth(Call& c);      // /api/auth/*
  Reply account(Call& c);   // /api/account*, /api/settings/*
  Reply devices(Call& c);   // /api/devices*
  Reply keys(Call& c);      // /api/keys/*
  Reply sync(Call& c);      // /api/sync/changes
  Reply mailbox(Call& c);   // /api/mailbox/*, /api/mailboxes/*
  Reply files(Call& c);     // /api/files*
  Reply folders(Call& c);   // /api/folders*
  Reply shares(Call& c);    // /api/shares/*
  Reply boards(Call& c);    // /api/boards*
  Reply contacts(Call& c);  // /api/contacts*
  Reply image_proxy(Call& c);  // /api/image-proxy* (model_image_proxy.cpp)
  Reply test_only(const Request& r);
  Reply test_mail(const Request& r);  // /__test/mail (model_image_proxy.cpp)
  Reply external_messages(Call& c);   // /api/external-messages (model_send.cpp)
  // /api/mailboxes (but the overview), /api/aliases, /api/domains, /api/blocklist,
  // /api/settings/inbound-form and /api/settings/overrides (model_settings.cpp).
  Reply mail_settings(Call& c);
  // Whether the recipient's blocklist (or the board blocks) holds the sender.
  bool blocks_sender(const model::User& to, const std::string& sender_email) const;
  Reply test_sent(const Request& r);  // /__test/sent (model_send.cpp)
  void record_send(const std::string& sender, const Value& payload,
                   const std::map<std::string, std::string>& parts);

  // ---- mail (model_mail.cpp) ----
  bool can_see_mailbox(const std::string& user, const std::string& mailbox) const;
  model::Message* message(const std::string& id);
  void touch(model::Message& m) { m.seq = bump(); }
  void forget_message(const std::string& id);

  // ---- files (model_files.cpp) ----
  model::FileRow* file(const std::string& id);
  model::FolderRow* folder(const std::string& id);
  // The share a file or folder lies in: its own, or the nearest one above it.
  std::optional<std::string> share_of_folder(const std::optional<std::string>& folder_id);
  std::optional<std::string> share_of_file(const model::FileRow& f);
  // What the user may do with an item: nothing, read, or write.
  enum class Access { None, Read, Write };
  Access folder_access(const std::string& user, const std::optional<std::string>& folder_id);
  Access file_access(const std::string& user, const model::FileRow& f);
  // Every user who sees changes of the item gets a new revision of their files.
  void files_changed(const std::string& owner, const std::optional<std::string>& share_id);
  std::uint64_t used_bytes(const std::string& user) const;
  Value file_json(const model::FileRow& f, const std::string& viewer);
  Value folder_json(const model::FolderRow& f, const std::string& viewer);
  Reply create_file(Call& c, const std::string& headers, std::uint64_t size,
                    std::optional<std::string> parent, std::optional<std::string> op_id,
                    std::string content, int status);
  Reply replace_content(Call& c, model::FileRow& f, std::optional<std::string> headers,
                        std::uint64_t size, std::optional<std::int64_t> expected,
                        std::string content);
  Reply uploads_route(Call& c);
  Reply share_item(Call& c, const std::string& kind, const std::string& target);
  Reply unshare_item(Call& c, const std::string& kind, const std::string& target);

  // ---- shares (model_shares.cpp) ----
  model::Share* share(const std::string& id);
  const model::ShareMember* member(const model::Share& s, const std::string& user) const;
  std::vector<std::string> audience(const model::Share& s) const;
  void share_event(const model::Share& s, std::string change,
                   std::vector<std::string> extra = {});
  // Reads a share creation body into a new share; an error code when it does not read.
  std::optional<std::string> make_share(Call& c, const std::string& kind,
                                        const std::string& target, model::Share& out);
  std::optional<std::string> add_wraps(model::Share& s, const Value::Array* wraps,
                                       const std::string& member, const std::string& signer);
  Value share_brief(const model::Share& s) const;
};

std::string fingerprint_of(std::string_view armored);
// The `settings` and `inboundForm` members of the profile (model_settings.cpp).
Value mail_settings_profile(const model::User& u);
Value inbound_form_json(const model::User& u);

}  // namespace quillmere::fakes
