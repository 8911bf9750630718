// Share-key wraps as the service serves them, the body inside a wrap, and the results of the
// key and share-key commands.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "records/record.hpp"

namespace quillmere::records {

struct ServedWrap {
  std::string shareId;
  std::string kind;
  std::uint32_t version = 0;
  std::string wrappedPrivateKey;
  std::string ownerUsername;
  std::optional<std::string> signerUsername;
  std::optional<std::string> signerPublicKeyArmored;
  std::optional<std::string> shareFingerprint;
};
QM_RECORD_KEYS(ServedWrap, shareId, kind, version, wrappedPrivateKey, ownerUsername, signerUsername,
               signerPublicKeyArmored, shareFingerprint);

struct ServedWraps {
  std::vector<ServedWrap> keys;
};
QM_RECORD_KEYS(ServedWraps, keys);

struct PublicKeyResponse {
  std::string publicKeyArmored;
};
QM_RECORD_KEYS(PublicKeyResponse, publicKeyArmored);

// The plaintext inside a wrap. privateKey is an unprotected secret key.
struct WrapBody {
  std::uint32_t v = 1;
  std::string share;
  std::uint32_t version = 0;
  std::string kind;
  std::string member;
  std::string signer;
  std::string memberFingerprint;
  std::string shareFingerprint;
  base::SecretString privateKey;
};
QM_RECORD_KEYS(WrapBody, v, share, version, kind, member, signer, memberFingerprint,
               shareFingerprint, privateKey);

Result<ServedWraps> parse_served_wraps(std::string_view body);
Result<PublicKeyResponse> parse_public_key_response(std::string_view body);
// From the decrypted bytes of a wrap: strings that are not UTF-8 are refused.
Result<WrapBody> parse_wrap_body(std::string_view plaintext);
// The compact JSON of a body, kept in wiped memory.
base::SecretString write_wrap_body(const WrapBody& body);

// The failure codes of a wrap check.
enum class WrapCheckReason {
  SignerNotOwner,
  SignerKeyUnknown,
  UnwrapFailed,
  BadSignature,
  SignerKeyChanged,
  BadWrap,
  WrongShare,
  NotForThisKey,
  FingerprintMismatch,
};
QM_ENUM_TEXT(WrapCheckReason, {WrapCheckReason::SignerNotOwner, "signer_not_owner"},
             {WrapCheckReason::SignerKeyUnknown, "signer_key_unknown"},
             {WrapCheckReason::UnwrapFailed, "unwrap_failed"},
             {WrapCheckReason::BadSignature, "bad_signature"},
             {WrapCheckReason::SignerKeyChanged, "signer_key_changed"},
             {WrapCheckReason::BadWrap, "bad_wrap"}, {WrapCheckReason::WrongShare, "wrong_share"},
             {WrapCheckReason::NotForThisKey, "not_for_this_key"},
             {WrapCheckReason::FingerprintMismatch, "fingerprint_mismatch"});
std::string_view reason_code(WrapCheckReason r);

// The envelope of one wrap, as the interface hands it over or the refresh builds it.
struct WrapIn {
  std::string shareId;
  std::uint32_t version = 0;
  std::string kind;
  std::string ownerUsername;
  std::string signerUsername;
  std::optional<std::string> signerPublicKeyArmored;
  std::string shareFingerprint;
  std::string wrapped;
};
QM_RECORD_KEYS(WrapIn, shareId, version, kind, ownerUsername, signerUsername,
               signerPublicKeyArmored, shareFingerprint, wrapped);

struct ShareLoadResult {
  std::string shareId;
  std::uint32_t version = 0;
  std::string owner;
  bool ok = false;
  std::optional<WrapCheckReason> reason;  // left out when none
};
QM_RECORD_KEYS(ShareLoadResult, shareId, version, owner, ok, (reason, SkipNone));

struct ShareFingerprint {
  std::string shareId;
  std::uint32_t version = 0;
  std::string fingerprint;
};
QM_RECORD_KEYS(ShareFingerprint, shareId, version, fingerprint);

struct ShareKeyPublic {
  std::string publicKeyArmored;
  std::string fingerprint;
};
QM_RECORD_KEYS(ShareKeyPublic, publicKeyArmored, fingerprint);

// privateKeyArmored is protected by the user's passphrase.
struct GeneratedKey {
  std::string publicKeyArmored;
  std::string privateKeyArmored;
  std::string fingerprint;
};
QM_RECORD_KEYS(GeneratedKey, publicKeyArmored, privateKeyArmored, fingerprint);

struct KeyInfo {
  std::vector<std::string> userIds;
  std::string fingerprint;
  bool isPrivate = false;
  bool canEncrypt = false;
};
QM_RECORD_KEYS(KeyInfo, userIds, fingerprint, isPrivate, canEncrypt);

enum class SigVerdict { None = 0, Good = 1, Failed = 2 };
QM_ENUM_TEXT(SigVerdict, {SigVerdict::None, "none"}, {SigVerdict::Good, "good"},
             {SigVerdict::Failed, "failed"});

struct VerifiedText {
  std::string text;
  SigVerdict sig = SigVerdict::None;
};
QM_RECORD_KEYS(VerifiedText, text, sig);

// "share key check failed: share {} v{} ({})"
std::string share_check_failed_line(std::string_view share_id, std::uint32_t version,
                                    WrapCheckReason reason);

// Bytes turned into UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The same, given to `each` in pieces of about `piece` bytes (each ends at the end of a
// character), for bytes too large to hold twice.
void lossy_utf8_pieces(std::string_view bytes, std::size_t piece,
                       const std::function<void(std::string_view)>& each);

}  // namespace quillmere::records
