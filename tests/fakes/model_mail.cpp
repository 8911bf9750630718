// The service model's mail: sending, the operations on messages, drafts, mail folders, the
// server trash and the mailbox overview.
#include <algorithm>

#include "base/base64.hpp"
#include "fakes/model_impl.hpp"

namespace quillmere::fakes {

using namespace model;

namespace {

// Routes mail requests by path segments and method, then reads or changes the shared state:
// messages and mail folders in st, attachment bytes in blobs under "att:" plus the attachment id.
// Access to a mailbox is decided by can_see_mailbox, so an owner and the users it is shared with
// pass the same check. A changed or new message takes a fresh number from bump(), and a removed
// one leaves a Gone entry with its own number, which lets changes be put in order. Nothing here
// takes mu, so the caller must hold it.
const std::vector<std::string> kSystemFolders = {"Inbox", "Sent",  "Drafts", "Trash",
                                                 "Archive", "Spam", "Blocked"};

// "{mailbox}:{system folder in lower case}" names a system folder of that mailbox.
std::optional<std::string> system_folder(const std::string& mailbox, const std::string& id) {
  // The mailbox prefix must match, so for mailbox "mb1" the id "mb1:trash" gives "Trash" while
  // "mb2:trash" gives nothing. The comparison is with the lower-case name, so "mb1:Trash" gives
  // nothing either.
  if (!id.starts_with(mailbox + ":")) return std::nullopt;
  std::string name = id.substr(mailbox.size() + 1);
  for (const auto& f : kSystemFolders) {
    std::string lower = f;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower == name) return f;
  }
  return std::nullopt;
}

// Builds the answer for a single message. rawBlob is left out, as the "raw" action serves it, and
// hasAttachments is derived from the list, so the two cannot disagree.
Value message_json(const Message& m) {
  std::vector<Value> atts;
  for (const auto& a : m.attachments)
    atts.push_back(j::o({{"id", j::s(a.id)}, {"sizeBytes", j::i(static_cast<std::int64_t>(a.sizeBytes))}}));
  return j::o({{"id", j::s(m.id)},
               {"mailboxId", j::s(m.mailboxId)},
               {"folder", j::s(m.folder)},
               {"parentId", j::s(m.parentId)},
               {"headersBlob", j::s(m.headersBlob)},
               {"bodyBlob", j::s(m.bodyBlob)},
               {"attachments", j::a(std::move(atts))},
               {"isRead", j::b(m.isRead)},
               {"hasAttachments", j::b(!m.attachments.empty())},
               {"receivedAt", j::s(m.receivedAt)},
               {"deletedAt", j::s(m.deletedAt)},
               {"flag", j::s(m.flag)},
               {"answered", j::b(m.answered)},
               {"forwarded", j::b(m.forwarded)}});
}

}  // namespace

// The first mailbox with this id decides; an unknown id gives false, so callers treat a mailbox
// that does not exist like one the user may not see.
bool ServiceModel::Impl::can_see_mailbox(const std::string& user, const std::string& mailbox) const {
  for (const auto& m : st.mailboxes)
    if (m.id == mailbox)
      return m.owner == user ||
             std::find(m.sharedWith.begin(), m.sharedWith.end(), user) != m.sharedWith.end();
  return false;
}

// The pointer leads into st.messages, so adding or erasing a message can leave it dangling. Look
// the message up again after such a change.
Message* ServiceModel::Impl::message(const std::string& id) {
  for (auto& m : st.messages)
    if (m.id == id) return &m;
  return nullptr;
}

// Removes a message for good, unlike the move to Trash. An unknown id changes nothing and uses no
// revision number.
void ServiceModel::Impl::forget_message(const std::string& id) {
  Message* m = message(id);
  if (m == nullptr) return;
  // Blobs and the Gone entry are handled first because both read through m, which no longer points
  // at this message once erase_if has run.
  for (const auto& a : m->attachments) blobs.erase("att:" + a.id);
  st.gone.push_back(Gone{m->id, m->mailboxId, bump()});
  std::erase_if(st.messages, [&](const Message& x) { return x.id == id; });
}

