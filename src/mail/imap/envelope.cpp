/*
 * Turns what an IMAP server says about mailboxes and messages into summaries, and summaries into
 * rows of the local store. A mailbox is opened read-only, its UIDs are searched, and envelopes are
 * then fetched page by page and handed to a callback; message bodies are fetched singly by UID.
 * The stored UIDVALIDITY decides whether known UIDs still count: a caller reads it before a fetch,
 * and a change makes the fetch start over. Folder and message ids are built from the account id
 * and the mailbox name, so the same message maps to the same row on each fetch.
 */
#include "mail/imap/envelope.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>


#include "base/helpers.hpp"
#include "base/json_text.hpp"
#include "records/sharing.hpp"
#include "mail/mime/render.hpp"
#include "records/json.hpp"
#include "store/kv.hpp"
#include "store/messages.hpp"

namespace quillmere::mail::imap {
namespace {

std::string lossy(std::string_view s) {
  return records::lossy_utf8(s);
}

// This is the Base64 alphabet of IMAP mailbox names, where ',' takes the place of '/'. The padding
// sign '=' and everything else give -1, which makes decode_run reject the whole run.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// One modified-Base64 run as UTF-16BE, or nothing when it does not decode.
std::optional<std::string> decode_run(std::string_view body) {
  // Each character adds six bits, and a byte is taken off the top once eight are waiting. For
  // "AOk" the values 0, 14 and 36 give the bytes 00 E9, which is U+00E9, with two bits left over
  // that are dropped. Old bits shifted out of the top of the 32-bit word do no harm, since at most
  // twelve low bits are ever in use.
  std::vector<std::uint8_t> bytes;
  std::uint32_t bits = 0;
  int nbits = 0;
  for (char c : body) {
    int v = b64_value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      bytes.push_back(static_cast<std::uint8_t>((bits >> nbits) & 0xFF));
    }
  }
  // UTF-16 units are two bytes wide, so an odd count means a truncated run. The check also keeps
  // bytes[i + 1] in range below.
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t u = (static_cast<char32_t>(bytes[i]) << 8) | bytes[i + 1];
    if (base::is_lead_surrogate(u)) {
      // A lead surrogate needs a whole second unit after it. When the pair is joined, i moves on
      // by two here and by two more in the loop header, so the trail unit is not read again.
      if (i + 3 >= bytes.size()) return std::nullopt;
      char32_t lo = (static_cast<char32_t>(bytes[i + 2]) << 8) | bytes[i + 3];
      if (!base::is_trail_surrogate(lo)) return std::nullopt;
      base::append_utf8(out, base::join_surrogates(u, lo));
      i += 2;
    } else if (base::is_trail_surrogate(u)) {
      return std::nullopt;
    } else {
      base::append_utf8(out, u);
    }
  }
  return out;
}

// A missing name is written as null, which keeps it apart from a name that is present but empty.
void write_address(const std::string& email, const std::optional<std::string>& name,
                   std::string& out) {
  out += "{\"email\":";
  records::write_string(email, out);
  out += ",\"name\":";
  if (name)
    records::write_string(*name, out);
  else
    out += "null";
  out += '}';
}

void write_addresses(const std::vector<MailAddress>& list, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    write_address(list[i].email, list[i].name, out);
  }
  out += ']';
}

// Keeps NIL, meaning the server gave no value, apart from an empty string.
std::optional<std::string_view> bytes_of(Value v) {
  if (v.type() == Value::Type::Nil) return std::nullopt;
  return v.text();
}

// One envelope address: (name adl mailbox host).
std::optional<MailAddress> envelope_address(Value v) {
  if (v.type() != Value::Type::List) return std::nullopt;
  Value part[4] = {Value(), Value(), Value(), Value()};
  std::size_t n = 0;
  for (Value item : v.items()) {
    if (n == 4) break;
    part[n++] = item;
  }
  // Fields beyond the fourth are ignored, but fewer than four make the address unusable. The route
  // in part[1] is not read.
  if (n < 4) return std::nullopt;
  MailAddress a;
  if (auto name = bytes_of(part[0])) a.name = decode_header_text(*name);
  auto mbox = bytes_of(part[2]);
  auto host = bytes_of(part[3]);
  if (mbox && host)
    a.email = lossy(*mbox) + "@" + lossy(*host);
  else if (mbox)
    a.email = lossy(*mbox);
  // An address without a mailbox is dropped even if it has a host. This also removes the end
  // marker of an address group, where both are NIL; a group's start marker has only a mailbox and
  // stays, with the group name as its email.
  if (a.email.empty()) return std::nullopt;
  return a;
}

