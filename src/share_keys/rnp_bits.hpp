// Small RAII holders over the RNP calls this module makes itself (share certificates).
#pragma once

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/error.hpp"
#include "lib/secret.hpp"

namespace quillmere::share_keys::detail {

struct FfiFree {
  void operator()(rnp_ffi_t p) const { rnp_ffi_destroy(p); }
};
struct InputFree {
  void operator()(rnp_input_t p) const { rnp_input_destroy(p); }
};
struct OutputFree {
  void operator()(rnp_output_t p) const { rnp_output_destroy(p); }
};
struct KeyFree {
  void operator()(rnp_key_handle_t p) const { rnp_key_handle_destroy(p); }
};
struct GenerateFree {
  void operator()(rnp_op_generate_t p) const { rnp_op_generate_destroy(p); }
};

using Ffi = std::unique_ptr<rnp_ffi_st, FfiFree>;
using Input = std::unique_ptr<rnp_input_st, InputFree>;
using Output = std::unique_ptr<rnp_output_st, OutputFree>;
using Key = std::unique_ptr<rnp_key_handle_st, KeyFree>;
using GenerateOp = std::unique_ptr<rnp_op_generate_st, GenerateFree>;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Result<Ffi> new_ffi();
Result<Input> input_from(std::span<const std::uint8_t> data);
Result<Output> output_to_memory();
// What an in-memory output collected, into zeroing memory; the output's buffer is cleared.
Result<lib::SecretBytes> output_secret(rnp_output_t out);
std::string output_text(rnp_output_t out);
// Takes an RNP string over and frees it.
std::string take_string(char* s);

Result<void> import_keys(rnp_ffi_t ffi, std::span<const std::uint8_t> data);
Result<Key> locate(rnp_ffi_t ffi, const std::string& fingerprint);
// The subkeys in certificate order.
std::vector<Key> subkeys_of(rnp_key_handle_t primary);
std::string fingerprint_of(rnp_key_handle_t key);  // lower-case hex
// The transferable key with its secrets (and subkeys), binary.
Result<lib::SecretBytes> export_secret(rnp_key_handle_t primary);

}  // namespace quillmere::share_keys::detail
