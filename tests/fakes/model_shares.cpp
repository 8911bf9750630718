// The service model's shares (members, wraps, key replacement), chat boards and contacts.
#include <algorithm>
#include <set>

#include "base/base64.hpp"
#include "fakes/model_impl.hpp"
#include "records/sharing.hpp"

namespace quillmere::fakes {

using namespace model;

// Linear search by id, null when there is no match. The pointer leads into st.shares, so adding or
// erasing a share there can leave it dangling; fetch it again after such a change.
Share* ServiceModel::Impl::share(const std::string& id) {
  for (auto& s : st.shares)
    if (s.id == id) return &s;
  return nullptr;
}

// Null means the user is not in the share. Callers use this both as the access check and to keep a
// username from being listed twice.
const ShareMember* ServiceModel::Impl::member(const Share& s, const std::string& user) const {
  for (const auto& m : s.members)
    if (m.username == user) return &m;
  return nullptr;
}

std::vector<std::string> ServiceModel::Impl::audience(const Share& s) const {
  std::vector<std::string> out;
  for (const auto& m : s.members) out.push_back(m.username);
  return out;
}

// Records a change together with the people it reaches, taken from the member list at this moment.
// Call it after the list has changed, and pass in extra anyone who was just removed.
void ServiceModel::Impl::share_event(const Share& s, std::string change,
                                     std::vector<std::string> extra) {
  auto people = audience(s);
  // A name already in the audience is skipped. With members ann and bob and extra {cy}, the event
  // reaches ann, bob and cy; with extra {bob} it still reaches two.
  for (auto& e : extra)
    if (std::find(people.begin(), people.end(), e) == people.end()) people.push_back(e);
  st.shareEvents.push_back(ShareEvent{s.id, std::move(change), std::move(people), bump()});
}

// Validates wraps and stores them in the share, returning an error code or nullopt. A null array
// counts as nothing to do. Wraps handled before a bad one stay in s, so make_share, rotate and the
// board's share route run it on a share that is not yet stored.
std::optional<std::string> ServiceModel::Impl::add_wraps(Share& s, const Value::Array* wraps,
                                                         const std::string& member_name,
                                                         const std::string& signer) {
  if (wraps == nullptr) return std::nullopt;
  for (const auto& w : *wraps) {
    ShareWrap out;
    // A given member_name overrides whatever the wrap says, for requests that concern a single new
    // member. With an empty one each wrap has to name its member.
    out.member = member_name.empty() ? str_of(&w, "member").value_or("") : member_name;
    auto version = int_of(&w, "version");
    auto wrapped = str_of(&w, "wrapped");
    // Versions run from 1 to the share's current one. With s.version at 3, wraps for 1, 2 and 3
    // pass, while 0 and 4 are refused.
    if (!version || !wrapped || *version < 1 || *version > s.version) return "invalid_payload";
    // The member must already be listed, so callers add members before their wraps.
    if (member(s, out.member) == nullptr) return "not_a_member";
    out.version = static_cast<std::uint32_t>(*version);
    out.memberFingerprint = str_of(&w, "memberFingerprint").value_or("");
    out.wrapped = *wrapped;
    out.signer = signer;
    // There is one wrap per member and version: a new one replaces the old, while the member's
    // wraps for other versions stay.
    std::erase_if(s.wraps, [&](const ShareWrap& x) {
      return x.member == out.member && x.version == out.version;
    });
    s.wraps.push_back(std::move(out));
  }
  return std::nullopt;
}

// Fills out from the request but neither stores it in st.shares nor records an event; both are
// left to the caller. After an error out may be half filled and must be dropped.
std::optional<std::string> ServiceModel::Impl::make_share(Call& c, const std::string& kind,
                                                          const std::string& target, Share& out) {
  const Value* b = c.json();
  auto id = str_of(b, "id");
  auto key = str_of(b, "publicKey");
  if (!id || id->empty() || !key || key->empty()) return "invalid_payload";
  // Share ids come from the client, so a clash with a stored share has to be refused here.
  if (share(*id) != nullptr) return "share_exists";
  out.id = *id;
  out.kind = kind;
  out.owner = c.me();
  out.target = target;
  out.version = 1;
  out.keys.push_back({1, *key, fingerprint_of(*key)});
  // The caller goes in first as owner. A members entry that names the caller again is then skipped
  // as a duplicate below, and cannot lower the role.
  out.members.push_back({c.me(), "owner", true});
  if (const auto* members = array_of(b, "members"))
    for (const auto& m : *members) {
      auto name = str_of(&m, "username");
      std::string role = str_of(&m, "role").value_or("reader");
      if (!name || user(*name) == nullptr) return "unknown_user";
      // The owner role cannot be asked for; it belongs to the caller alone.
      if (role != "editor" && role != "reader") return "invalid_payload";
      if (member(out, *name) == nullptr) out.members.push_back({*name, role, true});
    }
  // The empty name makes each wrap state its own member, since one request may carry wraps for
  // several people.
  if (auto bad = add_wraps(out, array_of(b, "wraps"), "", c.me())) return bad;
  return std::nullopt;
}

// Needs at least one key. New keys are appended on rotation, so the last entry is the current one.
Value ServiceModel::Impl::share_brief(const Share& s) const {
  const auto& k = s.keys.back();
  return j::o({{"id", j::s(s.id)},
               {"version", j::i(s.version)},
               {"kind", j::s(s.kind)},
               {"publicKeyArmored", j::s(k.publicKeyArmored)},
               {"fingerprint", j::s(k.fingerprint)},
               {"rotationPending", j::b(s.rotationPending)}});
}

Reply ServiceModel::Impl::shares(Call& c) {
  const std::string me = c.me();
  const Value* b = c.json();
  // Handled before the lookup by id, which would otherwise take "keys" for a share id.
  if (c.n() == 2 && c.at(1) == "keys" && c.is("GET")) {
    // The wraps made for the user, of every share the user is still a member of.
    records::ServedWraps out;
    for (const auto& s : st.shares) {
      if (member(s, me) == nullptr) continue;
      // Wraps of older key versions are served too, one row per version, so a member with wraps
      // for versions 1 and 2 gets two rows for the share.
      for (const auto& w : s.wraps) {
        if (w.member != me) continue;
        records::ServedWrap sw;
        sw.shareId = s.id;
        sw.kind = s.kind;
        sw.version = w.version;
        sw.wrappedPrivateKey = w.wrapped;
        sw.ownerUsername = s.owner;
        sw.signerUsername = w.signer;
        if (const User* signer = user(w.signer)) sw.signerPublicKeyArmored = signer->publicKeyArmored;
        // The fingerprint is that of the key version this wrap belongs to, which after a rotation
        // may not be the current one.
        for (const auto& k : s.keys)
          if (k.version == w.version) sw.shareFingerprint = k.fingerprint;
        out.keys.push_back(std::move(sw));
      }
    }
    return Reply::json(200, records::write(out));
  }
  Share* s = share(c.at(1));
  // A share the user is not in gives the same answer as one that does not exist.
  if (s == nullptr || member(*s, me) == nullptr) return error(404, "not_found");
  // Builds the share as the caller sees it: canManage and me depend on who asks. It reads the
  // share when called, so calls made after a change show the new state.
  auto view = [&](const Share& sh) {
    std::vector<Value> members;
    for (const auto& m : sh.members) {
      const User* u = user(m.username);
      std::string key = u ? u->publicKeyArmored : std::string();
      // Computed from the user's present public key, not from the fingerprint stored with a wrap.
      // Without a key the fingerprint is null and the key an empty string.
      std::string fp = key.empty() ? std::string() : fingerprint_of(key);
      members.push_back(j::o({{"username", j::s(m.username)},
                              {"role", j::s(m.role)},
                              {"fingerprint", fp.empty() ? j::null() : j::s(fp)},
                              {"publicKeyArmored", j::s(key)}}));
    }
    const ShareMember* mine = member(sh, me);
    return j::o({{"id", j::s(sh.id)},
                 {"version", j::i(sh.version)},
                 {"kind", j::s(sh.kind)},
                 {"members", j::a(std::move(members))},
                 {"canManage", j::b(sh.owner == me)},
                 {"rotationPending", j::b(sh.rotationPending)},
                 {"me", j::o({{"listed", j::b(mine ? mine->listed : false)}})}});
  };
  const std::string what = c.at(2);
  if (c.n() == 2 && c.is("GET")) return ok(view(*s));
  if (what == "members" && c.n() == 3 && c.is("POST")) {
    if (s->owner != me) return error(403, "forbidden");
    auto name = str_of(b, "username");
    std::string role = str_of(b, "role").value_or("reader");
    if (!name || (role != "editor" && role != "reader")) return error(400, "invalid_payload");
    if (user(*name) == nullptr) return error(404, "unknown_user");
    if (member(*s, *name) != nullptr) return error(409, "already_member");
    const auto* wraps = array_of(b, "wraps");
    bool current = false;
    // At least one wrap must be for the current version, or the new member could not open the
    // current key. A wrap without a version compares as an empty optional and never matches. At
    // version 3, wraps for {1, 3} pass and {1, 2} give missing_wrap.
    if (wraps)
      for (const auto& w : *wraps) current |= int_of(&w, "version") == std::optional<std::int64_t>(s->version);
    if (!current) return error(400, "missing_wrap");
    // Added before the wraps because add_wraps refuses a name that is not a member; pop_back takes
    // the entry out again if a wrap is bad.
    s->members.push_back({*name, role, true});
    if (auto bad = add_wraps(*s, wraps, *name, me)) {
      s->members.pop_back();
      return error(400, *bad);
    }
    share_event(*s, "member_added");
    files_changed(s->owner, s->id);
    return ok(view(*s));
  }
  if (what == "members" && c.n() == 4) {
    std::string name = c.at(3);
    // "me" stands for the caller. PATCH changes just the caller's own listed flag, and a body
    // without the field sets it to true.
    if (name == "me" && c.is("PATCH")) {
      for (auto& m : s->members)
        if (m.username == me) m.listed = bool_of(b, "listed").value_or(true);
      return ok(view(*s));
    }
    if (!c.is("DELETE")) return error(405, "method_not_allowed");
    if (name == "me") name = me;
    // The owner may remove others; anyone else may remove only themselves. The next check keeps
    // the owner in the share whoever asks, so a share does not lose its owner here.
    if (name != me && s->owner != me) return error(403, "forbidden");
    if (name == s->owner) return error(409, "owner_cannot_leave");
    if (member(*s, name) == nullptr) return error(404, "not_found");
    // Runs before the erase, so the departing member is still in the share during this call.
    files_changed(s->owner, s->id);
    std::erase_if(s->members, [&](const ShareMember& m) { return m.username == name; });
    // Wraps of all versions go, so a member who is added again later needs new ones.
    std::erase_if(s->wraps, [&](const ShareWrap& w) { return w.member == name; });
    // The current key stays in use, and the flag tells clients it is due for replacement. A
    // successful rotate clears it.
    s->rotationPending = true;
    // The member is already out of the list, so the name is passed as an extra to let them learn
    // of the removal.
    share_event(*s, "member_removed", {name});
    // Someone who has just left may no longer see the share, so they get no view of it.
    return name == me ? no_content() : ok(view(*s));
  }
  if (what == "rotate" && c.n() == 3 && c.is("POST")) {
    // In a chat any member may replace the key; for the other kinds only the owner may.
    if (s->owner != me && s->kind != "chat") return error(403, "forbidden");
    auto version = int_of(b, "version");
    auto key = str_of(b, "publicKey");
    if (!version || !key) return error(400, "invalid_payload");
    // The new version must be exactly one above the stored one. If two clients both rotate from 2
    // to 3, the first succeeds and the second, now facing version 3, gets version_conflict.
    if (*version != static_cast<std::int64_t>(s->version) + 1) return error(409, "version_conflict");
    // All work happens on a copy. A bad or missing wrap returns early and leaves the stored share
    // at its old key.
    Share next = *s;
    next.version = static_cast<std::uint32_t>(*version);
    next.keys.push_back({next.version, *key, fingerprint_of(*key)});
    if (auto bad = add_wraps(next, array_of(b, "wraps"), "", me)) return error(400, *bad);
    // Everyone still in the share needs a wrap for the new version, or the rotation would lock
    // them out. With three members and two new wraps it is refused.
    for (const auto& m : next.members) {
      bool wrapped = std::any_of(next.wraps.begin(), next.wraps.end(), [&](const ShareWrap& w) {
        return w.member == m.username && w.version == next.version;
      });
      if (!wrapped) return error(400, "missing_wrap");
    }
    next.rotationPending = false;
    *s = std::move(next);
    share_event(*s, "rotated");
    files_changed(s->owner, s->id);
    return ok(view(*s));
  }
  return error(404, "not_found");
}

// ---- boards ----

Reply ServiceModel::Impl::boards(Call& c) {
  const std::string me = c.me();
  const Value* b = c.json();
  auto find_board = [&](const std::string& id) -> Board* {
    for (auto& x : st.boards)
      if (x.id == id) return &x;
    return nullptr;
  };
  auto board_member = [&](Board& x, const std::string& name) -> BoardMember* {
    for (auto& m : x.members)
      if (m.username == name) return &m;
    return nullptr;
  };
  // A member who deleted their copies no longer sees the board.
  auto seen_by = [&](Board& x, const std::string& name) -> BoardMember* {
    // board_member also finds people who left or deleted their copies; seen_by drops only the
    // latter, so a member whose state is "left" still sees the board.
    BoardMember* m = board_member(x, name);
    return m && !m->deleted ? m : nullptr;
  };
  // Leaving: the member's wraps go and the board's key is to be replaced.
  auto leave_share = [&](Board& x, const std::string& name) {
    // Touches only the share. The caller sets the state in the board's own member list, and a
    // board without a share needs nothing here.
    if (x.shareId)
      if (Share* s = share(*x.shareId)) {
        std::erase_if(s->members, [&](const ShareMember& m) { return m.username == name; });
        std::erase_if(s->wraps, [&](const ShareWrap& w) { return w.member == name; });
        s->rotationPending = true;
        share_event(*s, "member_removed", {name});
      }
  };
  // Builds the board as the caller sees it: label, state, unread count and block flags are the
  // caller's own.
  auto view = [&](Board& x) {
    BoardMember* mine = board_member(x, me);
    std::int64_t unread = 0;
    // Own messages are left out by sender, because posting does not put the sender in readBy. With
    // five messages, two of them mine and one of the others read, unread is 2.
    for (const auto& m : st.boardMessages)
      if (m.boardId == x.id && m.senderUsername != me &&
          std::find(m.readBy.begin(), m.readBy.end(), me) == m.readBy.end())
        ++unread;
    std::vector<Value> members;
    for (const auto& m : x.members)
      members.push_back(j::o({{"username", j::s(m.username)},
                              {"state", j::s(m.state)},
                              {"blockedByMe", j::b(std::find(c.user->blocked.begin(), c.user->blocked.end(),
                                                             m.username) != c.user->blocked.end())},
                              // A stranger who started the board may be blocked from it.
                              {"blockWindowOpen", j::b(m.username == x.createdBy && m.username != me)}}));
    Value share_v = j::null();
    if (x.shareId)
      if (Share* s = share(*x.shareId)) share_v = share_brief(*s);
    return j::o({{"id", j::s(x.id)},
                 {"labelBlob", mine ? j::s(mine->labelBlob) : j::null()},
                 {"state", j::s(mine ? mine->state : std::string("left"))},
                 {"createdAt", j::s(x.createdAt)},
                 {"lastMessageAt", j::s(x.lastMessageAt)},
                 {"unread", j::i(unread)},
                 {"members", j::a(std::move(members))},
                 {"createdByMe", j::b(x.createdBy == me)},
                 {"share", share_v},
                 {"historyVisible", j::b(x.historyVisible)}});
  };

  if (c.n() == 1 && c.is("GET")) {
    std::vector<Value> list;
    for (auto& x : st.boards)
      if (seen_by(x, me)) list.push_back(view(x));
    return ok(j::o({{"boards", j::a(std::move(list))}}));
  }
  if (c.n() == 1 && c.is("POST")) {
    // Built locally and stored only once all names are checked, so an unknown user leaves no board
    // behind.
    Board x;
    x.id = new_id("board");
    x.createdBy = me;
    x.createdAt = now_text();
    x.members.push_back({me, "active", str_of(b, "labelBlob")});
    if (const auto* members = array_of(b, "members"))
      for (const auto& m : *members) {
        auto name = str_of(&m, "username");
        if (!name || user(*name) == nullptr) return error(404, "unknown_user");
        // The creator is already in the list, and repeated names are skipped, so the first entry's
        // label counts.
        if (*name != me && !board_member(x, *name))
          x.members.push_back({*name, "active", str_of(&m, "labelBlob")});
      }
    st.boards.push_back(std::move(x));
    return ok(view(st.boards.back()));
  }
  if (c.at(1) == "blocks" && c.n() == 2 && c.is("POST")) {
    auto name = str_of(b, "username");
    if (!name) return error(400, "invalid_payload");
    // Blocking the same name again changes nothing and still succeeds.
    if (std::find(c.user->blocked.begin(), c.user->blocked.end(), *name) == c.user->blocked.end())
      c.user->blocked.push_back(*name);
    return ok(j::o({}));
  }
  // The path holds only the attachment id. The board is found through the message that carries it,
  // and access is decided on that board.
  if (c.at(1) == "attachments" && c.n() == 3 && c.is("GET")) {
    for (const auto& m : st.boardMessages)
      for (const auto& a : m.attachments)
        if (a.id == c.at(2)) {
          Board* x = find_board(m.boardId);
          if (!x || !seen_by(*x, me)) return error(404, "not_found");
          // The "board:" prefix must match the one used when a message is posted and when a board
          // is deleted.
          auto it = blobs.find("board:" + a.id);
          if (it == blobs.end()) return error(404, "not_found");
          return ok(j::o({{"id", j::s(a.id)},
                          {"format", j::s("binary")},
                          {"ciphertextBase64", j::s(base::base64_encode(it->second))}}));
        }
    return error(404, "not_found");
  }

  Board* x = find_board(c.at(1));
  BoardMember* mine = x ? seen_by(*x, me) : nullptr;
  if (x == nullptr || mine == nullptr) return error(404, "not_found");
  const std::string what = c.at(2);
  // A member who left may still read messages and delete the board from their list; the routes
  // below the active check are closed to them.
  bool active = mine->state == "active";

  // Deleting removes the board for this member only (their copies); the other members keep it and
  // see them as having left. The board goes once nobody keeps it.
  if (c.n() == 2 && c.is("DELETE")) {
    // Someone who already left is out of the share, so leaving again would only record a second
    // removal.
    if (mine->state == "active") leave_share(*x, me);
    mine->state = "left";
    mine->deleted = true;
    if (std::any_of(x->members.begin(), x->members.end(), [](const BoardMember& m) { return !m.deleted; }))
      return no_content();
    // Copied because x points into st.boards, whose elements move or vanish during the erase
    // below. Blobs go before the messages, since the messages hold the attachment ids.
    std::string id = x->id;
    if (x->shareId) std::erase_if(st.shares, [&](const Share& s) { return s.id == *x->shareId; });
    for (const auto& m : st.boardMessages)
      if (m.boardId == id)
        for (const auto& a : m.attachments) blobs.erase("board:" + a.id);
    std::erase_if(st.boardMessages, [&](const BoardMessage& m) { return m.boardId == id; });
    std::erase_if(st.boards, [&](const Board& y) { return y.id == id; });
    return no_content();
  }
  if (what == "messages" && c.n() == 3 && c.is("GET")) {
    std::vector<const BoardMessage*> all;
    for (const auto& m : st.boardMessages)
      if (m.boardId == x->id) all.push_back(&m);
    std::size_t page = 1;
    // A page that is not a number makes stoul throw and leaves page at 1; page 0 is raised to 1.
    try {
      if (!c.req.query_param("page").empty()) page = std::max<std::size_t>(1, std::stoul(c.req.query_param("page")));
    } catch (...) {
    }
    // Both ends are clamped to the message count. With 7 messages and a page size of 3, page 3
    // covers index 6 alone and page 4 is empty. Messages come in stored order, oldest first.
    std::size_t first = std::min(all.size(), (page - 1) * page_size);
    std::size_t last = std::min(all.size(), first + page_size);
    std::vector<Value> out;
    for (std::size_t i = first; i < last; ++i) {
      const BoardMessage& m = *all[i];
      std::vector<Value> atts;
      for (const auto& a : m.attachments)
        atts.push_back(j::o({{"id", j::s(a.id)}, {"sizeBytes", j::i(static_cast<std::int64_t>(a.sizeBytes))}}));
      // The sender's receipt: how many of the other active members read it, out of how many.
      Value read_by = j::null();
      if (m.senderUsername == me) {
        std::int64_t read = 0;
        std::int64_t others = 0;
        for (const auto& bm : x->members) {
          // Members who left drop out of both counts. On a board of four where one has left, the
          // sender sees at most 2 of 2.
          if (bm.username == me || bm.state != "active") continue;
          ++others;
          if (std::find(m.readBy.begin(), m.readBy.end(), bm.username) != m.readBy.end()) ++read;
        }
        read_by = j::o({{"read", j::i(read)}, {"others", j::i(others)}});
      }
      out.push_back(j::o(
          {{"id", j::s(m.id)},
           {"senderUsername", j::s(m.senderUsername)},
           {"headersBlob", j::s(m.headersBlob)},
           {"bodyBlob", j::s(m.bodyBlob)},
           {"attachments", j::a(std::move(atts))},
           {"createdAt", j::s(m.createdAt)},
           {"isRead", j::b(m.senderUsername == me ||
                           std::find(m.readBy.begin(), m.readBy.end(), me) != m.readBy.end())},
           {"readBy", read_by},
           {"keyVersion", m.keyVersion ? j::i(*m.keyVersion) : j::null()}}));
    }
    // The total covers the whole board, not just this page, so a client can work out the number of
    // pages.
    return ok(j::o({{"messages", j::a(std::move(out))},
                    {"total", j::i(static_cast<std::int64_t>(all.size()))},
                    {"pageSize", j::i(static_cast<std::int64_t>(page_size))}}));
  }
  // From here on each route requires an active member.
  if (!active) return error(403, "forbidden");
  if (what == "messages" && c.n() == 3 && c.is("POST")) {
    auto posted = read_posted_message(c);
    if (!posted) return error(400, "invalid_payload");
    const std::optional<Value>& payload = posted->payload;
    const std::map<std::string, std::string>& parts = posted->blobs;
    const Value* p = payload ? &*payload : nullptr;
    const Value* msg = p ? p->find("message") : nullptr;
    if (msg == nullptr || !str_of(msg, "bodyBlob")) return error(400, "invalid_payload");
    std::string key = c.req.header("idempotency-key");
    // User and board are part of the key, so the same client key used by another user or on
    // another board is a separate request.
    std::string replay_key = me + "|board:" + x->id + "|" + key;
    // Looked up before the key version is checked: a repeat sent after a rotation still gets its
    // first answer instead of version_mismatch.
    if (!key.empty())
      for (const auto& r : st.replays)
        if (r.key == replay_key) return Reply::json(r.status, r.body);
    if (!x->shareId) return error(409, "no_share");
    Share* s = share(*x->shareId);
    auto version = int_of(p, "keyVersion");
    // The message must use the share's current key. With the share at version 3, keyVersion 2 is
    // refused and the client has to encrypt again.
    if (s == nullptr || !version || *version != static_cast<std::int64_t>(s->version))
      return error(409, "version_mismatch");
    BoardMessage m;
    m.id = new_id("bmsg");
    m.boardId = x->id;
    m.senderUsername = me;
    m.headersBlob = str_of(msg, "headersBlob").value_or("");
    m.bodyBlob = *str_of(msg, "bodyBlob");
    m.createdAt = now_text();
    m.keyVersion = static_cast<std::uint32_t>(*version);
    if (const auto* atts = array_of(msg, "attachments"))
      for (const auto& a : *atts) {
        BlobRef ref{str_of(&a, "id").value_or(new_id("batt")),
                    static_cast<std::uint64_t>(int_of(&a, "sizeBytes").value_or(0))};
        // blobKey names the uploaded part with the bytes. If no part matches, the attachment is
        // still listed, but fetching it gives not_found unless bytes are already stored under its
        // id.
        auto it = parts.find(str_of(&a, "blobKey").value_or(""));
        if (it != parts.end()) blobs["board:" + ref.id] = it->second;
        m.attachments.push_back(ref);
      }
    x->lastMessageAt = m.createdAt;
    st.boardMessages.push_back(m);
    std::string body = j::text(j::o({{"id", j::s(m.id)}, {"createdAt", j::s(m.createdAt)}}));
    // Only a successful post is remembered, so a request that failed can be sent again with the
    // same key.
    if (!key.empty()) st.replays.push_back({replay_key, 200, body});
    return Reply::json(200, body);
  }
  if (what == "read" && c.is("POST")) {
    // Marks the whole board as read, own messages included; that does no harm, as unread counts
    // and receipts both skip the sender.
    for (auto& m : st.boardMessages)
      if (m.boardId == x->id && std::find(m.readBy.begin(), m.readBy.end(), me) == m.readBy.end())
        m.readBy.push_back(me);
    return ok(j::o({}));
  }
  if (what == "label" && c.is("PATCH")) {
    // The label is the member's own. A request without labelBlob clears it.
    mine->labelBlob = str_of(b, "labelBlob");
    return ok(j::o({}));
  }
  if (what == "settings" && c.is("PATCH")) {
    if (x->createdBy != me) return error(403, "forbidden");
    // An absent field leaves the setting as it is.
    if (auto v = bool_of(b, "historyVisible")) x->historyVisible = *v;
    return ok(j::o({}));
  }
  if (what == "members" && c.is("POST")) {
    auto name = str_of(b, "username");
    if (!name) return error(400, "invalid_payload");
    if (user(*name) == nullptr) return error(404, "unknown_user");
    // A returning member gets their old entry back, with the label it had, instead of a second
    // one.
    if (BoardMember* m = board_member(*x, *name)) {
      m->state = "active";
      m->deleted = false;
    }
    else
      x->members.push_back({*name, "active", str_of(b, "labelBlob")});
    if (x->shareId)
      if (Share* s = share(*x->shareId)) {
        // Must come before add_wraps, which refuses wraps for anyone outside the share. People who
        // join a board become editors of its share.
        if (!member(*s, *name)) s->members.push_back({*name, "editor", true});
        if (auto bad = add_wraps(*s, array_of(b, "wraps"), *name, me)) return error(400, *bad);
        share_event(*s, "member_added");
      }
    std::vector<Value> members;
    for (const auto& m : x->members)
      members.push_back(j::o({{"username", j::s(m.username)}, {"state", j::s(m.state)}}));
    return ok(j::o({{"members", j::a(std::move(members))}}));
  }
  if (what == "share" && c.is("POST")) {
    // A share id that no longer leads to a stored share does not block making a new one.
    if (x->shareId && share(*x->shareId)) return error(409, "share_exists");
    Share s;
    const Value* body = c.json();
    auto id = str_of(body, "id");
    auto key = str_of(body, "publicKey");
    if (!id || id->empty() || !key || share(*id)) return error(400, "invalid_payload");
    s.id = *id;
    s.kind = "chat";
    s.owner = me;
    s.target = x->id;
    s.keys.push_back({1, *key, fingerprint_of(*key)});
    // Members who left get no place in the new share, so a wrap for one of them is refused as
    // not_a_member.
    for (const auto& m : x->members)
      if (m.state == "active") s.members.push_back({m.username, m.username == me ? "owner" : "editor", true});
    if (auto bad = add_wraps(s, array_of(body, "wraps"), "", me)) return error(400, *bad);
    // Read before the move on the next line, which may empty s.id.
    x->shareId = s.id;
    st.shares.push_back(std::move(s));
    share_event(st.shares.back(), "created");
    return ok(j::o({{"share", share_brief(st.shares.back())}}));
  }
  if (what == "leave" && c.is("POST")) {
    // The entry is kept and not marked deleted, so the board stays in the member's list with state
    // "left" until they delete it.
    mine->state = "left";
    leave_share(*x, me);
    return ok(j::o({}));
  }
  return error(404, "not_found");
}

// ---- contacts ----

Reply ServiceModel::Impl::contacts(Call& c) {
  const std::string me = c.me();
  auto row = [](const Contact& k) {
    return j::o({{"id", j::s(k.id)}, {"blob", j::s(k.blob)}, {"updatedAt", j::s(k.updatedAt)}});
  };
  if (c.n() == 1 && c.is("GET")) {
    std::vector<Value> list;
    for (const auto& k : st.contacts)
      if (k.owner == me) list.push_back(row(k));
    return ok(j::o({{"contacts", j::a(std::move(list))}}));
  }
  if (c.n() == 1 && c.is("POST")) {
    auto blob = str_of(c.json(), "blob");
    if (!blob) return error(400, "invalid_payload");
    st.contacts.push_back({new_id("contact"), me, *blob, now_text()});
    return ok(row(st.contacts.back()));
  }
  if (c.n() == 2) {
    // Matches id and owner together, so another user's contact looks the same as a missing one.
    auto it = std::find_if(st.contacts.begin(), st.contacts.end(),
                           [&](const Contact& k) { return k.id == c.at(1) && k.owner == me; });
    if (it == st.contacts.end()) return error(404, "not_found");
    if (c.is("PUT")) {
      auto blob = str_of(c.json(), "blob");
      if (!blob) return error(400, "invalid_payload");
      it->blob = *blob;
      it->updatedAt = now_text();
      return ok(row(*it));
    }
    if (c.is("DELETE")) {
      st.contacts.erase(it);
      return no_content();
    }
  }
  // Methods not handled above also end here, as not_found.
  return error(404, "not_found");
}

}  // namespace quillmere::fakes
