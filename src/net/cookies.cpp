/*
 * Turns Set-Cookie headers into stored cookies and stored cookies back into Cookie header values.
 * store_response parses each header, settles its domain, path and expiry against the request, and
 * puts it into the jar or erases the one it replaces; header_for later filters the jar by the same
 * domain and path rules. The date functions serve both the header attributes and the saved text,
 * and raw_cookie writes attributes in a form parse_set_cookie reads back. The CookieJar methods
 * share cookies_ and lock mutex_ around every use of it, while the parsing and formatting
 * functions keep no state.
 */
#include "net/cookies.hpp"
#include "net/detail/cookie_batch.hpp"
#include "base/helpers.hpp"
#include "records/json.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include <fmt/format.h>

namespace quillmere::net {

namespace {

using namespace std::chrono;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

SysSeconds now_seconds() { return time_point_cast<seconds>(system_clock::now()); }

// The default path of RFC 6265 section 5.1.4.
std::string default_path(std::string_view request_path) {
  if (request_path.empty() || request_path[0] != '/') return "/";
  // The query is cut off first so that a slash inside it is not taken for a path separator:
  // "/a/b?u=/x" gives "/a", and "/a" gives "/".
  auto q = request_path.find_first_of("?#");
  if (q != std::string_view::npos) request_path = request_path.substr(0, q);
  auto last = request_path.rfind('/');
  if (last == 0 || last == std::string_view::npos) return "/";
  return std::string(request_path.substr(0, last));
}

// A leading bracket marks an IPv6 host; digits and dots alone mark an IPv4 one.
bool is_ip_literal(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  return !host.empty() && std::all_of(host.begin(), host.end(),
                                      [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// The character before the suffix must be a dot. For "a.example.com" and "example.com" that is
// host[13 - 11 - 1], the dot at index 1, while "badexample.com" has a "d" there and fails. IP
// addresses match only in full, as their endings name no parent domain. The comparison is
// case-sensitive.
bool domain_match(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  if (is_ip_literal(host)) return false;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool path_match(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  // The index is in range because an equal path has already returned, so request_path is longer
  // here. "/docs" covers "/docs/x" but not "/docsx".
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

// Lower case because parse_cookie_date lowers a token before looking it up; the position plus one
// is the month number.
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Sunday comes first to agree with weekday::c_encoding, which indexes this table.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The colon (0x3A) is deliberately outside these ranges, so "06:00:00" stays one token, while a
// hyphen splits "15-Dec-26" into three.
bool is_delimiter(char c) {
  auto u = static_cast<unsigned char>(c);
  return u == 0x09 || (u >= 0x20 && u <= 0x2F) || (u >= 0x3B && u <= 0x40) ||
         (u >= 0x5B && u <= 0x60) || (u >= 0x7B && u <= 0x7E);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Rejects days the calendar lacks, such as 30 February. A leap second is accepted but stored as
// 59.
std::optional<SysSeconds> make_time(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  year_month_day ymd{year{y}, month{mo}, day{d}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60 || h < 0 || mi < 0 || s < 0) return std::nullopt;
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{std::min(s, 59)};
}

}  // namespace

// RFC 6265 section 5.1.1.
std::optional<SysSeconds> parse_cookie_date(std::string_view text) {
  // Each part is filled once by the first token that fits it, tried in the order time, day, month,
  // year. In "Tue, 15 Dec 2026 06:00:00 GMT" the words "Tue" and "GMT" fit nothing and are passed
  // over, and "2026" has too many digits for a day.
  std::optional<std::array<int, 3>> time;
  std::optional<int> dom, yr;
  std::optional<unsigned> mon;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_delimiter(text[i])) ++i;
    std::size_t b = i;
    while (i < text.size() && !is_delimiter(text[i])) ++i;
    std::string_view tok = text.substr(b, i - b);
    if (tok.empty()) continue;
    if (!time) {
      int h, m, s;
      char tail = 0;
      std::string t(tok);
      // A result of 3 means the token ended after the seconds, and 4 means a further character was
      // read into tail; a digit there means the seconds ran past two digits, so the token is
      // refused.
      if (std::sscanf(t.c_str(), "%2d:%2d:%2d%c", &h, &m, &s, &tail) >= 3 &&
          (tail == 0 || !(tail >= '0' && tail <= '9'))) {
        time = std::array<int, 3>{h, m, s};
        continue;
      }
    }
    std::size_t digits = 0;
    while (digits < tok.size() && tok[digits] >= '0' && tok[digits] <= '9') ++digits;
    // The day is tried before the year, so in "06-Nov-94" the 06 becomes the day and 94, finding
    // the day taken, becomes the year.
    if (!dom && digits >= 1 && digits <= 2 &&
        (digits == tok.size() || !(tok[digits] >= '0' && tok[digits] <= '9'))) {
      dom = std::stoi(std::string(tok.substr(0, digits)));
      continue;
    }
    if (!mon && tok.size() >= 3) {
      auto m3 = base::ascii_lower(tok.substr(0, 3));
      auto it = std::find(kMonths.begin(), kMonths.end(), m3);
      if (it != kMonths.end()) {
        mon = static_cast<unsigned>(it - kMonths.begin()) + 1;
        continue;
      }
    }
    if (!yr && digits >= 2 && digits <= 4) {
      yr = std::stoi(std::string(tok.substr(0, digits)));
      continue;
    }
  }
  if (!time || !dom || !mon || !yr) return std::nullopt;
  int y = *yr;
  // Two-digit years split at 70: 94 becomes 1994 and 26 becomes 2026.
  if (y >= 70 && y <= 99) y += 1900;
  if (y >= 0 && y <= 69) y += 2000;
  if (*dom < 1 || *dom > 31 || y < 1601) return std::nullopt;
  return make_time(y, *mon, static_cast<unsigned>(*dom), (*time)[0], (*time)[1], (*time)[2]);
}

std::string format_http_date(SysSeconds t) {
  // floor rounds towards the past, so the time of day stays non-negative for dates before 1970 as
  // well.
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  hh_mm_ss hms{t - days};
  weekday wd{days};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()),
                     kMonthNames[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

std::string format_rfc3339_utc(SysSeconds t) {
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  hh_mm_ss hms{t - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Reads fixed columns, then an optional fraction, which is dropped, and a required zone. num gives
// nothing when a field runs past the end, so short text fails before its separators are indexed.
std::optional<SysSeconds> parse_rfc3339(std::string_view s) {
  auto num = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    auto part = s.substr(at, n);
    if (!all_digits(part)) return std::nullopt;
    return std::stoi(std::string(part));
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
       sec = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !sec || s.size() < 20 || s[4] != '-' || s[7] != '-' ||
      !(s[10] == 'T' || s[10] == 't' || s[10] == ' ') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  // The size check above guarantees at least 20 characters, so index 19 exists.
  std::size_t i = 19;
  if (s[i] == '.') {
    ++i;
    std::size_t b = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == b) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    auto oh = num(i + 1, 2), om = num(i + 4, 2);
    if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':' || *oh > 23 || *om > 59)
      return std::nullopt;
    // The offset is how far local time runs ahead of UTC and is subtracted at the end:
    // "08:00:00+02:00" has offset 120 and yields 06:00 UTC.
    offset = (*oh * 60 + *om) * (s[i] == '+' ? 1 : -1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  auto t = make_time(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d), *h, *mi, *sec);
  if (!t) return std::nullopt;
  return *t - minutes{offset};
}

std::optional<Cookie> parse_set_cookie(std::string_view header) {
  auto semi = header.find(';');
  std::string_view pair = header.substr(0, semi);
  // Only the first equals sign separates, so "a=b=c" has the value "b=c". An empty value is
  // allowed, an empty name is not.
  auto eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  Cookie c;
  c.name = std::string(trim(pair.substr(0, eq)));
  c.value = std::string(trim(pair.substr(eq + 1)));
  if (c.name.empty()) return std::nullopt;
  for (char ch : c.name + c.value)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return std::nullopt;
  std::string_view rest =
      semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
  // An unknown attribute or unusable value is skipped without rejecting the cookie, and when an
  // attribute is repeated the last usable value stands.
  while (!rest.empty()) {
    auto next = rest.find(';');
    std::string_view av = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    auto aeq = av.find('=');
    std::string_view key = trim(av.substr(0, aeq));
    std::string_view val =
        aeq == std::string_view::npos ? std::string_view{} : trim(av.substr(aeq + 1));
    if (base::ascii_iequals(key, "expires")) {
      if (auto t = parse_cookie_date(val)) c.expires_attr = *t;
    } else if (base::ascii_iequals(key, "max-age")) {
      std::string_view digits = val.starts_with('-') ? val.substr(1) : val;
      // Eighteen digits always fit a signed 64-bit integer, so stoll cannot overflow; a longer
      // number is ignored as if Max-Age were absent.
      if (all_digits(digits) && digits.size() <= 18) {
        std::int64_t n = std::stoll(std::string(digits));
        c.max_age = val.starts_with('-') ? -n : n;
      }
    } else if (base::ascii_iequals(key, "domain")) {
      if (val.starts_with('.')) val.remove_prefix(1);
      if (!val.empty()) c.domain_attr = base::ascii_lower(val);
    } else if (base::ascii_iequals(key, "path")) {
      // A path without a leading slash leaves path_attr unset, so store_response falls back to the
      // default path.
      if (val.starts_with('/')) c.path_attr = std::string(val);
    } else if (base::ascii_iequals(key, "secure")) {
      c.secure = true;
    } else if (base::ascii_iequals(key, "httponly")) {
      c.http_only = true;
    } else if (base::ascii_iequals(key, "partitioned")) {
      c.partitioned = true;
    } else if (base::ascii_iequals(key, "samesite")) {
      if (base::ascii_iequals(val, "strict"))
        c.same_site = SameSite::Strict;
      else if (base::ascii_iequals(val, "lax"))
        c.same_site = SameSite::Lax;
      else if (base::ascii_iequals(val, "none"))
        c.same_site = SameSite::None;
    }
  }
  return c;
}

std::string raw_cookie(const Cookie& c) {
  std::string out = c.name + "=" + c.value;
  if (c.http_only) out += "; HttpOnly";
  if (c.same_site) {
    out += "; SameSite=";
    out += *c.same_site == SameSite::Strict ? "Strict"
           : *c.same_site == SameSite::Lax  ? "Lax"
                                            : "None";
  }
  if (c.partitioned) out += "; Partitioned";
  // Secure is also written for Partitioned and SameSite=None, so such a cookie reads back with
  // secure set and header_for then sends it on secure requests only.
  if (c.secure || c.partitioned || c.same_site == SameSite::None) out += "; Secure";
  if (c.path_attr) out += "; Path=" + *c.path_attr;
  // The attribute is held without the one leading dot its reading takes off; a second one
  // ("Domain=..x") is written back with the first, so the text reads back to the same cookie.
  if (c.domain_attr)
    out += (c.domain_attr->starts_with('.') ? "; Domain=." : "; Domain=") + *c.domain_attr;
  if (c.max_age) out += fmt::format("; Max-Age={}", *c.max_age);
  if (c.expires_attr) out += "; Expires=" + format_http_date(*c.expires_attr);
  return out;
}

void CookieJar::store_response(std::string_view host, std::string_view path,
                               const std::vector<std::string>& values) {
  auto now = now_seconds();
  // Each cookie goes into the jar as it is read, so what the caps drop is never held.
  std::lock_guard lock(mutex_);
  // The jar's contents move into the batch here and come back through take() at the end; the lock
  // covers the whole span so no other thread sees the emptied vector.
  Batch batch(std::move(cookies_));
  for (const auto& v : values) {
    if (v.size() > kMaxCookieBytes || !records::valid_utf8(v)) continue;
    auto c = parse_set_cookie(v);
    if (!c) continue;
    if (c->domain_attr) {
      // A host may set cookies only for itself or a parent domain. domain_attr was lowered during
      // parsing, so host has to arrive in lower case to match.
      if (!domain_match(host, *c->domain_attr)) continue;
      c->domain_kind = DomainKind::Suffix;
      c->domain = *c->domain_attr;
    } else {
      c->domain_kind = DomainKind::HostOnly;
      c->domain = std::string(host);
    }
    c->path_from_attr = c->path_attr.has_value();
    c->path = c->path_attr ? *c->path_attr : default_path(path);
    // Max-Age takes precedence over Expires. Zero or less becomes the epoch, which counts as
    // expired, and large values are capped at 400 years of 365 days, keeping the year at the four
    // digits parse_rfc3339 expects. With neither attribute, expiry stays empty and the cookie
    // lasts for the session.
    if (c->max_age) {
      c->expiry = *c->max_age <= 0
                      ? SysSeconds{}
                      : now + seconds{std::min<std::int64_t>(*c->max_age, 400LL * 86400 * 365)};
    } else if (c->expires_attr) {
      c->expiry = *c->expires_attr;
    }
    // An expired cookie removes the one it names and is not kept itself.
    if (c->expired(now))
      batch.erase(*c);
    else
      batch.put(std::move(*c));
  }
  cookies_ = std::move(batch).take();
}

std::optional<std::string> CookieJar::header_for(std::string_view host, std::string_view path,
                                                 bool secure) const {
  auto now = now_seconds();
  std::vector<const Cookie*> hits;
  // hits points into cookies_, so the lock must stay held until the header text has been built.
  std::lock_guard lock(mutex_);
  for (const auto& c : cookies_) {
    if (c.expired(now) || (c.secure && !secure)) continue;
    // NotPresent and Empty, which can arrive through import_text, match no host.
    bool dom = c.domain_kind == DomainKind::HostOnly ? c.domain == host
               : c.domain_kind == DomainKind::Suffix ? domain_match(host, c.domain)
                                                     : false;
    if (!dom || !path_match(path, c.path)) continue;
    hits.push_back(&c);
  }
  if (hits.empty()) return std::nullopt;
  // Longer paths go first, so a cookie for "/docs" precedes one for "/"; the stable sort keeps jar
  // order among equal lengths.
  std::stable_sort(hits.begin(), hits.end(), [](const Cookie* a, const Cookie* b) {
    return a->path.size() > b->path.size();
  });
  std::string out;
  for (const Cookie* c : hits) {
    if (!out.empty()) out += "; ";
    out += c->name + "=" + c->value;
  }
  return out;
}

// Counts expired cookies that are still held, since header_for skips them without removing them.
std::size_t CookieJar::size() const {
  std::lock_guard lock(mutex_);
  return cookies_.size();
}

void CookieJar::clear() {
  std::lock_guard lock(mutex_);
  cookies_.clear();
}

std::vector<Cookie> CookieJar::cookies() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the lock is released, so the caller can read it freely while the jar
  // changes.
  return cookies_;
}

}  // namespace quillmere::net
