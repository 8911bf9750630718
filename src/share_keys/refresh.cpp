// The share-key refresh: the wraps the service holds for the user (or, when it cannot be
// reached, the ones stored at the last refresh), a key for every signer, the checks, the store.
#include <map>

#include <fmt/format.h>

#include "base/log.hpp"
#include "net/request.hpp"
#include "records/sharing.hpp"
#include "share_keys/share_keys.hpp"
#include "store/share_wraps.hpp"

namespace quillmere::share_keys {

namespace {

// One URL path segment: every byte outside the unreserved set is percent-encoded.
std::string path_segment(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved)
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The body of a 200 answer to a GET, or nothing (any failure is dropped).
std::optional<std::string> get_ok(net::HttpClient& client, std::string url) {
  net::HttpRequest req;
  req.method = "GET";
  req.url = std::move(url);
  auto resp = net::send_api_request(client, req, std::nullopt);
  if (!resp || resp->status != 200) return std::nullopt;
  return std::move(resp->body);
}

store::ShareWrapRow to_row(const records::ServedWrap& w) {
  store::ShareWrapRow r;
  r.share_id = w.shareId;
  r.version = w.version;
  r.kind = w.kind;
  r.owner_username = w.ownerUsername;
  r.signer_username = w.signerUsername.value_or("");
  r.share_fingerprint = w.shareFingerprint.value_or("");
  r.wrapped = w.wrappedPrivateKey;
  return r;
}

}  // namespace

Result<std::vector<ShareLoadResult>> refresh(std::string_view base, net::HttpClient& client,
                                             crypto::CryptoState& crypto,
                                             const WithStore& with_store) {
  std::optional<records::ServedWraps> served;
  if (auto body = get_ok(client, fmt::format("{}/api/shares/keys", base))) {
    auto parsed = records::parse_served_wraps(*body);
    if (parsed) served = std::move(*parsed);
  }
  const bool fresh = served.has_value();

  std::vector<store::ShareWrapRow> rows;
  if (fresh) {
    rows.reserve(served->keys.size());
    for (const auto& w : served->keys) rows.push_back(to_row(w));
  } else {
    std::optional<Error> read_error;
    (void)with_store([&](store::Connection& db) -> Result<void> {
      auto listed = store::list_share_wraps(db);
      if (listed)
        rows = std::move(*listed);
      else
        read_error = std::move(listed.error());
      return {};
    });
    if (read_error) return fail(std::move(*read_error));
  }

  // One look-up per signer name: pinned, else served alongside the wraps, else fetched (only
  // when the service answered).
  std::map<std::string, std::optional<std::string>, std::less<>> signer_keys;
  for (const auto& row : rows) {
    const std::string& name = row.signer_username;
    if (name.empty() || signer_keys.contains(name)) continue;
    std::optional<std::string> found;
    (void)with_store([&](store::Connection& db) -> Result<void> {
      auto pinned = store::pinned_key_armored(db, name);
      if (pinned && *pinned) found = std::move(**pinned);
      return {};
    });
    if (!found && fresh) {
      for (const auto& w : served->keys)
        if (w.signerUsername == name && w.signerPublicKeyArmored) {
          found = *w.signerPublicKeyArmored;
          break;
        }
    }
    if (!found && fresh) {
      if (auto body =
              get_ok(client, fmt::format("{}/api/keys/{}/public", base, path_segment(name)))) {
        auto parsed = records::parse_public_key_response(*body);
        if (parsed) found = std::move(parsed->publicKeyArmored);
      }
    }
    signer_keys.emplace(name, std::move(found));
  }

  std::vector<WrapIn> wraps;
  wraps.reserve(rows.size());
  for (const auto& row : rows) {
    WrapIn w;
    w.shareId = row.share_id;
    w.version = row.version;
    w.kind = row.kind;
    w.ownerUsername = row.owner_username;
    w.signerUsername = row.signer_username;
    w.shareFingerprint = row.share_fingerprint;
    w.wrapped = row.wrapped;
    if (!row.signer_username.empty()) {
      auto it = signer_keys.find(row.signer_username);
      if (it != signer_keys.end()) w.signerPublicKeyArmored = it->second;
    }
    wraps.push_back(std::move(w));
  }

  auto guard = crypto.lock();
  crypto::UnlockedKey* key = guard.get();
  if (!key) return fail("locked");

  std::vector<ShareLoadResult> results;
  std::optional<Error> write_error;
  store::with_store_or_none(with_store, [&](store::Connection* db) {
    results = check_wraps(*key, wraps, db, db);
    if (db && fresh) {
      auto replaced = store::replace_share_wraps(*db, rows);
      if (!replaced) {
        write_error = std::move(replaced.error());
        return;
      }
    }
    for (const auto& r : results) {
      if (r.ok) continue;
      if (r.reason)
        base::log_line(records::share_check_failed_line(r.shareId, r.version, *r.reason));
      else
        base::log_line(fmt::format("share key check failed: share {} v{} ({})", r.shareId,
                                   r.version, "unknown"));
    }
  });
  if (write_error) return fail(std::move(*write_error));
  return results;
}

}  // namespace quillmere::share_keys
