// The saved form of the cookie jar: one compact JSON object per cookie and line.
#include <fmt/format.h>

#include "net/cookies.hpp"
#include "net/detail/cookie_batch.hpp"
#include "net/http_client.hpp"
#include "records/json.hpp"

namespace quillmere::net {

namespace {

using records::Value;

// Saves the Set-Cookie text together with the path, domain and expiry the jar settled on, since
// those depend on the request and the clock and cannot be worked out again from raw_cookie alone.
// A host-only session cookie gives
// {"raw_cookie":"a=1","path":["/",false],"domain":{"HostOnly":"example.com"},"expires":"SessionEnd"}.
// The keys and variant names must stay in step with read_line.
std::string cookie_line(const Cookie& c) {
  std::string out = "{\"raw_cookie\":";
  records::write_string(raw_cookie(c), out);
  out += ",\"path\":[";
  records::write_string(c.path, out);
  out += c.path_from_attr ? ",true]" : ",false]";
  out += ",\"domain\":";
  switch (c.domain_kind) {
    case DomainKind::HostOnly:
      out += "{\"HostOnly\":";
      records::write_string(c.domain, out);
      out += "}";
      break;
    case DomainKind::Suffix:
      out += "{\"Suffix\":";
      records::write_string(c.domain, out);
      out += "}";
      break;
    case DomainKind::NotPresent:
      out += "\"NotPresent\"";
      break;
    case DomainKind::Empty:
      out += "\"Empty\"";
      break;
  }
  out += ",\"expires\":";
  // Max-Age inside raw_cookie counts from the moment the cookie was set, so the absolute end is
  // saved beside it; otherwise each reload would start the span again.
  if (c.expiry) {
    out += "{\"AtUtc\":";
    records::write_string(format_rfc3339_utc(*c.expiry), out);
    out += "}";
  } else {
    out += "\"SessionEnd\"";
  }
  out += "}\n";
  return out;
}

// Touches err only when the key is absent, which lets read_line chain lookups and report the first
// missing field.
const Value* member(const Value& v, std::string_view key, std::string& err) {
  const Value* m = v.find(key);
  if (m == nullptr) err = fmt::format("missing field `{}`", key);
  return m;
}

Result<Cookie> read_line(std::string_view line) {
  auto parsed = records::parse_value(line);
  if (!parsed) return fail(parsed.error().outer());
  const Value& v = *parsed;
  if (v.object() == nullptr) return fail("invalid type: expected a cookie object");
  std::string err;
  const Value* raw = member(v, "raw_cookie", err);
  const Value* path = raw ? member(v, "path", err) : nullptr;
  const Value* domain = path ? member(v, "domain", err) : nullptr;
  // Each lookup runs only if the one before it succeeded, so a null expires stands for any missing
  // field, and past the check below all four pointers can be used.
  const Value* expires = domain ? member(v, "expires", err) : nullptr;
  if (expires == nullptr) return fail(err);

  if (raw->string() == nullptr) return fail("invalid type: raw_cookie, expected a string");
  auto cookie = parse_set_cookie(*raw->string());
  if (!cookie) return fail("unparsable raw_cookie");
  // parse_set_cookie fills in the name, value and attributes only; where and how long the cookie
  // applies is set below from the saved fields.
  Cookie c = std::move(*cookie);

  const auto* p = path->array();
  if (p == nullptr || p->size() != 2 || (*p)[0].string() == nullptr || (*p)[1].boolean() == nullptr)
    return fail("invalid path: expected [text, boolean]");
  c.path = *(*p)[0].string();
  c.path_from_attr = *(*p)[1].boolean();

  if (const auto* s = domain->string()) {
    if (*s == "NotPresent")
      c.domain_kind = DomainKind::NotPresent;
    else if (*s == "Empty")
      c.domain_kind = DomainKind::Empty;
    else
      return fail(fmt::format("unknown domain variant `{}`", *s));
    c.domain.clear();
  } else if (const Value* host = domain->find("HostOnly"); host && host->string()) {
    c.domain_kind = DomainKind::HostOnly;
    c.domain = *host->string();
  } else if (const Value* suffix = domain->find("Suffix"); suffix && suffix->string()) {
    c.domain_kind = DomainKind::Suffix;
    c.domain = *suffix->string();
  } else {
    return fail("invalid domain");
  }

  if (const auto* s = expires->string()) {
    if (*s != "SessionEnd") return fail(fmt::format("unknown expires variant `{}`", *s));
    c.expiry.reset();
  } else if (const Value* at = expires->find("AtUtc"); at && at->string()) {
    auto t = parse_rfc3339(*at->string());
    if (!t) return fail(fmt::format("invalid time `{}`", *at->string()));
    c.expiry = *t;
  } else {
    return fail("invalid expires");
  }
  return c;
}

}  // namespace

std::string CookieJar::export_text() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& c : cookies_) out += cookie_line(c);
  return out;
}

// Replaces the jar's contents instead of adding to them. The new set is built apart from cookies_,
// so one unreadable line fails the whole import and leaves the jar as it was.
Result<void> CookieJar::import_text(std::string_view text) {
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  Batch fresh({});
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // After a final newline start equals text.size(), so the loop ends without handing read_line
    // an empty line.
    start = end == std::string_view::npos ? text.size() : end + 1;
    auto c = read_line(line);
    if (!c) return fail(fmt::format("load cookies: {}", c.error().outer()));
    if (c->expired(now)) continue;
    fresh.put(std::move(*c));
  }
  // Locking only after the whole text is read lets other threads go on using the old cookies
  // meanwhile.
  std::lock_guard lock(mutex_);
  cookies_ = std::move(fresh).take();
  return {};
}

Result<std::string> HttpClient::export_cookies() const { return jar_.export_text(); }

Result<void> HttpClient::import_cookies(std::string_view text) { return jar_.import_text(text); }

}  // namespace quillmere::net
