#include "net/url.hpp"
#include "base/helpers.hpp"

#include <curl/curl.h>
#include <idn2.h>

#include <fmt/format.h>

#include <algorithm>

#include "net/deployment.hpp"

namespace quillmere::net {

const std::array<std::string_view, 3> ALLOWED_HOSTS = {QM_NET_SERVICE_HOST_0, QM_NET_SERVICE_HOST_1,
                                                       QM_NET_SERVICE_HOST_2};
const std::string_view DEFAULT_BASE = "https://" QM_NET_SERVICE_HOST_0;
const std::string_view UPDATE_MANIFEST_URL = QM_NET_UPDATE_MANIFEST_URL;

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The scheme at the start of the text, lower-cased, or empty when the text does not start with
// one followed by a colon.
std::string leading_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return {};
  std::size_t i = 1;
  while (i < s.size() &&
         (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
    ++i;
  if (i >= s.size() || s[i] != ':') return {};
  return base::ascii_lower(std::string(s.substr(0, i)));
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::string describe(CURLUcode code) {
  switch (code) {
    case CURLUE_NO_HOST:
      return "empty host";
    case CURLUE_BAD_PORT_NUMBER:
      return "invalid port number";
    case CURLUE_BAD_HOSTNAME:
    case CURLUE_BAD_IPV6:
      return "invalid domain character";
    case CURLUE_BAD_LOGIN:
    case CURLUE_BAD_USER:
    case CURLUE_BAD_PASSWORD:
      return "invalid user information";
    default:
      return "invalid URL syntax";
  }
}

std::string get_part(CURLU* u, CURLUPart part, unsigned flags) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

// Percent-encodes what the URL rules encode after the authority: C0 controls, space, the bytes
// from 0x7F up, and by component '"', '<', '>' with '`', '{', '}' in the path, '\'' in the
// query (of a special scheme) and '`' in the fragment. A '%' stays as it is.
std::string encode_after_authority(const std::string& s, std::size_t from) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = s.substr(0, from);
  enum { Path, Query, Fragment } part = Path;
  for (std::size_t i = from; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (part == Path && c == '?') part = Query;
    if (part != Fragment && c == '#') part = Fragment;
    bool encode = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>';
    if (part == Path) encode = encode || c == '`' || c == '{' || c == '}';
    if (part == Query) encode = encode || c == '\'';
    if (part == Fragment) encode = encode || c == '`';
    if (encode) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The host is taken as written: a percent sign in it (the transfer library would decode it,
// so that the host checked and the URL written differ: "126%2e3.1" is 126.3.1, whose written
// form reads back as 126.3.0.1) or a control byte anywhere in the authority is refused.
bool plain_host(std::string_view authority) {
  for (char c : authority) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  auto at = authority.find('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  return host.find('%') == std::string_view::npos;
}

}  // namespace

void ParsedUrl::Free::operator()(CURLU* u) const { curl_url_cleanup(u); }

ParsedUrl::ParsedUrl(const ParsedUrl& other)
    : handle_(other.handle_ ? curl_url_dup(other.handle_.get()) : nullptr),
      scheme_(other.scheme_),
      host_(other.host_),
      path_(other.path_),
      text_(other.text_) {}

Result<ParsedUrl> ParsedUrl::parse(std::string_view input) {
  // Drop leading and trailing C0 controls and blanks, then every tab and line break.
  std::size_t b = 0, e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  std::string s;
  s.reserve(e - b);
  for (char c : input.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);

  std::string scheme = leading_scheme(s);
  if (scheme.empty()) return fail("relative URL without a base");
  ParsedUrl out;
  out.scheme_ = scheme;
  if (!is_special(scheme) || scheme == "file") {
    // Opaque, file and other non-network URLs are well-formed as long as they have a scheme;
    // the only use of the parse for them is to refuse them.
    out.text_ = s;
    return out;
  }
  // A NUL byte would cut the text short where the transfer reads it.
  if (s.find('\0') != std::string::npos) return fail("invalid URL syntax");
  for (char& c : s)
    if (c == '\\') c = '/';
  // The authority follows the scheme after any number of slashes, none included.
  std::size_t after = scheme.size() + 1, rest = after;
  while (rest < s.size() && s[rest] == '/') ++rest;
  s = s.substr(0, after) + "//" + s.substr(rest);
  const std::size_t authority_end = std::min(s.find_first_of("/?#", after + 2), s.size());
  if (!plain_host(std::string_view(s).substr(after + 2, authority_end - after - 2)))
    return fail("invalid domain character");
  s = encode_after_authority(s, authority_end);

  CURLU* raw = curl_url();
  if (raw == nullptr) return fail("out of memory");
  out.handle_.reset(raw);
  CURLUcode rc = curl_url_set(raw, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(describe(rc));
  std::string host = get_part(raw, CURLUPART_HOST, 0);
  if (host.empty()) return fail("empty host");
  const bool international = std::any_of(host.begin(), host.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x80;
  });
  if (international) {
    char* ascii = nullptr;
    if (idn2_to_ascii_8z(host.c_str(), &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK)
      return fail("invalid international domain name");
    host = ascii;
    idn2_free(ascii);
    // The ASCII form is held to the rules of a host as written ("\xef\xbc\x85" is '%').
    if (!plain_host(host)) return fail("invalid domain character");
  }
  out.host_ = base::ascii_lower(host);
  // Keep the lower-cased, ASCII form in the handle too, so the transfer uses what was checked.
  if (curl_url_set(raw, CURLUPART_HOST, out.host_.c_str(), 0) != CURLUE_OK)
    return fail("invalid domain character");
  if (international) {
    // The ASCII form is read as the host of a URL again, as its written form will be: one that
    // is a number ("\xc2\xb2" is "2") is the address it stands for (0.0.0.2).
    std::string written = get_part(raw, CURLUPART_URL, 0);
    if (curl_url_set(raw, CURLUPART_URL, written.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
      return fail("invalid domain character");
    out.host_ = base::ascii_lower(get_part(raw, CURLUPART_HOST, 0));
  }
  out.path_ = get_part(raw, CURLUPART_PATH, 0);
  if (out.path_.empty()) out.path_.push_back('/');
  out.text_ = get_part(raw, CURLUPART_URL, 0);
  return out;
}

Result<ParsedUrl> check_api_url(std::string_view url) {
  auto parsed = ParsedUrl::parse(url);
  if (!parsed) return fail(fmt::format("invalid url: {}", parsed.error().outer()));
  if (parsed->scheme() != "https") return fail(fmt::format("refusing non-https url: {}", url));
  bool allowed = false;
  for (auto host : ALLOWED_HOSTS) allowed = allowed || parsed->host() == host;
  if (!allowed)
    return fail(fmt::format("refusing request to unknown host: Some(\"{}\")", parsed->host()));
  // User information would be sent as credentials by the HTTP library, on every path that
  // takes a URL. The refusal does not repeat the URL (it may hold a password).
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    char* text = nullptr;
    CURLUcode rc = curl_url_get(parsed->handle(), part, &text, 0);
    if (text) curl_free(text);
    if (rc == CURLUE_OK) return fail("refusing url with user information");
  }
  return parsed;
}

std::optional<std::string> uploads_url(std::string_view url) {
  auto at = url.find("/api/files");
  if (at == std::string_view::npos) return std::nullopt;
  return fmt::format("{}/api/files/uploads", url.substr(0, at));
}

}  // namespace quillmere::net
