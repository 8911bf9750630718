/*
 * Builds a demo account and a second user in a fake service's model, with mail, files and a shared
 * folder that are all encrypted before they are stored. seed_demo works in two phases. First it
 * generates keys and seals every header, body and file content into local variables, where any
 * step can fail and return early. Then a single model.edit call copies the finished blobs into the
 * state and adds the rows that refer to them. Private items are sealed to their owner's public
 * key, shared ones to the share key, which is wrapped once for each member.
 */
#include "fakes/seed.hpp"

#include <cstdlib>

#include "crypto/crypto.hpp"
#include "fakes/model_impl.hpp"
#include "records/sync.hpp"
#include "share_keys/share_keys.hpp"

namespace quillmere::fakes {

namespace {

// One user while seeding. key holds the armored pair that goes into the model, and held is the
// same private key unlocked, needed to create and wrap the share key. recipients has just the
// user's own public key, in the list form that the seal functions take.
struct Person {
  std::string name;
  crypto::GeneratedKey key;
  crypto::UnlockedKey held;
  std::vector<std::string> recipients;  // armored public keys
};

// Generates the key under the passphrase and then unlocks it with the same one, so a key that its
// own passphrase cannot open fails here, before anything is stored.
Result<Person> make_person(const std::string& name, const base::SecretString& passphrase) {
  Person p;
  p.name = name;
  p.key = QM_TRY(crypto::generate_user_key(name + " <" + name + "@quillmere.com>", passphrase));
  p.held = QM_TRY(crypto::unlock_private_key(p.key.privateKeyArmored, passphrase));
  p.recipients = {p.key.publicKeyArmored};
  return p;
}

// The span only views the string's memory, so the string must outlive it. Both callers pass it
// straight into an encrypt call while their argument is still alive.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Result<std::string> seal_text(const std::vector<std::string>& to, const std::string& text) {
  return crypto::encrypt_for_recipients(nullptr, bytes_of(text), false, to, false, false);
}

// Counterpart of seal_text for file contents: encrypt_bytes returns a byte container, which is
// copied one to one into a std::string because the blobs are stored as strings. The result may
// hold zero bytes, so use its size and never treat it as a C string.
Result<std::string> seal_bytes(const std::vector<std::string>& to, const std::string& data) {
  auto out = QM_TRY(crypto::encrypt_bytes(bytes_of(data), to));
  return std::string(out.begin(), out.end());
}

// Only the sender gets a display name; the recipient entry carries the bare address.
std::string headers_json(const std::string& from_name, const std::string& from,
                         const std::string& to, const std::string& subject) {
  records::Headers h;
  h.from.push_back({from_name, from});
  h.to.push_back({std::nullopt, to});
  h.subject = subject;
  return records::write(h);
}

}  // namespace

std::string demo_passphrase() {
  const char* p = std::getenv("QM_DEMO_PASSPHRASE");
  // A variable that is set but empty counts as unset, so the passphrase is never empty.
  return p && *p ? std::string(p) : std::string("quillmere-demo");
}

