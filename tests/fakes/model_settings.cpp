// The mail settings of the service model: extra mailboxes on the user's own domains with their
// sender names, signatures and out-of-office replies, aliases, domains with their DNS records,
// the contact form, the account's overrides of the mail defaults and the encrypted blocklist.
#include <algorithm>
#include <cctype>
#include <ctime>
#include <regex>

#include "base/random.hpp"
#include "fakes/model_impl.hpp"

namespace quillmere::fakes {

using model::Alias;
using model::Domain;
using model::DomainRecord;
using model::Mailbox;
using model::User;

namespace {

constexpr std::int64_t kMaxDomains = 3;
constexpr std::int64_t kMailboxesPerDomain = 5;
constexpr std::int64_t kAliasesPerDomain = 10;
// Seconds that must pass between two checks of one domain, so five minutes.
constexpr std::int64_t kCheckEverySeconds = 300;
constexpr std::int64_t kChecksPerDay = 10;
constexpr std::int64_t kNewMailboxLockSeconds = 24 * 3600;

// The service's defaults for mail, numbers then switches.
const std::vector<std::pair<std::string, std::int64_t>> kNumberDefaults = {
    {"itemsPerPage", 50}, {"sessionTimeoutMinutes", 60}};
const std::vector<std::pair<std::string, bool>> kFlagDefaults = {
    {"emailNotifications", true}, {"allowImagesInMail", false}, {"autoSaveContacts", true},
    {"composeRichDefault", true}, {"mailViewHtml", true}};

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Writes UTC with every field at a fixed width, so comparing two such texts as strings orders them
// by time. The mailbox lock relies on that when it compares removableFrom with the current time.
std::string iso_at(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold for bytes above 127.
std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Takes what follows the last '@', or an empty string when there is none.
std::string domain_of(const std::string& email) {
  auto at = email.rfind('@');
  return at == std::string::npos ? std::string() : email.substr(at + 1);
}

// The lookahead limits the whole name to 4 to 253 characters. Each label before the last has 1 to
// 63 and no hyphen at either end, and the last is letters only. "a.io" passes, "a.b" is too short.
// Capitals fail, so callers lower the name first.
bool valid_domain_name(const std::string& name) {
  static const std::regex re(R"(^(?=.{4,253}$)([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,63}$)");
  return std::regex_match(name, re);
}

// Allows 1 to 64 characters, with a letter or digit at both ends. The pattern alone would accept
// "a..b", so doubled dots are refused separately.
bool valid_local_part(const std::string& local) {
  static const std::regex re(R"(^[a-z0-9]([a-z0-9._-]{0,62}[a-z0-9])?$)");
  return std::regex_match(local, re) && local.find("..") == std::string::npos;
}

// Compares whole names only: "admin" is refused, "admin1" is not. The input must already be in
// lower case.
bool forbidden_local_part(const std::string& local) {
  static const std::vector<std::string> names = {"admin",     "administrator", "postmaster",
                                                 "abuse",     "hostmaster",    "webmaster",
                                                 "root",      "noreply",       "no-reply"};
  return std::find(names.begin(), names.end(), local) != names.end();
}

Value domain_json(const Domain& d) {
  std::vector<Value> records;
  for (const auto& r : d.records)
    records.push_back(j::o({{"kind", j::s(r.kind)},
                            {"type", j::s(r.type)},
                            {"host", j::s(r.host)},
                            {"value", j::s(r.value)},
                            {"verified", j::b(r.verified)},
                            {"required", j::b(r.required)}}));
  return j::o({{"id", j::s(d.id)},
               {"name", j::s(d.name)},
               {"status", j::s(d.status)},
               {"records", j::a(std::move(records))}});
}

// Gives the caller the time the lock ends along with the error code. Deleting a mailbox and
// deleting a domain both answer with it.
Value answer_with_lock(std::string_view code, const std::string& removable_from) {
  return j::o({{"error", j::s(std::string(code))}, {"removableFrom", j::s(removable_from)}});
}

}  // namespace

// Builds three maps: what applies, what the service would use, and what the user chose. A null in
// overrides means no choice was made, which keeps an unset flag apart from one set to false.
Value mail_settings_profile(const User& u) {
  Value::Object effective, defaults, overrides;
  for (const auto& [k, v] : u.settings) effective[k] = j::b(v);
  for (const auto& [k, v] : kNumberDefaults) {
    defaults[k] = j::i(v);
    auto it = u.overrideNumbers.find(k);
    overrides[k] = it == u.overrideNumbers.end() ? j::null() : j::i(it->second);
  }
  // The copy lets proxyRemoteImages pass through the same loop as the other flags. It gets an
  // override entry but none in defaults, and the true paired with it is not read.
  auto flags = kFlagDefaults;
  flags.emplace_back("proxyRemoteImages", true);
  for (const auto& [k, v] : flags) {
    if (k != "proxyRemoteImages") defaults[k] = j::b(v);
    auto it = u.overrideFlags.find(k);
    overrides[k] = it == u.overrideFlags.end() ? j::null() : j::b(it->second);
    // The user's own choice is what takes effect.
    if (it != u.overrideFlags.end()) effective[k] = j::b(it->second);
  }
  Value e, d, o;
  e.v = std::move(effective);
  d.v = std::move(defaults);
  o.v = std::move(overrides);
  return j::o({{"effective", e}, {"defaults", d}, {"overrides", o}});
}

Value inbound_form_json(const User& u) {
  return j::o({{"enabled", j::b(u.formEnabled)},
               {"requireVerification", j::b(u.formRequireVerification)},
               {"intro", j::s(u.formIntro)},
               {"token", j::s(u.formToken)}});
}

bool ServiceModel::Impl::blocks_sender(const User& to, const std::string& sender_email) const {
  if (std::find(to.blocked.begin(), to.blocked.end(), sender_email) != to.blocked.end())
    return true;
  const std::string from = lower(sender_email);
  for (const auto& [value, type] : to.blockEntries)
    if (type == "domain" ? domain_of(from) == value : from == value) return true;
  return false;
}

// The first path segment picks the family. Each family block ends in a return, so only requests
// outside those four reach the settings paths at the bottom. The lambdas capture locals by
// reference and are meant for this one call.
Reply ServiceModel::Impl::mail_settings(Call& c) {
  User& u = *c.user;
  const std::string me = c.me();
  const Value* b = c.json();
  const std::string& family = c.seg[0];

  // Someone else's domain gives nullptr just like an unknown id, so both are answered alike. The
  // pointer leads into st.domains and is good only until that vector gains or loses an element.
  auto my_domain = [&](const std::string& id) -> Domain* {
    for (auto& d : st.domains)
      if (d.id == id && d.owner == me) return &d;
    return nullptr;
  };
  // Expects email in lower case. Mailbox and user addresses are lowered for the comparison;
  // aliases are compared as stored, since new_address builds them from a lowered local part.
  auto address_taken = [&](const std::string& email) {
    for (const auto& m : st.mailboxes)
      if (lower(m.email) == email) return true;
    for (const auto& a : st.aliases)
      if (a.email == email) return true;
    for (const auto& x : st.users)
      if (lower(x.email) == email) return true;
    return false;
  };
  // Each comparison adds 0 or 1, so n ends up as the number of matches.
  auto count_on = [&](const std::string& domain_id, bool aliases) {
    std::int64_t n = 0;
    if (aliases) {
      for (const auto& a : st.aliases) n += a.domainId == domain_id;
    } else {
      for (const auto& m : st.mailboxes) n += m.domainId == domain_id;
    }
    return n;
  };
  // Lists the domains where new_address could place something, which is why unverified ones are
  // left out. With 2 mailboxes on a domain the remaining room is 5 - 2 = 3.
  auto rooms = [&](bool aliases) {
    std::vector<Value> out;
    for (const auto& d : st.domains) {
      if (d.owner != me || d.status != "verified") continue;
      std::int64_t room = (aliases ? kAliasesPerDomain : kMailboxesPerDomain) - count_on(d.id, aliases);
      out.push_back(j::o({{"id", j::s(d.id)}, {"name", j::s(d.name)}, {"remaining", j::i(room)}}));
    }
    return j::a(std::move(out));
  };
  // A new address on one of the user's verified domains; the refusal code when it cannot be.
  auto new_address = [&](std::int64_t per_domain, bool aliases) -> std::pair<std::string, std::string> {
    auto domain_id = str_of(b, "domainId").value_or("");
    std::string local = lower(str_of(b, "localPart").value_or(""));
    // Ownership is settled before anything else, so a domain of another user is reported as
    // not_found whatever its status.
    Domain* d = my_domain(domain_id);
    if (d == nullptr) return {"", "not_found"};
    if (d->status != "verified") return {"", "domain_not_ready"};
    if (!valid_local_part(local)) return {"", "invalid_local_part"};
    if (forbidden_local_part(local)) return {"", "forbidden_name"};
    std::string email = local + "@" + d->name;
    if (address_taken(email)) return {"", "address_taken"};
    // The count is taken before the new address is stored. With a limit of 5, a count of 4 lets
    // the fifth in and a count of 5 refuses the sixth.
    if (count_on(d->id, aliases) >= per_domain) return {"", "limit_reached"};
    return {email, ""};
  };
  // An unknown domain becomes 404 and a taken address 409; the other refusal codes become 400.
  auto refusal = [](const std::string& code) {
    return error(code == "not_found" ? 404 : code == "address_taken" ? 409 : 400, code);
  };
  // The signature and out-of-office reply of a primary mailbox live on its owner's User, those of
  // other mailboxes on the mailbox itself. The sender name is on the mailbox in both cases. The
  // settings PUT has to write to the same places that are read here.
  auto mailbox_entry = [&](const Mailbox& mb) {
    const User* owner = user(mb.owner);
    bool primary = owner && owner->primaryMailboxId == mb.id;
    // isPrimary is from the viewer's side: somebody else's primary mailbox shows false, yet its
    // signature and reply still come from its owner.
    bool mine = mb.owner == me;
    std::vector<Value> shared;
    for (const auto& s : mb.sharedWith) shared.push_back(j::s(s));
    const bool ooo = primary && owner ? owner->oooEnabled : mb.oooEnabled;
    const auto& subject = primary && owner ? owner->oooSubject : mb.oooSubject;
    const auto& body = primary && owner ? owner->oooBody : mb.oooBody;
    return j::o({{"id", j::s(mb.id)},
                 {"email", j::s(mb.email)},
                 {"isPrimary", j::b(mine && primary)},
                 {"grantKind", mb.sharedWith.empty() ? j::null() : j::s("shared")},
                 {"grantedBy", mine ? j::null() : j::s(mb.owner)},
                 {"domainName", j::s(domain_of(mb.email))},
                 {"sharedWith", j::a(std::move(shared))},
                 {"share", j::null()},
                 {"removableFrom", j::s(mb.removableFrom)},
                 {"senderName", j::s(mb.senderName)},
                 {"signatureBlob", j::s(primary && owner ? owner->signatureBlob : mb.signatureBlob)},
                 {"ooo", j::o({{"enabled", j::b(ooo)}, {"subject", j::s(subject)}, {"body", j::s(body)}})}});
  };
  // Mail of a mailbox that goes moves to its owner's primary mailbox, and so do its aliases.
  auto fold_into_primary = [&](const Mailbox& gone) {
    // Without an owner there is no primary mailbox to move things to, so messages and aliases stay
    // as they are.
    const User* owner = user(gone.owner);
    if (owner == nullptr) return;
    for (auto& m : st.messages)
      if (m.mailboxId == gone.id) {
        m.mailboxId = owner->primaryMailboxId;
        touch(m);
      }
    for (auto& a : st.aliases)
      if (a.targetMailboxId == gone.id) a.targetMailboxId = owner->primaryMailboxId;
  };

  // ---- /api/mailboxes ----
  if (family == "mailboxes") {
    if (c.n() == 1 && c.is("GET")) {
      std::vector<Value> list;
      for (const auto& mb : st.mailboxes)
        if (can_see_mailbox(me, mb.id)) list.push_back(mailbox_entry(mb));
      return ok(j::o({{"mailboxes", j::a(std::move(list))}, {"domains", rooms(false)}}));
    }
    if (c.n() == 1 && c.is("POST")) {
      // new_address only checks and composes; nothing is stored until the code is known to be
      // empty.
      auto [email, code] = new_address(kMailboxesPerDomain, false);
      if (!code.empty()) return refusal(code);
      Mailbox mb;
      mb.id = new_id("mb");
      mb.owner = me;
      mb.email = email;
      mb.domainId = str_of(b, "domainId");
      // A mailbox made at 10:00 can't be deleted until 10:00 the next day, UTC.
      mb.removableFrom = iso_at(unix_now() + kNewMailboxLockSeconds);
      st.mailboxes.push_back(mb);
      // Read back from the vector, so the reply shows the entry as stored.
      return answer(201, mailbox_entry(st.mailboxes.back()));
    }
    auto it = std::find_if(st.mailboxes.begin(), st.mailboxes.end(),
                           [&](const Mailbox& m) { return m.id == c.at(1); });
    // A mailbox the caller can't see gets the same answer as one that does not exist. Only one
    // that is visible but owned by another gets as far as the 403 below.
    if (it == st.mailboxes.end() || !can_see_mailbox(me, it->id)) return error(404, "not_found");
    if (c.n() == 2 && c.is("DELETE")) {
      if (it->owner != me) return error(403, "forbidden");
      // The primary mailbox has to stay, because fold_into_primary moves the mail of removed
      // mailboxes into it.
      if (u.primaryMailboxId == it->id) return error(400, "primary_mailbox");
      // This is a string comparison, right only while now_text() and iso_at write the same layout.
      // A mailbox without removableFrom is not locked.
      if (it->removableFrom && *it->removableFrom > now_text())
        return answer(409, answer_with_lock("mailbox_locked", *it->removableFrom));
      // The copy is needed because erase invalidates the iterator, while fold_into_primary still
      // needs the id and owner.
      Mailbox gone = *it;
      st.mailboxes.erase(it);
      fold_into_primary(gone);
      return no_content();
    }
    if (c.n() == 3 && c.at(2) == "settings" && c.is("PUT")) {
      const Value* ooo = b ? b->find("ooo") : nullptr;
      bool enabled = bool_of(ooo, "enabled").value_or(false);
      auto subject = str_of(ooo, "subject");
      auto body = str_of(ooo, "body");
      // Subject and body are required only when the reply is switched on; switching it off needs
      // neither.
      if (enabled && (!subject || subject->empty() || !body || body->empty()))
        return error(400, "invalid_settings");
      Mailbox& mb = *it;
      // The PUT replaces rather than merges: a senderName or signatureBlob left out of the body
      // clears the stored one.
      mb.senderName = str_of(b, "senderName");
      User* owner = user(mb.owner);
      // Mirrors the choice made in mailbox_entry, so the reply below shows the values just
      // written.
      if (owner && owner->primaryMailboxId == mb.id) {
        owner->signatureBlob = str_of(b, "signatureBlob");
        owner->oooEnabled = enabled;
        owner->oooSubject = subject;
        owner->oooBody = body;
      } else {
        mb.signatureBlob = str_of(b, "signatureBlob");
        mb.oooEnabled = enabled;
        mb.oooSubject = subject;
        mb.oooBody = body;
      }
      return ok(mailbox_entry(mb));
    }
    return error(405, "method_not_allowed");
  }

  // ---- /api/aliases ----
  if (family == "aliases") {
    if (c.n() == 1 && c.is("GET")) {
      std::vector<Value> list;
      for (const auto& a : st.aliases) {
        if (a.owner != me) continue;
        // Stays empty when no mailbox has the target id.
        std::string target;
        for (const auto& m : st.mailboxes)
          if (m.id == a.targetMailboxId) target = m.email;
        list.push_back(j::o({{"id", j::s(a.id)}, {"email", j::s(a.email)}, {"targetEmail", j::s(target)}}));
      }
      return ok(j::o({{"aliases", j::a(std::move(list))}, {"domains", rooms(true)}}));
    }
    if (c.n() == 1 && c.is("POST")) {
      auto target = str_of(b, "targetId").value_or("");
      // The target must be the caller's own mailbox; one merely shared with them is refused. The
      // iterator remains valid to the end of this branch, since only st.aliases grows.
      auto tm = std::find_if(st.mailboxes.begin(), st.mailboxes.end(),
                             [&](const Mailbox& m) { return m.id == target && m.owner == me; });
      if (tm == st.mailboxes.end()) return error(400, "invalid_target");
      auto [email, code] = new_address(kAliasesPerDomain, true);
      if (!code.empty()) return refusal(code);
      st.aliases.push_back(Alias{new_id("alias"), me, email, str_of(b, "domainId").value_or(""), target});
      const Alias& a = st.aliases.back();
      return answer(201, j::o({{"id", j::s(a.id)}, {"email", j::s(a.email)}, {"targetEmail", j::s(tm->email)}}));
    }
    if (c.n() == 2 && c.is("DELETE")) {
      // The owner is part of the condition, so another user's alias is left alone and counts as
      // not found.
      auto n = std::erase_if(st.aliases, [&](const Alias& a) { return a.id == c.at(1) && a.owner == me; });
      return n ? no_content() : error(404, "not_found");
    }
    return error(405, "method_not_allowed");
  }

  // ---- /api/domains ----
  if (family == "domains") {
    if (c.n() == 1 && c.is("GET")) {
      std::vector<Value> list;
      for (const auto& d : st.domains)
        if (d.owner == me) list.push_back(domain_json(d));
      return ok(j::o({{"domains", j::a(std::move(list))}, {"maxPerUser", j::i(kMaxDomains)}}));
    }
    if (c.n() == 1 && c.is("POST")) {
      std::string name = lower(str_of(b, "name").value_or(""));
      if (!valid_domain_name(name)) return error(400, "invalid_domain");
      // Looks at the domains of all users, verified or not: a name can be held only once in the
      // model.
      for (const auto& d : st.domains)
        if (d.name == name) return error(409, "domain_taken");
      // Counts the caller's domains before adding, so the third is accepted and the fourth
      // refused.
      if (std::count_if(st.domains.begin(), st.domains.end(),
                        [&](const Domain& d) { return d.owner == me; }) >= kMaxDomains)
        return error(400, "domain_limit");
      Domain d;
      d.id = new_id("dom");
      d.owner = me;
      d.name = name;
      const std::string key = base::random_hex_id();
      // The last two values of each record are verified and required; dmarc is the one that is not
      // required. The ownership record contains d.id, so the id has to be set before this point.
      d.records = {
          DomainRecord{"mx", "MX", "@", "10 mx.quillmere.com", false, true},
          DomainRecord{"spf", "TXT", "@", "v=spf1 include:_spf.quillmere.com -all", false, true},
          DomainRecord{"dkim", "TXT", "qm._domainkey", "v=DKIM1; k=ed25519; p=" + key, false, true},
          DomainRecord{"ownership", "TXT", "_quillmere", "quillmere-verify=" + d.id, false, true},
          DomainRecord{"dmarc", "TXT", "_dmarc", "v=DMARC1; p=quarantine", false, false},
      };
      st.domains.push_back(std::move(d));
      return answer(201, domain_json(st.domains.back()));
    }
    Domain* d = my_domain(c.at(1));
    if (d == nullptr) return error(404, "not_found");
    if (c.n() == 3 && c.at(2) == "check-now" && c.is("POST")) {
      const std::int64_t now = unix_now();
      // Zero means never checked, so a first check is not held back. After a check at second 1000,
      // one at 1299 is refused and one at 1300 is let through.
      if (d->lastCheckAt && now - d->lastCheckAt < kCheckEverySeconds) return error(429, "too_soon");
      // Dividing by 86400 numbers the UTC days, so the counter starts again at midnight UTC, not
      // 24 hours after the first check.
      if (d->checkDay != now / 86400) {
        d->checkDay = now / 86400;
        d->checks = 0;
      }
      if (d->checks >= kChecksPerDay) return error(429, "daily_limit");
      // Counted only after both limits are passed, so refused requests use up none of the ten and
      // do not restart the five-minute wait.
      ++d->checks;
      d->lastCheckAt = now;
      // The model's DNS holds whatever the user was asked to publish.
      for (auto& r : d->records) r.verified = true;
      // This status is what rooms and new_address look for, so mailboxes and aliases can be made
      // on the domain from now on.
      d->status = "verified";
      return ok(domain_json(*d));
    }
    if (c.n() == 2 && c.is("DELETE")) {
      const std::string now = now_text();
      // Runs before anything is changed, so a single locked mailbox leaves the whole domain as it
      // was.
      for (const auto& m : st.mailboxes)
        if (m.domainId == d->id && m.removableFrom && *m.removableFrom > now)
          return answer(409, answer_with_lock("mailbox_locked", *m.removableFrom));
      // The id is copied because erasing from st.domains shifts or destroys the element d points
      // to while the predicate is still comparing.
      const std::string id = d->id;
      // Copies outlive the erase that follows, and fold_into_primary needs them to move the mail.
      std::vector<Mailbox> gone;
      for (const auto& m : st.mailboxes)
        if (m.domainId == id) gone.push_back(m);
      std::erase_if(st.mailboxes, [&](const Mailbox& m) { return m.domainId == id; });
      for (const auto& m : gone) fold_into_primary(m);
      // Aliases on this domain go with it. Those on other domains that led to a removed mailbox
      // were already pointed at the primary one by fold_into_primary.
      std::erase_if(st.aliases, [&](const Alias& a) { return a.domainId == id; });
      std::erase_if(st.domains, [&](const Domain& x) { return x.id == id; });
      return no_content();
    }
    return error(405, "method_not_allowed");
  }

  // ---- /api/blocklist ----
  if (family == "blocklist") {
    if (c.n() == 1 && c.is("GET")) return ok(j::o({{"blob", j::s(u.blocklistBlob)}}));
    if (c.n() == 1 && c.is("PUT")) {
      auto blob = str_of(b, "blob");
      const auto* entries = array_of(b, "entries");
      // The entries must be present but may be empty, which clears the list.
      if (!blob || entries == nullptr) return error(400, "invalid_payload");
      // Entries are gathered here first, so one bad entry refuses the request and leaves the
      // stored blob and list untouched.
      std::vector<std::pair<std::string, std::string>> plain;
      for (const auto& e : *entries) {
        auto value = str_of(&e, "value");
        auto type = str_of(&e, "type");
        if (!value || value->empty() || !type || (*type != "address" && *type != "domain"))
          return error(400, "invalid_payload");
        // Lowered because blocks_sender compares with a lowered sender address.
        plain.emplace_back(lower(*value), *type);
      }
      // The blob is kept as received and is all that GET returns. The entries beside it are what
      // blocks_sender works with.
      u.blocklistBlob = *blob;
      u.blockEntries = std::move(plain);
      return ok(j::o({}));
    }
    return error(405, "method_not_allowed");
  }

  // ---- /api/settings/inbound-form, /api/settings/overrides ----
  if (c.at(1) == "inbound-form" && c.is("PUT")) {
    u.formEnabled = bool_of(b, "enabled").value_or(false);
    u.formRequireVerification = bool_of(b, "requireVerification").value_or(false);
    auto intro = str_of(b, "intro");
    // The limit is in bytes, not characters: 500 pass, 501 do not, and accented letters in UTF-8
    // count for more than one.
    if (intro && intro->size() > 500) return error(400, "invalid_payload");
    u.formIntro = intro;
    // The public page's address is made once, when the form is first switched on.
    if (u.formEnabled && !u.formToken) u.formToken = base::random_hex_id();
    return ok(inbound_form_json(u));
  }
  if (c.at(1) == "overrides" && c.is("PUT")) {
    // A missing or null key removes the override, so the service default shows again. A value that
    // is present must be an integer within lo and hi, both included: for itemsPerPage 10 and 200
    // pass, 9 and 201 fail.
    auto number = [&](const std::string& key, std::int64_t lo, std::int64_t hi) -> bool {
      const Value* v = b ? b->find(key) : nullptr;
      if (v == nullptr || v->is_null()) {
        u.overrideNumbers.erase(key);
        return true;
      }
      auto n = int_of(b, key);
      if (!n || *n < lo || *n > hi) return false;
      u.overrideNumbers[key] = *n;
      return true;
    };
    if (!number("itemsPerPage", 10, 200) || !number("sessionTimeoutMinutes", 5, 1440))
      return error(400, "invalid_settings");
    // Uses the same extended list as mail_settings_profile; a flag added to only one of the two
    // would be stored without being shown, or shown but not settable.
    auto flags = kFlagDefaults;
    flags.emplace_back("proxyRemoteImages", true);
    for (const auto& [key, unused] : flags) {
      (void)unused;
      // A flag that is left out loses its override, so a caller has to send every override it
      // wants to keep.
      if (auto v = bool_of(b, key))
        u.overrideFlags[key] = *v;
      else
        u.overrideFlags.erase(key);
    }
    return ok(mail_settings_profile(u));
  }
  return error(404, "not_found");
}

}  // namespace quillmere::fakes
