// URLs of the service: parsing, the allow-list of service hosts and the server base.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

typedef struct Curl_URL CURLU;

namespace quillmere::net {

// The three service hosts (the generic top-level domain first), the built-in server base and
// the update manifest's URL. Build-time values of the deployment.
extern const std::array<std::string_view, 3> ALLOWED_HOSTS;
extern const std::string_view DEFAULT_BASE;
extern const std::string_view UPDATE_MANIFEST_URL;

// A parsed absolute URL. The transfer is made with this very parse, so the host that was
// checked is the host that is reached.
class ParsedUrl {
 public:
  ParsedUrl() = default;
  ParsedUrl(ParsedUrl&&) noexcept = default;
  ParsedUrl& operator=(ParsedUrl&&) noexcept = default;
  ParsedUrl(const ParsedUrl& other);

  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }  // lower case, international names in ASCII
  const std::string& path() const { return path_; }  // never empty: "/" at least
  const std::string& text() const { return text_; }  // the serialised URL
  CURLU* handle() const { return handle_.get(); }

  // Parses an absolute URL by the rules browsers use for special schemes: leading and trailing
  // control characters and blanks are dropped, tabs and line breaks removed, backslashes read as
  // slashes, scheme and host lower-cased. Failures carry the parser's description.
  static Result<ParsedUrl> parse(std::string_view text);

 private:
  struct Free {
    void operator()(CURLU* u) const;
  };
  std::unique_ptr<CURLU, Free> handle_;
  std::string scheme_, host_, path_, text_;
};

// Checks a URL for a request to the service: "invalid url: {}", "refusing non-https url: {}"
// (the URL as given), "refusing request to unknown host: Some(\"{}\")". Port, user information,
// path, query and fragment are not checked.
Result<ParsedUrl> check_api_url(std::string_view url);

// "{}/api/files/uploads" with the part of the URL before the first "/api/files", or nothing.
std::optional<std::string> uploads_url(std::string_view url);

}  // namespace quillmere::net