Reply ServiceModel::Impl::mailbox(Call& c) {
  const std::string me = c.me();
  // Null when the request has no JSON body, so it must be tested before any direct b->find.
  const Value* b = c.json();

  if (c.seg[0] == "mailboxes") {
    if (c.at(1) == "overview" && c.is("GET")) {
      std::vector<Value> list;
      for (const auto& mb : st.mailboxes) {
        if (!can_see_mailbox(me, mb.id)) continue;
        std::int64_t unread = 0;
        for (const auto& m : st.messages)
          if (m.mailboxId == mb.id && !m.isRead && m.folder == "Inbox" && !m.parentId) ++unread;
        std::vector<Value> shared;
        for (const auto& s : mb.sharedWith) shared.push_back(j::s(s));
        const User* owner = user(mb.owner);
        // For a mailbox shared with the user, grantedBy names its owner and grantKind is "shared";
        // both are null for the user's own. isPrimary also needs ownership, so another user's
        // primary mailbox is not shown as this user's.
        bool mine = mb.owner == me;
        list.push_back(j::o(
            {{"id", j::s(mb.id)},
             {"email", j::s(mb.email)},
             {"isPrimary", j::b(mine && owner && owner->primaryMailboxId == mb.id)},
             {"locked", j::b(false)},
             {"unread", j::i(unread)},
             {"sharedWith", j::a(std::move(shared))},
             {"grantedBy", mine ? j::null() : j::s(mb.owner)},
             {"suspended", j::b(false)},
             {"share", j::null()},
             {"listed", j::b(true)},
             {"holder", j::s(mb.owner)},
             {"grantKind", mine ? j::null() : j::s(std::string("shared"))},
             {"senderName", j::s(owner ? owner->displayName : mb.owner)},
             {"signatureBlob", owner ? j::s(owner->signatureBlob) : j::null()}}));
      }
      return ok(j::o({{"mailboxes", j::a(std::move(list))}}));
    }
    return error(404, "not_found");
  }

  const std::string what = c.at(1);

  // POST /api/mailbox/send: JSON, or a form with "payload" and one part per attachment blob.
  if (what == "send" && c.is("POST") && c.n() == 2) {
    auto posted = read_posted_message(c);
    if (!posted) return error(400, "invalid_payload");
    const std::optional<Value>& payload = posted->payload;
    const std::map<std::string, std::string>& parts = posted->blobs;
    if (!payload || payload->object() == nullptr) return error(400, "invalid_payload");
    std::string key = c.req.header("idempotency-key");
    // The user name is part of the key, so two users may send the same idempotency key: "ann" with
    // "k1" gives "ann|send|k1".
    std::string replay_key = me + "|send|" + key;
    // A repeated key gets the stored answer before anything is recorded or delivered. Without a
    // key each request counts as a new send.
    if (!key.empty())
      for (const auto& r : st.replays)
        if (r.key == replay_key) return Reply::json(r.status, r.body);

    const Value* p = &*payload;
    // Runs ahead of the checks below, so a send they refuse has been passed to record_send as
    // well.
    record_send(me, *p, parts);
    std::string from = str_of(p, "fromMailboxId").value_or(c.user->primaryMailboxId);
    if (!can_see_mailbox(me, from)) return error(403, "forbidden");
    const auto* deliveries = array_of(p, "internalDeliveries");
    // The sender's own copy is required, with at least a headersBlob, because its id becomes the
    // answer of the send.
    const Value* self = p->find("selfCopy");
    if (self == nullptr || self->object() == nullptr || !str_of(self, "headersBlob"))
      return error(400, "invalid_payload");
    // Every recipient is checked before anything is delivered.
    if (deliveries)
      for (const auto& d : *deliveries) {
        auto name = str_of(&d, "username");
        if (!name || user(*name) == nullptr) return error(400, "unknown_recipient");
      }
    // Makes one message from a delivery or from the self copy. Each call gives its own id, time
    // and revision number, so recipients do not share a message.
    auto copy = [&](const Value& parts_of, const std::string& mailbox, const std::string& folder,
                    bool read) {
      Message m;
      m.id = new_id("msg");
      m.mailboxId = mailbox;
      m.folder = folder;
      m.headersBlob = str_of(&parts_of, "headersBlob").value_or("");
      m.bodyBlob = str_of(&parts_of, "bodyBlob").value_or("");
      m.rawBlob = str_of(&parts_of, "rawBlob").value_or("");
      m.isRead = read;
      m.receivedAt = now_text();
      if (const auto* atts = array_of(&parts_of, "attachments"))
        for (const auto& a : *atts) {
          BlobRef ref{str_of(&a, "id").value_or(new_id("att")),
                      static_cast<std::uint64_t>(int_of(&a, "sizeBytes").value_or(0))};
          auto blob_key = str_of(&a, "blobKey").value_or("");
          auto it = parts.find(blob_key);
          // The bytes come from the form part named by blobKey. With no such part the attachment
          // is still listed, with the size the request claims, but no bytes are stored for it
          // here.
          if (it != parts.end()) blobs["att:" + ref.id] = it->second;
          m.attachments.push_back(ref);
        }
      m.seq = bump();
      st.messages.push_back(std::move(m));
      // Read from the stored element, since m has been moved from by now.
      return st.messages.back().id;
    };
    if (deliveries)
      for (const auto& d : *deliveries) {
        // The loop above has shown that each username is present and known, so both dereferences
        // hold.
        User* to = user(*str_of(&d, "username"));
        std::string box = to->primaryMailboxId;
        // The address named by the delivery is used only when the recipient can see that mailbox;
        // otherwise the copy stays in their primary one.
        if (auto address = str_of(&d, "addressId"); address && can_see_mailbox(to->username, *address))
          box = *address;
        // A recipient who blocked the sender gets the copy in Blocked.
        bool blocked = blocks_sender(*to, c.user->email);
        copy(d, box, blocked ? "Blocked" : "Inbox", false);
      }
    // Sent from a shared mailbox, the copy lands in that mailbox's Sent folder, not in the
    // sender's own. It is marked read from the start.
    std::string self_id = copy(*self, from, "Sent", true);
    // Mail for outside addresses is not delivered; its JSON is kept in outside with the sender and
    // the kind. One send can add up to three entries, and absent or null fields add none.
    for (const auto& [field, kind] : {std::pair{"externalPlaintext", "plaintext"},
                                      {"externalEncrypted", "encrypted"},
                                      {"externalSigned", "signed"}}) {
      const Value* v = p->find(field);
      if (v && !v->is_null()) outside.push_back({me, kind, j::text(*v)});
    }
    if (const Value* origin = p->find("origin"); origin && origin->object()) {
      // The original is looked up only now, because the copies above grew st.messages and would
      // have invalidated an earlier pointer. An unknown or unseen original is passed over and the
      // send still succeeds.
      if (Message* m = message(str_of(origin, "id").value_or(""));
          m && can_see_mailbox(me, m->mailboxId)) {
        std::string kind = str_of(origin, "kind").value_or("");
        // Any kind but "forward", a missing one included, marks the original as answered.
        if (kind == "forward")
          m->forwarded = true;
        else
          m->answered = true;
        touch(*m);
      }
    }
    std::string body = j::text(j::o({{"id", j::s(self_id)}}));
    // Only a completed send is remembered, so a request refused above can be corrected and sent
    // again under the same key.
    if (!key.empty()) st.replays.push_back({replay_key, 200, body});
    return Reply::json(200, body);
  }

  // /api/mailbox/messages/{id}[/action]
  if (what == "messages" && c.n() >= 3) {
    Message* m = message(c.at(2));
    // An unseen message answers the same 404 as an unknown one, so the answer does not reveal that
    // it exists.
    if (m == nullptr || !can_see_mailbox(me, m->mailboxId)) return error(404, "not_found");
    const std::string action = c.at(3);
    if (c.n() == 3 && c.is("GET")) return ok(message_json(*m));
    if (action == "raw" && c.is("GET")) return ok(j::o({{"id", j::s(m->id)}, {"rawBlob", j::s(m->rawBlob)}}));
    if (c.n() == 3 && c.is("PATCH")) {
      // parentId must be present, even when it holds null: a missing member is an error, while one
      // without a string moves the message to the Inbox.
      if (b == nullptr || b->find("parentId") == nullptr) return error(400, "invalid_payload");
      auto parent = str_of(b, "parentId");
      if (!parent) {
        m->folder = "Inbox";
        m->parentId.reset();
      } else if (auto sys = system_folder(m->mailboxId, *parent)) {
        m->folder = *sys;
        m->parentId.reset();
      } else {
        // The folder must belong to the message's own mailbox; a folder id from another mailbox is
        // refused even if the user sees both.
        bool known = std::any_of(st.mailFolders.begin(), st.mailFolders.end(), [&](const MailFolder& f) {
          return f.id == *parent && f.mailboxId == m->mailboxId;
        });
        if (!known) return error(400, "invalid_parent");
        // Emptying the trash picks messages by m.folder alone, so a message filed out of the trash
        // must lose that name or it would be deleted with the rest.
        if (m->folder == "Trash") m->folder = "Inbox";
        m->parentId = *parent;
      }
      if (m->folder != "Trash") m->deletedAt.reset();
      touch(*m);
      return ok(j::o({{"id", j::s(m->id)}}));
    }
    if (c.n() == 3 && c.is("DELETE")) {
      // A second DELETE changes nothing. Without this test it would overwrite restoreFolder with
      // "Trash", and a restore would then lead back into the trash.
      if (m->folder != "Trash") {
        m->restoreFolder = m->folder;
        m->restoreParent = m->parentId;
        m->folder = "Trash";
        m->parentId.reset();
        m->deletedAt = now_text();
        touch(*m);
      }
      return no_content();
    }
    // Works from any folder; the message need not be in the trash first.
    if (action == "permanent" && c.is("DELETE")) {
      forget_message(m->id);
      return no_content();
    }
    if (c.n() == 4 && c.is("POST")) {
      if (action == "flag") {
        if (b == nullptr) return error(400, "invalid_payload");
        // A body without a flag string clears the flag.
        m->flag = str_of(b, "flag");
      } else if (action == "mark-read") {
        m->isRead = true;
      } else if (action == "mark-unread") {
        m->isRead = false;
      } else if (action == "restore") {
        // Undoes the DELETE above by putting back both folder and parent. On a message outside the
        // trash nothing is restored, yet it is still touched below and answers 200.
        if (m->folder == "Trash") {
          m->folder = m->restoreFolder.value_or("Inbox");
          m->parentId = m->restoreParent;
          m->restoreFolder.reset();
          m->restoreParent.reset();
          m->deletedAt.reset();
        }
      } else if (action == "unblock") {
        if (m->folder == "Blocked" || m->folder == "Spam") m->folder = "Inbox";
      } else {
        return error(404, "not_found");
      }
      touch(*m);
      return ok(j::o({{"id", j::s(m->id)}}));
    }
    return error(404, "not_found");
  }

  if (what == "attachments" && c.n() == 3 && c.is("GET")) {
    for (const auto& m : st.messages)
      for (const auto& a : m.attachments)
        if (a.id == c.at(2) && can_see_mailbox(me, m.mailboxId)) {
          auto it = blobs.find("att:" + a.id);
          if (it == blobs.end()) return error(404, "not_found");
          // Armored text goes out as it is, and other bytes go out as base64 with the format
          // "binary". The stored bytes alone decide, so no type is kept beside them.
          if (it->second.starts_with("-----BEGIN PGP"))
            return ok(j::o({{"id", j::s(a.id)}, {"ciphertextBlob", j::s(it->second)}}));
          return ok(j::o({{"id", j::s(a.id)},
                          {"format", j::s("binary")},
                          {"ciphertextBase64", j::s(base::base64_encode(it->second))},
                          {"ciphertextBlob", j::s(base::base64_encode(it->second))}}));
        }
    return error(404, "not_found");
  }

  // DELETE /api/mailbox/trash[?mailbox=ID]: empties the server trash of a mailbox.
  if (what == "trash" && c.n() == 2 && c.is("DELETE")) {
    std::string box = c.req.query_param("mailbox");
    if (box.empty()) box = c.user->primaryMailboxId;
    if (!can_see_mailbox(me, box)) return error(404, "not_found");
    // The ids are collected first because forget_message erases from st.messages, which would
    // break a loop running over it.
    std::vector<std::string> ids;
    for (const auto& m : st.messages)
      if (m.mailboxId == box && m.folder == "Trash") ids.push_back(m.id);
    for (const auto& id : ids) forget_message(id);
    return ok(j::o({{"deleted", j::i(static_cast<std::int64_t>(ids.size()))}}));
  }

  if (what == "folders") {
    if (c.n() == 2 && c.is("GET")) {
      std::string box = c.req.query_param("mailbox");
      std::vector<Value> list;
      for (const auto& f : st.mailFolders)
        if ((box.empty() ? can_see_mailbox(me, f.mailboxId) : f.mailboxId == box) &&
            can_see_mailbox(me, f.mailboxId))
          list.push_back(j::o({{"id", j::s(f.id)}, {"mailboxId", j::s(f.mailboxId)},
                               {"headersBlob", j::s(f.headersBlob)}}));
      return ok(j::o({{"folders", j::a(std::move(list))}}));
    }
    if (c.n() == 2 && c.is("POST")) {
      auto headers = str_of(b, "headersBlob");
      if (!headers) return error(400, "invalid_payload");
      std::string box = str_of(b, "mailboxId").value_or(c.user->primaryMailboxId);
      if (!can_see_mailbox(me, box)) return error(403, "forbidden");
      st.mailFolders.push_back({new_id("mf"), box, *headers});
      const auto& f = st.mailFolders.back();
      return ok(j::o({{"id", j::s(f.id)}, {"mailboxId", j::s(f.mailboxId)}, {"headersBlob", j::s(f.headersBlob)}}));
    }
    if (c.n() == 3) {
      auto it = std::find_if(st.mailFolders.begin(), st.mailFolders.end(),
                             [&](const MailFolder& f) { return f.id == c.at(2); });
      if (it == st.mailFolders.end() || !can_see_mailbox(me, it->mailboxId)) return error(404, "not_found");
      if (c.is("PATCH")) {
        auto headers = str_of(b, "headersBlob");
        if (!headers) return error(400, "invalid_payload");
        it->headersBlob = *headers;
        return ok(j::o({{"id", j::s(it->id)}}));
      }
      if (c.is("DELETE")) {
        // The folder's mail goes to the trash.
        std::string id = it->id;
        for (auto& m : st.messages)
          if (m.parentId == id) {
            m.parentId.reset();
            // The mail folder is about to go, so a later restore must lead to the Inbox instead.
            m.restoreFolder = "Inbox";
            m.folder = "Trash";
            m.deletedAt = now_text();
            touch(m);
          }
        st.mailFolders.erase(it);
        return no_content();
      }
    }
    return error(404, "not_found");
  }

  if (what == "draft") {
    if (c.n() == 2 && c.is("POST")) {
      const Value* draft = b ? b->find("draft") : nullptr;
      if (draft == nullptr || draft->object() == nullptr) return error(400, "invalid_payload");
      std::string box = str_of(b, "mailboxId").value_or(c.user->primaryMailboxId);
      if (!can_see_mailbox(me, box)) return error(403, "forbidden");
      // Saving over a draft makes a new message and forgets the old one, so the id changes with
      // each save. The attachments to carry over are copied here, since the old message does not
      // outlive the step.
      std::vector<BlobRef> kept;
      if (auto replace = str_of(b, "replaceId")) {
        // A replaceId that is unknown, unseen or outside Drafts is ignored: the new draft is still
        // stored and the other message stays.
        if (Message* old = message(*replace); old && can_see_mailbox(me, old->mailboxId) &&
                                              old->folder == "Drafts") {
          std::vector<std::string> keep;
          if (const auto* ids = array_of(b, "keepAttachmentIds"))
            for (const auto& v : *ids)
              if (v.string()) keep.push_back(*v.string());
          for (const auto& a : old->attachments)
            if (std::find(keep.begin(), keep.end(), a.id) != keep.end()) {
              kept.push_back(a);
              // forget_message erases the "att:" entries of the old draft, so kept bytes wait
              // under "keep:" and move back afterwards. For a kept "a1" they go from "att:a1" to
              // "keep:a1" and back to "att:a1".
              blobs["keep:" + a.id] = blobs["att:" + a.id];
            }
          forget_message(old->id);
          for (const auto& a : kept) {
            blobs["att:" + a.id] = blobs["keep:" + a.id];
            blobs.erase("keep:" + a.id);
          }
        }
      }
      Message m;
      m.id = new_id("msg");
      m.mailboxId = box;
      m.folder = "Drafts";
      m.headersBlob = str_of(draft, "headersBlob").value_or("");
      m.bodyBlob = str_of(draft, "bodyBlob").value_or("");
      m.rawBlob = str_of(draft, "rawBlob").value_or("");
      m.isRead = true;
      m.receivedAt = now_text();
      // Kept attachments come first, and those sent with this save follow.
      m.attachments = kept;
      if (const auto* atts = array_of(draft, "attachments"))
        for (const auto& a : *atts) {
          BlobRef ref{str_of(&a, "id").value_or(new_id("att")),
                      static_cast<std::uint64_t>(int_of(&a, "sizeBytes").value_or(0))};
          if (auto blob = str_of(&a, "ciphertextBlob")) {
            // Both forms arrive in the same field and are told apart by the armor header; base64
            // is decoded so that blobs holds the plain bytes, as the attachment answer above
            // expects.
            if (blob->starts_with("-----BEGIN PGP")) {
              blobs["att:" + ref.id] = *blob;  // the armored inline form
            } else if (auto bytes = base::base64_decode(*blob)) {
              blobs["att:" + ref.id] = std::string(bytes->begin(), bytes->end());
            }
          }
          m.attachments.push_back(ref);
        }
      m.seq = bump();
      st.messages.push_back(m);
      return ok(j::o({{"id", j::s(m.id)}}));
    }
    if (c.n() == 3 && c.is("DELETE")) {
      Message* m = message(c.at(2));
      if (m == nullptr || !can_see_mailbox(me, m->mailboxId)) return error(404, "not_found");
      // A discarded draft does not pass through the trash, so it cannot be restored.
      forget_message(m->id);
      return no_content();
    }
  }
  return error(404, "not_found");
}

}  // namespace quillmere::fakes
