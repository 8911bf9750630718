/*
 * Wraps the RNP library's C calls so that handles, returned strings and result codes become owning
 * objects, std::string and Result. A keyring from new_ffi starts with a password callback that
 * refuses each request, and a PassphraseScope lends it a passphrase for as long as the scope
 * lives. Key data enters through input_from and one of the two import functions; exports and
 * armour conversion write to a memory output, which is then copied out. Fingerprints and key ids
 * are put in lower case, so they can be compared as plain strings.
 */
#include "crypto/detail/rnp_util.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace quillmere::crypto::detail {

namespace {

// The context is the passphrase itself, or null when none is on offer, which refuses the request.
// A passphrase that does not fit in buf with its terminating zero is refused too, not cut short.
bool pass_provider(rnp_ffi_t, void* ctx, rnp_key_handle_t, const char*, char buf[], size_t len) {
  auto* pass = static_cast<const base::SecretString*>(ctx);
  if (pass == nullptr || pass->size() + 1 > len) return false;
  std::memcpy(buf, pass->c_str(), pass->size() + 1);
  return true;
}

// The packet body of a signature, as the library dumps it ("raw" after the header object).
std::optional<Bytes> signature_body(rnp_signature_handle_t sig) {
  char* raw = nullptr;
  if (rnp_signature_packet_to_json(sig, RNP_JSON_DUMP_RAW, &raw) != RNP_SUCCESS) return {};
  std::string json = take_string(raw);
  auto header = json.find("\"header\"");
  if (header == std::string::npos) return {};
  // The search for "raw" starts after this brace, so that a field of that name inside the header
  // is not taken for the body. It relies on the header object having no nested object, since the
  // first closing brace is used.
  auto close = json.find('}', header);
  if (close == std::string::npos) return {};
  static constexpr std::string_view key = "\"raw\":\"";
  auto at = json.find(key, close);
  if (at == std::string::npos) return {};
  at += key.size();
  auto end = json.find('"', at);
  // Two hex digits make one byte, so an odd count cannot be a whole body.
  if (end == std::string::npos || (end - at) % 2) return {};
  Bytes out;
  out.reserve((end - at) / 2);
  for (std::size_t i = at; i < end; i += 2) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = digit(json[i]), lo = digit(json[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Takes over the handle and destroys it whatever the outcome. A signature that does not verify, or
// whose body cannot be read, is left out without an error.
void add_if_verified(rnp_signature_handle_t sig, std::set<Bytes>& out) {
  if (!sig) return;
  if (rnp_signature_is_valid(sig, 0) == RNP_SUCCESS)
    if (auto body = signature_body(sig)) out.insert(std::move(*body));
  rnp_signature_handle_destroy(sig);
}

}  // namespace

// Gathers signatures on the keys themselves and on their user ids, identified by packet body, so
// the same signature met twice is held once. The counts start at 0, so a failed count query simply
// adds nothing.
std::set<Bytes> verified_self_signatures(const std::vector<Key>& keys) {
  std::set<Bytes> out;
  for (const auto& key : keys) {
    size_t count = 0;
    rnp_key_get_signature_count(key.get(), &count);
    for (size_t i = 0; i < count; ++i) {
      rnp_signature_handle_t sig = nullptr;
      if (rnp_key_get_signature_at(key.get(), i, &sig) == RNP_SUCCESS) add_if_verified(sig, out);
    }
    size_t uids = 0;
    rnp_key_get_uid_count(key.get(), &uids);
    for (size_t u = 0; u < uids; ++u) {
      rnp_uid_handle_t raw = nullptr;
      if (rnp_key_get_uid_handle_at(key.get(), u, &raw) != RNP_SUCCESS || !raw) continue;
      // Owns the handle for this pass of the loop; raw stays usable below because uid lives until
      // the pass ends.
      Uid uid(raw);
      size_t n = 0;
      rnp_uid_get_signature_count(raw, &n);
      for (size_t i = 0; i < n; ++i) {
        rnp_signature_handle_t sig = nullptr;
        if (rnp_uid_get_signature_at(raw, i, &sig) == RNP_SUCCESS) add_if_verified(sig, out);
      }
    }
  }
  return out;
}

Error rnp_error(rnp_result_t code, std::string_view what) {
  const char* text = rnp_result_to_string(code);
  return Error(fmt::format("{}: {}", what, text ? text : "unknown error"), ErrorKind::Crypto,
               static_cast<int>(code));
}

Result<Ffi> new_ffi() {
  rnp_ffi_t raw = nullptr;
  rnp_result_t rc = rnp_ffi_create(&raw, "GPG", "GPG");
  if (rc != RNP_SUCCESS) return fail(rnp_error(rc, "create keyring"));
  Ffi ffi(raw);
  // With a null context pass_provider refuses, so a keyring has no passphrase until a
  // PassphraseScope sets one.
  rnp_ffi_set_pass_provider(raw, pass_provider, nullptr);
  return ffi;
}

// Only the pointer is handed over, so the passphrase must outlive the scope. The const_cast is
// there because the C interface takes void*; pass_provider reads it as const again.
PassphraseScope::PassphraseScope(rnp_ffi_t ffi, const base::SecretString* passphrase) : ffi_(ffi) {
  rnp_ffi_set_pass_provider(ffi_, pass_provider,
                            const_cast<void*>(static_cast<const void*>(passphrase)));
}

// Goes back to no passphrase, not to an earlier one: when a scope nested inside another on the
// same ffi ends, the outer passphrase is gone as well.
PassphraseScope::~PassphraseScope() { rnp_ffi_set_pass_provider(ffi_, pass_provider, nullptr); }

Result<Input> input_from(std::span<const std::uint8_t> data) {
  rnp_input_t raw = nullptr;
  // The library refuses a memory input of no bytes; an empty text (a message that is only an
  // attachment) is read from a source that ends at once.
  auto nothing = [](void*, void*, std::size_t, std::size_t* read) {
    *read = 0;
    return true;
  };
  // The final false tells the library not to copy, so data has to stay alive and unchanged for as
  // long as the Input is used.
  rnp_result_t rc = data.empty() ? rnp_input_from_callback(&raw, nothing, nullptr, nullptr)
                                 : rnp_input_from_memory(&raw, data.data(), data.size(), false);
  if (rc != RNP_SUCCESS) return fail(rnp_error(rc, "open input"));
  return Input(raw);
}

Result<Output> output_to_memory() {
  rnp_output_t raw = nullptr;
  // A limit of 0 means the output may grow without a cap.
  rnp_result_t rc = rnp_output_to_memory(&raw, 0);
  if (rc != RNP_SUCCESS) return fail(rnp_error(rc, "open output"));
  return Output(raw);
}

Result<Bytes> memory_output_bytes(rnp_output_t out) {
  std::uint8_t* buf = nullptr;
  size_t len = 0;
  // Without a copy, buf still belongs to the output, so the bytes are copied before the output can
  // go away.
  rnp_result_t rc = rnp_output_memory_get_buf(out, &buf, &len, false);
  if (rc != RNP_SUCCESS) return fail(rnp_error(rc, "read output"));
  return Bytes(buf, buf + len);
}

Result<base::SecretBytes> memory_output_secret(rnp_output_t out) {
  std::uint8_t* buf = nullptr;
  size_t len = 0;
  rnp_result_t rc = rnp_output_memory_get_buf(out, &buf, &len, false);
  if (rc != RNP_SUCCESS) return fail(rnp_error(rc, "read output"));
  base::SecretBytes copy(buf, len);
  // This wipes the library's own buffer, which buf points into, so the output must not be read
  // again afterwards.
  if (len) base::secure_wipe(buf, len);
  return copy;
}

std::string fingerprint_of(rnp_key_handle_t key);

// Frees the library's string once it is copied. Null gives an empty string, which is why the
// getters below can ignore the result code and return empty on failure.
std::string take_string(char* s) {
  if (s == nullptr) return {};
  std::string out(s);
  rnp_buffer_destroy(s);
  return out;
}

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

namespace {

Result<Key> first_primary(rnp_ffi_t ffi) {
  rnp_identifier_iterator_t it = nullptr;
  if (rnp_identifier_iterator_create(ffi, &it, "fingerprint") != RNP_SUCCESS) return fail("no key");
  Key found;
  const char* id = nullptr;
  while (rnp_identifier_iterator_next(it, &id) == RNP_SUCCESS && id != nullptr) {
    rnp_key_handle_t h = nullptr;
    if (rnp_locate_key(ffi, "fingerprint", id, &h) != RNP_SUCCESS || h == nullptr) continue;
    // Owns the handle, so keys that are not primary are released before the next one is looked up.
    Key k(h);
    bool primary = false;
    rnp_key_is_primary(h, &primary);
    if (primary) {
      found = std::move(k);
      // Leaves the loop instead of returning, so that the iterator is still destroyed.
      break;
    }
  }
  rnp_identifier_iterator_destroy(it);
  if (!found) return fail("no primary key");
  return found;
}

}  // namespace

// Accepts exactly one primary key together with its subkeys. The ffi should be empty beforehand,
// because the count at the end covers the whole keyring and not just this import.
Result<Key> import_single(rnp_ffi_t ffi, std::span<const std::uint8_t> data) {
  if (data.empty()) return fail("empty key data");
  QM_TRY(([&]() -> Result<void> {
    auto in = QM_TRY(input_from(data));
    const std::uint32_t flags =
        RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS | RNP_LOAD_SAVE_SINGLE;
    char* results = nullptr;
    rnp_result_t rc = rnp_import_keys(ffi, in.get(), flags, &results);
    rnp_buffer_destroy(results);
    if (rc != RNP_SUCCESS) return fail(rnp_error(rc, "import key"));
    results = nullptr;
    // The single flag makes each call load one key, so a second call on the same input must find
    // its end; any other result, even an error, means there was more data.
    rc = rnp_import_keys(ffi, in.get(), flags, &results);
    rnp_buffer_destroy(results);
    if (rc != RNP_ERROR_EOF) return fail("more than one key");
    return {};
  }()));
  size_t publics = 0;
  rnp_get_public_key_count(ffi, &publics);
  auto primary = QM_TRY(first_primary(ffi));
  size_t subkeys = 0;
  rnp_key_get_subkey_count(primary.get(), &subkeys);
  // A primary with two subkeys gives 3 public keys, 2 + 1. A further key that does not belong to
  // this primary would make it 4.
  if (publics != subkeys + 1) return fail("stray keys");
  return primary;
}

// Unlike import_single, this loads whatever keys the data holds in one call and checks neither
// their number nor how they belong together.
Result<void> import_trusted(rnp_ffi_t ffi, std::span<const std::uint8_t> data) {
  auto in = QM_TRY(input_from(data));
  char* results = nullptr;
  rnp_result_t rc = rnp_import_keys(
      ffi, in.get(), RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS, &results);
  rnp_buffer_destroy(results);
  if (rc != RNP_SUCCESS) return fail(rnp_error(rc, "import key"));
  return {};
}

// The primary comes first, then its subkeys. It is looked up again to get a handle the list can
// own, since the one passed in stays with the caller. If that lookup fails the list is empty; a
// subkey that cannot be fetched is skipped.
std::vector<Key> keys_of(rnp_ffi_t ffi, rnp_key_handle_t primary) {
  std::vector<Key> out;
  std::string fpr = fingerprint_of(primary);
  rnp_key_handle_t again = nullptr;
  if (rnp_locate_key(ffi, "fingerprint", fpr.c_str(), &again) != RNP_SUCCESS || !again) return out;
  out.emplace_back(again);
  size_t count = 0;
  rnp_key_get_subkey_count(primary, &count);
  for (size_t i = 0; i < count; ++i) {
    rnp_key_handle_t sub = nullptr;
    if (rnp_key_get_subkey_at(primary, i, &sub) == RNP_SUCCESS && sub) out.emplace_back(sub);
  }
  return out;
}

std::string fingerprint_of(rnp_key_handle_t key) {
  char* fp = nullptr;
  rnp_key_get_fprint(key, &fp);
  return lower(take_string(fp));
}

std::string keyid_of(rnp_key_handle_t key) {
  char* id = nullptr;
  rnp_key_get_keyid(key, &id);
  return lower(take_string(id));
}

std::string primary_fingerprint_of(rnp_key_handle_t key) {
  bool primary = false;
  rnp_key_is_primary(key, &primary);
  if (primary) return fingerprint_of(key);
  char* fp = nullptr;
  rnp_key_get_primary_fprint(key, &fp);
  return lower(take_string(fp));
}

bool key_has_secret(rnp_key_handle_t key) {
  bool secret = false;
  if (rnp_key_have_secret(key, &secret) != RNP_SUCCESS || !secret) return false;
  char* type = nullptr;
  // A key can be listed as secret while its secret part is only a stub, for instance when it lives
  // on a smartcard, so the protection type decides. If the type cannot be read, the key counts as
  // having its secret.
  if (rnp_key_get_protection_type(key, &type) != RNP_SUCCESS) return true;
  std::string t = take_string(type);
  return t != "GPG-None" && t != "GPG-Smartcard" && t != "Unknown";
}

bool key_is_protected(rnp_key_handle_t key) {
  bool prot = false;
  return rnp_key_is_protected(key, &prot) == RNP_SUCCESS && prot;
}

bool key_is_valid_now(rnp_key_handle_t key) {
  bool valid = false, expired = false, revoked = false;
  if (rnp_key_is_valid(key, &valid) != RNP_SUCCESS || !valid) return false;
  rnp_key_is_expired(key, &expired);
  rnp_key_is_revoked(key, &revoked);
  return !expired && !revoked;
}

std::string key_alg(rnp_key_handle_t key) {
  char* alg = nullptr;
  rnp_key_get_alg(key, &alg);
  return take_string(alg);
}

Result<Bytes> export_key(rnp_key_handle_t key, std::uint32_t flags) {
  auto out = QM_TRY(output_to_memory());
  rnp_result_t rc = rnp_key_export(key, out.get(), flags);
  if (rc != RNP_SUCCESS) return fail(rnp_error(rc, "export key"));
  return memory_output_bytes(out.get());
}

// The secret flag is added whatever the caller passes, and the result is read with
// memory_output_secret so that the library's buffer is wiped.
Result<base::SecretBytes> export_secret(rnp_key_handle_t key, std::uint32_t flags) {
  auto out = QM_TRY(output_to_memory());
  rnp_result_t rc = rnp_key_export(key, out.get(), flags | RNP_KEY_EXPORT_SECRET);
  if (rc != RNP_SUCCESS) {
    return fail(rnp_error(rc, "export key"));
  }
  return memory_output_secret(out.get());
}

Result<std::string> export_armored(rnp_key_handle_t key, bool secret) {
  std::uint32_t flags = RNP_KEY_EXPORT_ARMORED | RNP_KEY_EXPORT_SUBKEYS |
                        (secret ? RNP_KEY_EXPORT_SECRET : RNP_KEY_EXPORT_PUBLIC);
  auto bytes = QM_TRY(export_key(key, flags));
  return std::string(bytes.begin(), bytes.end());
}

Result<std::string> enarmor(std::span<const std::uint8_t> data, const char* type) {
  auto in = QM_TRY(input_from(data));
  auto out = QM_TRY(output_to_memory());
  rnp_result_t rc = rnp_enarmor(in.get(), out.get(), type);
  if (rc != RNP_SUCCESS) return fail(rnp_error(rc, "write armour"));
  auto bytes = QM_TRY(memory_output_bytes(out.get()));
  return std::string(bytes.begin(), bytes.end());
}

Result<Bytes> dearmor(std::span<const std::uint8_t> data) {
  auto in = QM_TRY(input_from(data));
  auto out = QM_TRY(output_to_memory());
  rnp_result_t rc = rnp_dearmor(in.get(), out.get());
  if (rc != RNP_SUCCESS) return fail(rnp_error(rc, "read armour"));
  return memory_output_bytes(out.get());
}

}  // namespace quillmere::crypto::detail