std::vector<MailAddress> address_list(Value v) {
  std::vector<MailAddress> out;
  for (Value item : v.items())
    if (auto a = envelope_address(item)) out.push_back(std::move(*a));
  return out;
}

// A number in an EXAMINE answer's response code ("UIDVALIDITY 3857529045", "UIDNEXT 12").
std::optional<std::uint32_t> code_number(const Response& r, std::string_view name) {
  if (!r.code) return std::nullopt;
  std::string_view c = *r.code;
  // The size test comes first so that the index of the separator is in range. Requiring a space
  // right after the name stops a longer code that merely starts with the same letters from
  // matching.
  if (c.size() <= name.size() || c[name.size()] != ' ' ||
      !base::ascii_iequals(c.substr(0, name.size()), name))
    return std::nullopt;
  std::uint64_t v = 0;
  std::string_view digits = c.substr(name.size() + 1);
  // Ten digits are enough for any 32-bit number and cannot overflow the 64-bit sum. 4294967296
  // passes this test, for example, and is refused by the range check after the loop.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// The folder id follows this prefix directly. stored_uidvalidity and store_uidvalidity must build
// the key the same way, or a saved value is not found again.
constexpr std::string_view kUidValidityKey = "imap_uidvalidity:";

}  // namespace

// IMAP treats INBOX without regard to case, so "inbox" and "Inbox" must give one id. Other names
// may be case-sensitive on the server and are kept byte for byte, still in their encoded form.
std::string canonical_mailbox(std::string_view raw) {
  if (base::ascii_iequals(raw, "INBOX")) return "INBOX";
  return std::string(raw);
}

std::string folder_id(std::string_view account_id, std::string_view raw_mailbox) {
  return std::string(account_id) + ":" + canonical_mailbox(raw_mailbox);
}

// For account "a1", mailbox "inbox" and UID 7 this gives "ext:a1:INBOX:7". Changing the form would
// make later fetches insert new rows beside the stored ones instead of updating them.
std::string message_id(std::string_view account_id, std::string_view raw_mailbox,
                       std::uint32_t uid) {
  return "ext:" + std::string(account_id) + ":" + canonical_mailbox(raw_mailbox) + ":" +
         std::to_string(uid);
}

// Whole names are compared, so "Archive/Sent" is a plain folder. The results view string literals
// and therefore outlive the lowercase copy. insert_external_messages relies on the "sent" answer
// to choose which address a row shows.
std::string_view mailbox_glyph(std::string_view name) {
  std::string n = base::ascii_lower(name);
  if (n == "inbox") return "inbox";
  if (n == "sent" || n == "sent items" || n == "[gmail]/sent mail") return "sent";
  if (n == "junk" || n == "spam") return "junk";
  if (n == "trash" || n == "bin" || n == "deleted" || n == "deleted items" ||
      n == "deleted messages" || n == "[gmail]/bin" || n == "[gmail]/trash")
    return "trash";
  if (n == "drafts") return "draft";
  return "folder";
}

// Text outside '&...-' is copied as it stands. "&-" is a literal ampersand, and "Caf&AOk-" becomes
// "Café". A run that does not decode is put back unchanged, so a malformed name stays
// recognisable; a run without its closing '-' extends to the end of the name.
std::string decode_mailbox_name(std::string_view raw) {
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c != '&') {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t end = raw.find('-', i + 1);
    bool closed = end != std::string_view::npos;
    if (!closed) end = raw.size();
    std::string_view body = raw.substr(i + 1, end - i - 1);
    if (body.empty()) {
      out.push_back('&');
    } else if (auto text = decode_run(body)) {
      out += *text;
    } else {
      out.push_back('&');
      out += body;
      if (closed) out.push_back('-');
    }
    i = closed ? end + 1 : end;
  }
  return out;
}

