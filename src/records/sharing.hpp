// Share-key wraps as the service serves them, the body inside a wrap, and the results of the
// key and share-key commands.
#pragma once

#include <cstdint>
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
QM_RECORD(ServedWrap, QM_FIELD(shareId, "shareId"), QM_FIELD(kind, "kind"),
          QM_FIELD(version, "version"), QM_FIELD(wrappedPrivateKey, "wrappedPrivateKey"),
          QM_FIELD(ownerUsername, "ownerUsername"), QM_FIELD(signerUsername, "signerUsername"),
          QM_FIELD(signerPublicKeyArmored, "signerPublicKeyArmored"),
          QM_FIELD(shareFingerprint, "shareFingerprint"));

struct ServedWraps {
  std::vector<ServedWrap> keys;
};
QM_RECORD(ServedWraps, QM_FIELD(keys, "keys"));

struct PublicKeyResponse {
  std::string publicKeyArmored;
};
QM_RECORD(PublicKeyResponse, QM_FIELD(publicKeyArmored, "publicKeyArmored"));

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
QM_RECORD(WrapBody, QM_FIELD(v, "v"), QM_FIELD(share, "share"), QM_FIELD(version, "version"),
          QM_FIELD(kind, "kind"), QM_FIELD(member, "member"), QM_FIELD(signer, "signer"),
          QM_FIELD(memberFingerprint, "memberFingerprint"),
          QM_FIELD(shareFingerprint, "shareFingerprint"), QM_FIELD(privateKey, "privateKey"));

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
QM_RECORD(WrapIn, QM_FIELD(shareId, "shareId"), QM_FIELD(version, "version"),
          QM_FIELD(kind, "kind"), QM_FIELD(ownerUsername, "ownerUsername"),
          QM_FIELD(signerUsername, "signerUsername"),
          QM_FIELD(signerPublicKeyArmored, "signerPublicKeyArmored"),
          QM_FIELD(shareFingerprint, "shareFingerprint"), QM_FIELD(wrapped, "wrapped"));

struct ShareLoadResult {
  std::string shareId;
  std::uint32_t version = 0;
  std::string owner;
  bool ok = false;
  std::optional<WrapCheckReason> reason;  // left out when none
};
QM_RECORD(ShareLoadResult, QM_FIELD(shareId, "shareId"), QM_FIELD(version, "version"),
          QM_FIELD(owner, "owner"), QM_FIELD(ok, "ok"), QM_FIELD(reason, "reason", SkipNone));

struct ShareFingerprint {
  std::string shareId;
  std::uint32_t version = 0;
  std::string fingerprint;
};
QM_RECORD(ShareFingerprint, QM_FIELD(shareId, "shareId"), QM_FIELD(version, "version"),
          QM_FIELD(fingerprint, "fingerprint"));

struct ShareKeyPublic {
  std::string publicKeyArmored;
  std::string fingerprint;
};
QM_RECORD(ShareKeyPublic, QM_FIELD(publicKeyArmored, "publicKeyArmored"),
          QM_FIELD(fingerprint, "fingerprint"));

// privateKeyArmored is protected by the user's passphrase.
struct GeneratedKey {
  std::string publicKeyArmored;
  std::string privateKeyArmored;
  std::string fingerprint;
};
QM_RECORD(GeneratedKey, QM_FIELD(publicKeyArmored, "publicKeyArmored"),
          QM_FIELD(privateKeyArmored, "privateKeyArmored"), QM_FIELD(fingerprint, "fingerprint"));

struct KeyInfo {
  std::vector<std::string> userIds;
  std::string fingerprint;
  bool isPrivate = false;
  bool canEncrypt = false;
};
QM_RECORD(KeyInfo, QM_FIELD(userIds, "userIds"), QM_FIELD(fingerprint, "fingerprint"),
          QM_FIELD(isPrivate, "isPrivate"), QM_FIELD(canEncrypt, "canEncrypt"));

enum class SigVerdict { None = 0, Good = 1, Failed = 2 };
QM_ENUM_TEXT(SigVerdict, {SigVerdict::None, "none"}, {SigVerdict::Good, "good"},
             {SigVerdict::Failed, "failed"});

struct VerifiedText {
  std::string text;
  SigVerdict sig = SigVerdict::None;
};
QM_RECORD(VerifiedText, QM_FIELD(text, "text"), QM_FIELD(sig, "sig"));

// "share key check failed: share {} v{} ({})"
std::string share_check_failed_line(std::string_view share_id, std::uint32_t version,
                                    WrapCheckReason reason);

// Bytes turned into UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace quillmere::records