Result<void> seed_demo(ServiceModel& model) {
  // Makes a second call a successful no-op, and skips the key generation as well.
  if (model.has_user("demo")) return {};
  base::SecretString passphrase(demo_passphrase());
  Person demo = QM_TRY(make_person("demo", passphrase));
  Person robin = QM_TRY(make_person("robin", passphrase));

  // Mail: two letters from robin in demo's inbox, and demo's answer in Sent.
  struct Letter {
    // These point at the local demo and robin, and the loop below compares the pointers to tell
    // receiver from sender, so both must refer to those same two objects and not to copies.
    const Person* from;
    const Person* to;
    std::string subject, body;
  };
  std::vector<Letter> letters = {
      {&robin, &demo, "Welcome to Quillmere", "Everything here is encrypted end to end.\n"},
      {&robin, &demo, "The team folder", "I put the plans in our shared folder.\n"},
      {&demo, &robin, "Re: The team folder", "Thanks, I will have a look.\n"},
  };
  struct Sealed {
    std::string mailbox, folder, headers, body;
    bool read;
  };
  // Three letters with two copies each give six entries: mb-demo gets two in Inbox and one in
  // Sent, mb-robin one in Inbox and two in Sent.
  std::vector<Sealed> sealed;
  for (const auto& l : letters) {
    // The display names here must stay equal to those given to add_user_locked below, or the mail
    // would show another name than the account.
    std::string h = headers_json(l.from->name == "demo" ? "Demo User" : "Robin Ash",
                                 l.from->name + "@quillmere.com", l.to->name + "@quillmere.com",
                                 l.subject);
    // The receiver's copy and the sender's own copy.
    for (const Person* owner : {l.to, l.from}) {
      Sealed s;
      s.mailbox = "mb-" + owner->name;
      s.folder = owner == l.to ? "Inbox" : "Sent";
      // Each copy is encrypted to its owner alone, so the two copies of a letter have different
      // ciphertexts and neither user can open the other's.
      s.headers = QM_TRY(seal_text(owner->recipients, h));
      s.body = QM_TRY(seal_text(owner->recipients, l.body));
      // The receiver's copy starts unread, the sender's own copy starts read.
      s.read = owner != l.to;
      sealed.push_back(std::move(s));
    }
  }

  // Files: a folder of demo's own with a note, and a shared folder with robin as editor.
  auto folder_header = [](const std::string& name) {
    // The name is inserted without escaping, so it must hold no quotes, backslashes or control
    // characters. The same goes for file_header.
    return "{\"createdAt\":\"2026-12-01T09:00:00Z\",\"name\":\"" + name + "\"}";
  };
  auto file_header = [](const std::string& name, std::size_t size) {
    return "{\"contentType\":\"text/plain\",\"filename\":\"" + name +
           "\",\"sizeBytes\":" + std::to_string(size) + ",\"uploadedAt\":\"2026-12-01T09:00:00Z\"}";
  };
  const std::string note = "Shopping: bread, apples, coffee.\n";
  const std::string plans = "Plans for the new year\n======================\n\n1. Ship it.\n";
  std::string docs_header = QM_TRY(seal_text(demo.recipients, folder_header("Documents")));
  // The size in the header is that of the plain text, 33 bytes for this note, and the row's
  // sizeBytes below repeats it. The stored blob is larger.
  std::string note_header = QM_TRY(seal_text(demo.recipients, file_header("note.txt", note.size())));
  std::string note_content = QM_TRY(seal_bytes(demo.recipients, note));

  const std::string share_id = "3f0c8f9e-5a41-4d1e-9a57-0d3c2b7f7a10";
  // Version 1 appears again in the wraps and in share.keys. All of them must agree, since the
  // version ties a wrap to its public key.
  auto share_pub = QM_TRY(share_keys::generate_share_key(demo.held, share_id, 1));
  // Shared items are sealed to the share key and not to demo or robin, so even the owner reads
  // them by way of a wrap.
  std::vector<std::string> share_to = {share_pub.publicKeyArmored};
  std::string team_header = QM_TRY(seal_text(share_to, folder_header("Team")));
  std::string plans_header = QM_TRY(seal_text(share_to, file_header("plans.txt", plans.size())));
  std::string plans_content = QM_TRY(seal_bytes(share_to, plans));
  std::vector<model::ShareWrap> wraps;
  // The owner gets a wrap too. Both are made with demo's unlocked key, which is why signer is
  // "demo" in each.
  for (const Person* p : {&demo, &robin}) {
    model::ShareWrap w;
    w.member = p->name;
    w.version = 1;
    w.memberFingerprint = p->key.fingerprint;
    w.wrapped = QM_TRY(share_keys::wrap_for_member(demo.held, share_id, 1, "folder", p->name,
                                                    p->key.publicKeyArmored, "demo"));
    w.signer = "demo";
    wraps.push_back(std::move(w));
  }

  // Everything is made before the state changes, so a failure leaves no half-seeded account.
  model.edit([&](ServiceModel::Impl& m) {
    for (const Person* p : {&demo, &robin})
      m.add_user_locked(UserSpec{.username = p->name,
                                 .public_key = p->key.publicKeyArmored,
                                 .private_key = p->key.privateKeyArmored,
                                 .display_name = p->name == "demo" ? "Demo User" : "Robin Ash"});
    for (const auto& s : sealed) {
      model::Message msg;
      msg.id = m.new_id("msg");
      msg.mailboxId = s.mailbox;
      msg.folder = s.folder;
      msg.headersBlob = s.headers;
      msg.bodyBlob = s.body;
      msg.isRead = s.read;
      msg.receivedAt = now_text();
      // Every message takes its own number, in the order of sealed.
      msg.seq = m.bump();
      m.st.messages.push_back(std::move(msg));
    }
    model::FolderRow docs{m.new_id("fold"), "demo", std::nullopt, docs_header, now_text(), std::nullopt, false};
    // Differs from docs by carrying share_id, which links the folder to the share added below.
    // share.target points back with team.id, so both links must name the same pair.
    model::FolderRow team{m.new_id("fold"), "demo", std::nullopt, team_header, now_text(), share_id, false};
    model::FileRow note_row;
    note_row.id = m.new_id("file");
    note_row.owner = "demo";
    note_row.parentId = docs.id;
    note_row.headersBlob = note_header;
    note_row.sizeBytes = note.size();
    note_row.createdAt = now_text();
    // Starts as a copy to keep the owner and creation time. The id, parent, header and size must
    // all be replaced, or the row would describe the note.
    model::FileRow plans_row = note_row;
    plans_row.id = m.new_id("file");
    plans_row.parentId = team.id;
    plans_row.headersBlob = plans_header;
    plans_row.sizeBytes = plans.size();
    // The content is found through the "file:" prefix and the row's id, so the key must use the
    // same id as the row.
    m.blobs["file:" + note_row.id] = note_content;
    m.blobs["file:" + plans_row.id] = plans_content;
    m.st.folders.push_back(docs);
    m.st.folders.push_back(team);
    m.st.files.push_back(note_row);
    m.st.files.push_back(plans_row);
    model::Share share;
    share.id = share_id;
    share.kind = "folder";
    share.owner = "demo";
    share.target = team.id;
    share.keys.push_back({1, share_pub.publicKeyArmored, share_pub.fingerprint});
    share.members = {{"demo", "owner", true}, {"robin", "editor", true}};
    share.wraps = wraps;
    m.st.shares.push_back(share);
    // Runs after the push so that the event is given the stored share and not the local one.
    m.share_event(m.st.shares.back(), "created");
    m.files_changed("demo", share_id);
  });
  return {};
}

}  // namespace quillmere::fakes