std::string decode_header_text(std::string_view raw) { return mime::decode_header_text(raw); }

// "from" is an array like the other address fields but holds exactly one entry, even when the
// envelope had no sender; that entry then has whatever the summary's empty fields give.
std::string headers_json(const EnvelopeSummary& s) {
  std::string out = "{\"cc\":";
  write_addresses(s.cc, out);
  out += ",\"from\":[";
  write_address(s.from_email, s.from_name, out);
  out += "],\"subject\":";
  records::write_string(s.subject, out);
  out += ",\"to\":";
  write_addresses(s.to, out);
  out += '}';
  return out;
}

// Parses from left to right, cutting off each part once it is checked, and gives nothing for any
// deviation. "1-Jan-2024 00:30:00 +0100" becomes "2023-12-31T23:30:00+00:00". The output has a
// fixed width and is in UTC, so comparing two results as text compares their times.
std::optional<std::string> internaldate_utc(std::string_view t) {
  // " 1-Jan-2024 10:00:00 +0000" or "01-Jan-2024 10:00:00 +0000"
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  auto num = [](std::string_view s, std::size_t n, int& out) {
    if (s.size() < n) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  // The day may have one or two digits, so the position of the first dash, 1 or 2, is also the
  // digit count given to num.
  std::size_t dash = t.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 2) return std::nullopt;
  int day = 0;
  if (!num(t, dash, day)) return std::nullopt;
  t.remove_prefix(dash + 1);
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  if (t.size() < 4 || t[3] != '-') return std::nullopt;
  int month = 0;
  for (int m = 0; m < 12; ++m)
    if (base::ascii_iequals(t.substr(0, 3), kMonths[m])) month = m + 1;
  if (!month) return std::nullopt;
  t.remove_prefix(4);
  int year = 0, hh = 0, mm = 0, ss = 0, zh = 0, zm = 0;
  // "2024 10:00:00 +0000" is 19 characters long. Checking that length once here keeps the fixed
  // indexes 2, 5 and 8 in range after the year is cut off.
  if (!num(t, 4, year) || t.size() < 19 || t[4] != ' ') return std::nullopt;
  t.remove_prefix(5);
  if (!num(t, 2, hh) || t[2] != ':' || !num(t.substr(3), 2, mm) || t[5] != ':' ||
      !num(t.substr(6), 2, ss) || t[8] != ' ')
    return std::nullopt;
  t.remove_prefix(9);
  if (t.size() != 5 || (t[0] != '+' && t[0] != '-') || !num(t.substr(1), 2, zh) ||
      !num(t.substr(3), 2, zm))
    return std::nullopt;
  // Whole seconds counted in 64 bits: every four-digit year converts exactly (a clock of
  // nanoseconds spans only the years 1678 to 2262).
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // ymd.ok() refuses dates such as 30 February. Second 60 is let through for leap seconds and
  // rolls over into the next minute in the sum below.
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 60 || zh > 23 || zm > 59) return std::nullopt;
  sys_seconds local = sys_days(ymd) + hours(hh) + minutes(mm) + seconds(ss);
  seconds offset = hours(zh) + minutes(zm);
  // A zone of +0100 is ahead of UTC, so its offset is subtracted; a negative zone is added back.
  sys_seconds utc = t[0] == '+' ? local - offset : local + offset;
  // Rounding down, not towards zero, keeps the time of day from going negative for moments before
  // 1970.
  sys_days utc_day = floor<days>(utc);
  hh_mm_ss<seconds> time{utc - utc_day};
  year_month_day u{utc_day};
  // The zone can carry a date out of the four-digit years (1-Jan-0000 00:00 +0100): no
  // RFC 3339 form exists for it.
  if (int(u.year()) < 0 || int(u.year()) > 9999) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d+00:00", int(u.year()),
                unsigned(u.month()), unsigned(u.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return std::string(buf);
}

bool ListedMailbox::has_attribute(std::string_view attribute) const {
  for (const auto& a : attributes)
    if (base::ascii_iequals(a, attribute)) return true;
  return false;
}

