// Thin RAII wrappers and helpers around the RNP C interface. Internal to the crypto module.
#pragma once

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/handle.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"

namespace quillmere::crypto::detail {

using base::Bytes;

using Ffi = CHandle<rnp_ffi_st, rnp_ffi_destroy>;
using Input = CHandle<rnp_input_st, rnp_input_destroy>;
using Output = CHandle<rnp_output_st, rnp_output_destroy>;
using Key = CHandle<rnp_key_handle_st, rnp_key_handle_destroy>;
using EncryptOp = CHandle<rnp_op_encrypt_st, rnp_op_encrypt_destroy>;
using SignOp = CHandle<rnp_op_sign_st, rnp_op_sign_destroy>;
using VerifyOp = CHandle<rnp_op_verify_st, rnp_op_verify_destroy>;
using GenerateOp = CHandle<rnp_op_generate_st, rnp_op_generate_destroy>;
using Uid = CHandle<rnp_uid_handle_st, rnp_uid_handle_destroy>;

// An error carrying RNP's own description of a result code.
Error rnp_error(rnp_result_t code, std::string_view what);

// A fresh keyring. Its password provider answers only while a PassphraseScope is active on it.
Result<Ffi> new_ffi();

// Makes the ffi's password provider hand out the passphrase while the scope lives.
class PassphraseScope {
 public:
  PassphraseScope(rnp_ffi_t ffi, const base::SecretString* passphrase);
  ~PassphraseScope();
  PassphraseScope(const PassphraseScope&) = delete;
  PassphraseScope& operator=(const PassphraseScope&) = delete;

 private:
  rnp_ffi_t ffi_;
};

Result<Input> input_from(std::span<const std::uint8_t> data);
Result<Output> output_to_memory();
// Copies the bytes an in-memory output has collected.
Result<Bytes> memory_output_bytes(rnp_output_t out);
// Same, into zeroing memory, then clears the output's own buffer.
Result<base::SecretBytes> memory_output_secret(rnp_output_t out);

// Takes an RNP string over, frees it, returns a copy (empty for a null pointer).
std::string take_string(char* s);
std::string lower(std::string s);

// Imports exactly one transferable key (public or secret, armoured or binary) into an empty
// keyring and returns its primary key. Text holding anything more than one key fails.
Result<Key> import_single(rnp_ffi_t ffi, std::span<const std::uint8_t> data);

// Imports a transferable key without the one-key check (used for our own exports).
Result<void> import_trusted(rnp_ffi_t ffi, std::span<const std::uint8_t> data);

// The primary key followed by its subkeys, in certificate order.
std::vector<Key> keys_of(rnp_ffi_t ffi, rnp_key_handle_t primary);

// The bodies of the self-signatures of the keys (direct-key and user id certifications of the
// primary key, bindings of the subkeys) that verify: made by the primary key over that key (and
// subkey), with the signing subkey's back signature where the binding needs one.
std::set<Bytes> verified_self_signatures(const std::vector<Key>& keys);

std::string fingerprint_of(rnp_key_handle_t key);  // lower-case hex
std::string keyid_of(rnp_key_handle_t key);        // lower-case hex, 16 digits
std::string primary_fingerprint_of(rnp_key_handle_t key);
bool key_has_secret(rnp_key_handle_t key);  // real secret material, not a stub
bool key_is_protected(rnp_key_handle_t key);
bool key_is_valid_now(rnp_key_handle_t key);  // also not expired
std::string key_alg(rnp_key_handle_t key);

// Exports a key (with its subkeys when it is a primary key).
Result<Bytes> export_key(rnp_key_handle_t key, std::uint32_t flags);
Result<base::SecretBytes> export_secret(rnp_key_handle_t key, std::uint32_t flags);
Result<std::string> export_armored(rnp_key_handle_t key, bool secret);

// ASCII armour of the given block type ("message", "signature", ...), no header lines.
Result<std::string> enarmor(std::span<const std::uint8_t> data, const char* type);
Result<Bytes> dearmor(std::span<const std::uint8_t> data);

using base::as_bytes;

}  // namespace quillmere::crypto::detail
