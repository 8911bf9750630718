#include "net/http_client.hpp"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "net/detail/client_access.hpp"
#include "net/detail/curl.hpp"
#include "net/url.hpp"

namespace quillmere::net {

// The name cache and TLS sessions shared by every transfer, with the locks libcurl asks for,
// and the idle drivers, each with the connections it keeps.
struct HttpClient::Shared {
  // The locks are declared first: the share is cleaned up (which takes them) before they go.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idle_mutex;
  ShareHandle share;
  // Cleaned up before the share whose sessions their connections use.
  std::vector<Multi> idle;
#if QM_TEST_HOOKS
  std::string ca_pem;
  HeaderList resolve;
  HeaderList connect_to;
  std::string no_proxy;
#endif

  // libcurl's global state and the share are set up by the first transfer (or prepare()), not
  // when the client is made: the executable loads libcurl on its first call into it, and a start
  // that made the client would load it (with a dozen libraries of its own) before the window.
  std::once_flag once;
  bool ok = false;
  bool ready();

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* arg) {
    static_cast<Shared*>(arg)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* arg) {
    static_cast<Shared*>(arg)->locks[data].unlock();
  }
};

namespace {
std::once_flag g_curl_once;
bool g_curl_ok = false;

#if QM_TEST_HOOKS
// The service override of the test hooks, read from QM_SERVICE_URL and QM_TEST_CA; nothing when
// QM_SERVICE_URL is not set. Only a loopback address is taken.
std::optional<Result<HttpClient::TestHooks>> hooks_from_environment() {
  const char* url = std::getenv("QM_SERVICE_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  std::string_view rest = url;
  auto refuse = [&] {
    return Result<HttpClient::TestHooks>(
        fail("QM_SERVICE_URL must be https://{loopback address}:{port}, not " + std::string(url)));
  };
  if (!rest.starts_with("https://")) return refuse();
  rest.remove_prefix(8);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return refuse();
  std::string host(rest.substr(0, colon));
  std::string port(rest.substr(colon + 1));
  if (host != "127.0.0.1" && host != "[::1]" && host != "localhost") return refuse();
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return refuse();
  HttpClient::TestHooks hooks;
  if (const char* ca = std::getenv("QM_TEST_CA"); ca != nullptr && *ca != '\0') {
    std::ifstream in(ca, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in || text.str().empty())
      return Result<HttpClient::TestHooks>(fail("cannot read QM_TEST_CA " + std::string(ca)));
    hooks.ca_pem = text.str();
  }
  // The built-in base (port 443) and a base naming the service's port both reach it.
  std::string address = host == "localhost" ? "127.0.0.1" : host;
  std::vector<std::string> names(ALLOWED_HOSTS.begin(), ALLOWED_HOSTS.end());
  if (auto manifest = ParsedUrl::parse(UPDATE_MANIFEST_URL)) names.push_back(manifest->host());
  for (const auto& name : names) {
    hooks.connect_to.push_back(name + ":443:" + address + ":" + port);
    hooks.resolve.push_back(name + ":" + port + ":" + address);
  }
  return hooks;
}
#endif
}  // namespace

HttpClient::HttpClient() = default;
HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::create() {
#if QM_TEST_HOOKS
  if (auto hooks = hooks_from_environment()) {
    if (!*hooks) return std::unexpected(hooks->error());
    return create_for_tests(std::move(**hooks));
  }
#endif
  return create_default();
}

Result<std::unique_ptr<HttpClient>> HttpClient::create_default() {
  std::unique_ptr<HttpClient> c(new HttpClient());
  c->shared_ = std::make_unique<Shared>();
  c->base_ = std::string(DEFAULT_BASE);
  return c;
}

bool HttpClient::Shared::ready() {
  std::call_once(once, [this] {
    std::call_once(g_curl_once,
                   [] { g_curl_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    if (!g_curl_ok) return;
    share.reset(curl_share_init());
    if (share == nullptr) return;
    CURLSH* sh = share.get();
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    for (auto data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
      if (curl_share_setopt(sh, CURLSHOPT_SHARE, data) != CURLSHE_OK) return;
    ok = true;
  });
  return ok;
}

void HttpClient::prepare() const { shared_->ready(); }

#if QM_TEST_HOOKS
Result<std::unique_ptr<HttpClient>> HttpClient::create_for_tests(TestHooks hooks) {
  auto c = QM_TRY(create_default());
  c->limits_ = hooks.limits;
  c->shared_->ca_pem = std::move(hooks.ca_pem);
  std::string hosts;
  for (const auto& entry : hooks.resolve) {
    append_line(c->shared_->resolve, entry);
    auto colon = entry.find(':');
    if (!hosts.empty()) hosts += ",";
    hosts += entry.substr(0, colon);
  }
  for (const auto& entry : hooks.connect_to) {
    append_line(c->shared_->connect_to, entry);
    if (!hosts.empty()) hosts += ",";
    hosts += entry.substr(0, entry.find(':'));
  }
  if (hooks.direct) c->shared_->no_proxy = hosts;
  return c;
}
#endif

Easy detail::ClientAccess::new_easy(const HttpClient& client) {
  if (!client.shared_->ready()) return Easy();
  Easy easy(curl_easy_init());
  if (easy != nullptr) configure(client, easy.get());
  return easy;
}

void detail::ClientAccess::configure(const HttpClient& client, CURL* e) {
  auto& shared = *client.shared_;
  curl_easy_setopt(e, CURLOPT_SHARE, shared.share.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "Quillmere-Desktop");
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.limits_.connect.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 15L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 524288L);
  // A proxy's CONNECT answer is not the service's: its head never reaches the header callback,
  // so its cookies and headers stay out, and the exchange's clocks start at the real answer.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
#if QM_TEST_HOOKS
  if (!shared.ca_pem.empty()) {
    curl_blob blob{shared.ca_pem.data(), shared.ca_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  if (shared.connect_to != nullptr)
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, shared.connect_to.get());
  if (shared.resolve != nullptr || shared.connect_to != nullptr) {
    curl_easy_setopt(e, CURLOPT_RESOLVE, shared.resolve.get());
    if (!shared.no_proxy.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, shared.no_proxy.c_str());
  }
#endif
}

namespace {
// Idle drivers kept, and the idle connections each keeps.
constexpr std::size_t kIdleDrivers = 16;
constexpr long kConnectionsPerDriver = 4;
}  // namespace

detail::DriverLease detail::ClientAccess::lease_driver(HttpClient& client) {
  auto& shared = *client.shared_;
  {
    std::lock_guard lock(shared.idle_mutex);
    if (!shared.idle.empty()) {
      Multi m = std::move(shared.idle.back());
      shared.idle.pop_back();
      return DriverLease(client, std::move(m));
    }
  }
  Multi m(curl_multi_init());
  if (m != nullptr) curl_multi_setopt(m.get(), CURLMOPT_MAXCONNECTS, kConnectionsPerDriver);
  return DriverLease(client, std::move(m));
}

void detail::ClientAccess::give_back(HttpClient& client, Multi multi) {
  if (multi == nullptr) return;
  auto& shared = *client.shared_;
  std::lock_guard lock(shared.idle_mutex);
  if (shared.idle.size() < kIdleDrivers) shared.idle.push_back(std::move(multi));
}

detail::DriverLease::~DriverLease() {
  if (multi_ != nullptr) ClientAccess::give_back(*client_, std::move(multi_));
}

std::string HttpClient::base_url() const {
  std::lock_guard lock(base_mutex_);
  return base_;
}

Result<void> HttpClient::set_base(std::string_view base) {
  QM_TRY(check_api_url(base));
  std::lock_guard lock(base_mutex_);
  base_ = std::string(base);
  return {};
}

bool HttpClient::has_cookies() const { return jar_.size() > 0; }

Result<void> HttpClient::clear_cookies() {
  jar_.clear();
  return {};
}

}  // namespace quillmere::net