Result<std::vector<ListedMailbox>> list_mailboxes(ImapSession& session) {
  std::vector<ListedMailbox> out;
  Command list("LIST");
  list.string("").string("*");
  QM_TRY(session.client.run(
      list,
      [&](Response& r) -> Result<void> {
        // An answer has the form LIST, attributes, delimiter, name. Other untagged responses can
        // arrive while the command runs and are skipped without error.
        ValueList data = r.data();
        if (data.size() < 4 || !data[0].is_atom("LIST")) return {};
        auto name = data[3].nstring();
        if (!name) return {};
        // The test runs before the insertion, so exactly kMaxMailboxes entries are accepted and
        // the next one fails the whole listing; no shortened list is returned.
        if (out.size() == kMaxMailboxes)
          return fail("the server lists more than " + std::to_string(kMaxMailboxes) + " mailboxes");
        ListedMailbox m{std::move(*name), {}};
        for (Value a : data[1].items())
          if (auto t = a.nstring()) m.attributes.push_back(std::move(*t));
        out.push_back(std::move(m));
        return {};
      },
      kMaxListAnswer));
  return out;
}

// EXAMINE selects the mailbox read-only, and the UID commands that follow act on that selection.
// Either number stays empty when the server does not send it or code_number cannot parse it, and
// callers must treat that as unknown.
Result<MailboxOpened> open_mailbox(ImapSession& session, const std::string& mailbox) {
  MailboxOpened out;
  Command examine("EXAMINE");
  examine.string(mailbox);
  auto opened = session.client.run(examine, [&](Response& r) -> Result<void> {
    if (auto v = code_number(r, "UIDVALIDITY")) out.uidvalidity = v;
    if (auto v = code_number(r, "UIDNEXT")) out.uidnext = v;
    return {};
  });
  if (!opened) return fail(std::move(opened.error()).context("examine " + mailbox));
  return out;
}

Result<std::optional<std::uint32_t>> examine_mailbox(ImapSession& session,
                                                     const std::string& mailbox) {
  return QM_TRY(open_mailbox(session, mailbox)).uidvalidity;
}

namespace {

// One FETCH response of (UID ENVELOPE FLAGS INTERNALDATE) as a summary; nothing without a UID.
std::optional<EnvelopeSummary> summary_of(const Response& r, const std::string& mailbox) {
  ValueList data = r.data();
  auto it = data.begin();
  // Steps over the sequence number, then needs FETCH and a list. Each step checks for the end
  // before the iterator is read.
  if (it == data.end() || ++it == data.end() || !(*it).is_atom("FETCH") || ++it == data.end() ||
      (*it).type() != Value::Type::List)
    return std::nullopt;
  std::optional<std::uint32_t> uid;
  Value envelope, flags, date;
  ValueList items = (*it).items();
  // The list alternates keys and values in whatever order the server chose, so the values are
  // collected first and interpreted after the loop. The iterator advances inside the body, and a
  // last key without a value ends the loop.
  for (auto i = items.begin(); i != items.end();) {
    Value key = *i;
    if (++i == items.end()) break;
    Value val = *i++;
    if (key.is_atom("UID") && val.type() == Value::Type::Number && val.number() <= UINT32_MAX)
      uid = static_cast<std::uint32_t>(val.number());
    else if (key.is_atom("ENVELOPE"))
      envelope = val;
    else if (key.is_atom("FLAGS"))
      flags = val;
    else if (key.is_atom("INTERNALDATE"))
      date = val;
  }
  // UID 0 names no message.
  if (!uid || *uid == 0) return std::nullopt;
  EnvelopeSummary s;
  s.mailbox = mailbox;
  s.uid = *uid;
  if (envelope.type() == Value::Type::List) {
    // date subject from sender reply-to to cc bcc in-reply-to message-id
    Value e[7];
    std::size_t n = 0;
    for (Value v : envelope.items()) {
      // Only the first seven fields are kept, but counting goes on to eight to show that the
      // envelope reaches past cc. A shorter one leaves subject and addresses unset, while the
      // summary is still returned with its UID, flags and date.
      if (n < 7) e[n] = v;
      if (++n == 8) break;
    }
    if (n >= 8) {
      if (auto subj = bytes_of(e[1])) s.subject = decode_header_text(*subj);
      auto from = address_list(e[2]);
      if (!from.empty()) {
        s.from_email = std::move(from.front().email);
        s.from_name = std::move(from.front().name);
      }
      s.to = address_list(e[5]);
      s.cc = address_list(e[6]);
    }
  }
  for (Value f : flags.items())
    if (f.is_atom("\\Seen")) s.seen = true;
  // An unreadable date gives an empty string and does not discard the message.
  if (date.type() == Value::Type::String) s.received_at = internaldate_utc(date.text()).value_or("");
  return s;
}

// The UID sets of the pages: runs of the sorted UIDs, at most `page` UIDs each, written as
// "first:last" (a run holds every UID the server has between its ends).
std::vector<std::pair<std::uint32_t, std::uint32_t>> pages_of(std::vector<std::uint32_t>& uids,
                                                              std::size_t page) {
  // Sorting makes the first and last UID of each slice its true bounds, and removing duplicates
  // keeps them from using up places on a page. With page 2, the UIDs 9, 3, 5, 3, 12, 20 give
  // (3,5), (9,12) and (20,20). The page size must be at least 1, since the loop advances by it.
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (std::size_t i = 0; i < uids.size(); i += page)
    out.emplace_back(uids[i], uids[std::min(uids.size(), i + page) - 1]);
  return out;
}

}  // namespace

