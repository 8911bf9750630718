// The cookie jar: an RFC 6265 cookie store (no public-suffix list) and its saved text form.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quillmere::net {

using SysSeconds = std::chrono::sys_seconds;

enum class SameSite : std::uint8_t { Strict, Lax, None };
enum class DomainKind : std::uint8_t { HostOnly, Suffix, NotPresent, Empty };

struct Cookie {
  // As the Set-Cookie header gave it.
  std::string name;
  std::string value;
  bool http_only = false;
  bool secure = false;
  bool partitioned = false;
  std::optional<SameSite> same_site;
  std::optional<std::string> path_attr;
  std::optional<std::string> domain_attr;  // without a leading dot
  std::optional<std::int64_t> max_age;
  std::optional<SysSeconds> expires_attr;
  // Where the store applies it.
  std::string path;
  bool path_from_attr = false;
  DomainKind domain_kind = DomainKind::HostOnly;
  std::string domain;
  std::optional<SysSeconds> expiry;  // absent: ends with the session

  bool expired(SysSeconds now) const { return expiry && *expiry <= now; }
};

// Reads one Set-Cookie value (name, value and attributes only); nothing when it does not parse.
std::optional<Cookie> parse_set_cookie(std::string_view header);
// The cookie in its Set-Cookie form as the saved text keeps it.
std::string raw_cookie(const Cookie& c);

// Dates: the cookie date form of RFC 6265 (any of the usual HTTP date forms), the HTTP date
// written "Tue, 15 Dec 2026 06:00:00 GMT", and RFC 3339 times.
std::optional<SysSeconds> parse_cookie_date(std::string_view text);
std::string format_http_date(SysSeconds t);
std::optional<SysSeconds> parse_rfc3339(std::string_view text);
std::string format_rfc3339_utc(SysSeconds t);

// A cookie store behind its own lock; safe to use from any thread. It holds at most
// kCookiesPerDomain cookies per domain and kCookiesTotal in all (the oldest set goes first),
// and takes no cookie longer than kMaxCookieBytes (name, value and attributes) or one whose
// text is not UTF-8, so that the jar can always be saved and read back.
class CookieJar {
 public:
  static constexpr std::size_t kMaxCookieBytes = 4096;
  static constexpr std::size_t kCookiesPerDomain = 50;
  static constexpr std::size_t kCookiesTotal = 3000;

  // Stores the cookies a response to https://{host}{path} set.
  void store_response(std::string_view host, std::string_view path,
                      const std::vector<std::string>& set_cookie_values);
  // The Cookie header value for a request, or nothing when no cookie applies.
  std::optional<std::string> header_for(std::string_view host, std::string_view path,
                                        bool secure) const;

  std::size_t size() const;
  void clear();
  std::string export_text() const;
  Result<void> import_text(std::string_view text);

  // For tests and the store's own checks: a copy of the cookies held.
  std::vector<Cookie> cookies() const;

 private:
  class Batch;
  mutable std::mutex mutex_;
  std::vector<Cookie> cookies_;
};

}  // namespace quillmere::net
