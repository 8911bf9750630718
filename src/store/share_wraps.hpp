// The share-key wraps as last served (the offline fallback of the share-key refresh) and the
// signer keys pinned on first use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"

namespace quillmere::store {

struct ShareWrapRow {
  std::string share_id;
  std::uint32_t version = 0;
  std::string kind;
  std::string owner_username;
  std::string signer_username;
  std::string share_fingerprint;
  std::string wrapped;
};
QM_RECORD_KEYS(ShareWrapRow, share_id, version, kind, owner_username, signer_username,
               share_fingerprint, wrapped);

// Ordered by share id, then version.
Result<std::vector<ShareWrapRow>> list_share_wraps(Connection& db);
// Replaces the whole set in one transaction; on any failure the old set stays.
Result<void> replace_share_wraps(Connection& db, const std::vector<ShareWrapRow>& rows);
Result<std::optional<std::string>> pinned_key_armored(Connection& db, std::string_view username);
// Pins the key for a user name seen for the first time. True when the user name is (now) pinned
// to exactly this fingerprint, false when another one is pinned; a pin never moves.
Result<bool> pin_signer_key(Connection& db, std::string_view username,
                            std::string_view fingerprint, std::string_view public_key_armored);

}  // namespace quillmere::store