// Fetches the envelopes of messages with UIDs above `since`, or of all messages when it is empty,
// and returns how many summaries were delivered. Pages come in ascending UID order. An error from
// the server or from on_page stops the run, but pages already handed over stay with the caller.
Result<std::uint64_t> imap_fetch_envelope_pages(ImapSession& session, const std::string& mailbox,
                                                std::optional<std::uint32_t> since,
                                                std::optional<std::uint32_t> stored_validity,
                                                const EnvelopePage& on_page, std::size_t page) {
  FolderFetch head;
  MailboxOpened opened = QM_TRY(open_mailbox(session, mailbox));
  head.uidvalidity = opened.uidvalidity;
  if (stored_validity && opened.uidvalidity && *stored_validity != *opened.uidvalidity) {
    // The mailbox was recreated: every stored UID names another message now.
    head.uidvalidity_changed = true;
    since.reset();
  }
  // A highest stored UID that the server has not reached (its next UID is not above it), or
  // the top of the UID range, above which no message can come: the stored rows do not tell
  // where this server stands, so everything it holds is fetched again (the rows are upserted).
  if (since && (*since == UINT32_MAX || (opened.uidnext && *opened.uidnext <= *since)))
    since.reset();

  // Which UIDs are new: one search, then the envelopes a page at a time, so that no answer
  // holds more than a page of messages whatever the server sends.
  std::vector<std::uint32_t> uids;
  // Adding one to `since` cannot wrap, because the top value was reset above. With 40 as the
  // highest stored UID, a UIDNEXT of 41 still searches "41:*", while a UIDNEXT of 40 searches ALL.
  Command search("UID SEARCH");
  if (since)
    search.raw("UID").raw(std::to_string(*since + 1) + ":*");
  else
    search.raw("ALL");
  QM_TRY(session.client.run(
      search, [&](Response& r) -> Result<void> { return search_uids(r, uids); }, kMaxPerMessageAnswer));
  // In "n:*" the star is the highest UID present and the range works in either direction. If the
  // mailbox ends at UID 40, "41:*" still reports 40, which is already stored and must go.
  if (since) std::erase_if(uids, [&](std::uint32_t u) { return u <= *since; });
  auto pages = pages_of(uids, page);
  // Swapping with an empty vector gives the memory back before the fetches begin; clear() would
  // keep the capacity.
  std::vector<std::uint32_t>().swap(uids);

  std::uint64_t total = 0;
  const std::size_t most = 2 * page + 16;  // the page's messages and what the server adds
  bool first = true;
  // The body runs once even without pages, so that on_page learns the UIDVALIDITY of a mailbox
  // with nothing new. Only this first call carries the validity fields.
  for (std::size_t p = 0; p < pages.size() || first; ++p) {
    FolderFetch f;
    if (first) {
      f.uidvalidity = head.uidvalidity;
      f.uidvalidity_changed = head.uidvalidity_changed;
    }
    if (p < pages.size()) {
      const auto [lo, hi] = pages[p];
      Command fetch("UID FETCH");
      fetch.raw(lo == hi ? std::to_string(lo) : std::to_string(lo) + ":" + std::to_string(hi))
          .raw("(UID ENVELOPE FLAGS INTERNALDATE)");
      std::size_t answers = 0;
      f.summaries.reserve(pages.size() == 1 ? 64 : page);
      QM_TRY(session.client.run(
          fetch,
          [&](Response& r) -> Result<void> {
            // Every response counts, including those dropped below, so a server cannot keep the
            // loop busy with unrelated messages. For a page of 100 the limit is 216.
            if (++answers > most)
              return fail("the answer to UID FETCH holds more than " + std::to_string(most) +
                          " messages");
            auto s = summary_of(r, mailbox);
            // Only the UIDs asked for (a range n:* would bring the last message too).
            if (s && s->uid >= lo && s->uid <= hi) f.summaries.push_back(std::move(*s));
            return {};
          },
          kMaxEnvelopeAnswer));
    }
    // Counted before the callback, which may move the summaries out, as imap_fetch_envelopes does.
    total += f.summaries.size();
    QM_TRY(on_page(f));
    first = false;
  }
  return total;
}

Result<FolderFetch> imap_fetch_envelopes(ImapSession& session, const std::string& mailbox,
                                         std::optional<std::uint32_t> since,
                                         std::optional<std::uint32_t> stored_validity) {
  FolderFetch out;
  bool first = true;
  QM_TRY(imap_fetch_envelope_pages(session, mailbox, since, stored_validity,
                                   [&](FolderFetch& page) -> Result<void> {
                                     if (first) {
                                       // Later pages leave the validity fields unset, so copying
                                       // them every time would erase what the first page brought.
                                       out.uidvalidity = page.uidvalidity;
                                       out.uidvalidity_changed = page.uidvalidity_changed;
                                       first = false;
                                     }
                                     for (auto& s : page.summaries)
                                       out.summaries.push_back(std::move(s));
                                     return {};
                                   }));
  return out;
}

// Returns an empty optional when the server answers without the message, for example because it
// has been deleted; that is not an error. BODY.PEEK fetches the whole message without setting its
// \Seen flag.
Result<std::optional<std::string>> fetch_body_by_uid(ImapSession& session, std::uint32_t uid,
                                                     std::chrono::milliseconds limit) {
  if (uid == 0) return fail(std::string("UID 0 names no message"));
  return run_stage("fetch data", limit, [&](Clock::time_point deadline)
                                            -> Result<std::optional<std::string>> {
    session.client.stream().set_deadline(deadline);
    std::optional<std::string> body;
    Command fetch("UID FETCH");
    fetch.raw(std::to_string(uid)).raw("BODY.PEEK[]");
    auto r = session.client.run(
        fetch,
        [&](Response& resp) -> Result<void> {
          // The first matching body wins, and later responses are read but ignored.
          if (body) return {};
          ValueList data = resp.data();
          if (data.size() < 3 || !data[1].is_atom("FETCH") || data[2].type() != Value::Type::List)
            return {};
          std::optional<std::uint32_t> got;
          Value text;
          ValueList items = data[2].items();
          for (auto i = items.begin(); i != items.end();) {
            Value key = *i;
            if (++i == items.end()) break;
            Value val = *i++;
            if (key.is_atom("UID") && val.type() == Value::Type::Number &&
                val.number() <= UINT32_MAX)
              got = static_cast<std::uint32_t>(val.number());
            else if (key.is_atom("BODY[]") && val.type() == Value::Type::String && text.type() == Value::Type::Nil)
              text = val;
          }
          // The body of the message asked for, and no other: a server may send other
          // messages' data unasked, and a UID FETCH answer names the UID of each.
          if (got == uid && text.type() == Value::Type::String) body = resp.take_text(text);
          return {};
        },
        kMaxResponse);
    // Cleared before the result is examined, so that a failed fetch does not leave its old
    // deadline on the session's stream either.
    session.client.stream().set_deadline(std::nullopt);
    if (!r) {
      // An answer stopped for its size and a body found too large afterwards give the same
      // message, so callers see one kind of failure for both.
      if (failure_of(r.error()) == Failure::TooLarge)
        return fail("message body exceeds " + std::to_string(kMaxMessageBytes) + " bytes (uid " +
                    std::to_string(uid) + ")");
      return fail(std::move(r.error()));
    }
    if (body && body->size() > kMaxMessageBytes)
      return fail("message body exceeds " + std::to_string(kMaxMessageBytes) + " bytes (uid " +
                  std::to_string(uid) + ")");
    return body;
  });
}

Result<void> insert_external_messages(store::Connection& db, std::string_view account_id,
                                      const std::vector<EnvelopeSummary>& summaries) {
  // The views point into these, made before any row refers to them.
  struct Owned {
    std::string id, folder_id, headers_json;
  };
  std::vector<Owned> owned;
  // Without this reserve, a growing vector would move the strings, and views held by earlier rows
  // would dangle. Exactly one entry is added per summary, so the capacity is never exceeded.
  owned.reserve(summaries.size());
  std::vector<store::MessageUpsert> rows;
  rows.reserve(summaries.size());
  for (const EnvelopeSummary& s : summaries) {
    // In a sent folder the sender is the account's own user, so the row shows the first To
    // address, or else the first Cc. With neither, it falls back to the sender. headers_json still
    // records the real sender.
    const MailAddress* shown = nullptr;
    if (mailbox_glyph(s.mailbox) == "sent") {
      if (!s.to.empty())
        shown = &s.to.front();
      else if (!s.cc.empty())
        shown = &s.cc.front();
    }
    const std::optional<std::string>& from_name = shown ? shown->name : s.from_name;
    const std::string& from_email = shown ? shown->email : s.from_email;
    const Owned& o = owned.emplace_back(Owned{message_id(account_id, s.mailbox, s.uid),
                                              folder_id(account_id, s.mailbox), headers_json(s)});
    store::MessageUpsert r;
    r.id = o.id;
    r.account_id = account_id;
    r.folder_id = o.folder_id;
    r.received_at = s.received_at;
    r.is_read = s.seen;
    if (from_name) r.from_name = *from_name;
    r.from_email = from_email;
    r.subject = s.subject;
    r.headers_json = o.headers_json;
    rows.push_back(r);
  }
  // The rows are only views, so this call must come while `owned` and `summaries` are both alive.
  return store::upsert_message_envelopes(db, rows);
}

// A missing entry, or one that does not start with a number fitting 32 bits, counts as no stored
// value. Passed on as stored_validity, that skips the comparison, so no change is reported. A
// failing store read is returned as an error.
Result<std::optional<std::uint32_t>> stored_uidvalidity(store::Connection& db,
                                                        std::string_view folder_id) {
  auto v = QM_TRY(store::kv_get(db, std::string(kUidValidityKey) + std::string(folder_id)));
  std::uint32_t n = 0;
  if (!v || std::from_chars(v->data(), v->data() + v->size(), n).ec != std::errc() )
    return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(n);
}

// Writes the decimal text that stored_uidvalidity parses back.
Result<void> store_uidvalidity(store::Connection& db, std::string_view folder_id,
                               std::uint32_t value) {
  return store::kv_set(db, std::string(kUidValidityKey) + std::string(folder_id),
                       std::to_string(value));
}

// Removes the folder's rows, whose UIDs no longer name the same messages, and returns the store's
// result. The saved UIDVALIDITY is not touched here; the new one has to be written through
// store_uidvalidity.
Result<std::uint64_t> forget_folder_messages(store::Connection& db, std::string_view folder_id) {
  return store::delete_folder_messages(db, folder_id, store::DeletionReason::Rebuild,
                                       "UIDVALIDITY of " + std::string(folder_id) + " changed");
}

}  // namespace quillmere::mail::imap
