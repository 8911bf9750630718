/*
 * Turns the text arguments of commands into calls on the key and message functions, with Base64
 * decoded on the way in and encoded on the way out. Commands that use the private key share one
 * CryptoState: each takes its guard, treats a null key pointer as locked, and keeps the guard
 * until its result is made. crypto_unlock fills that state and crypto_lock empties it, each
 * telling the application through the hooks. Failures travel back as Results, and passphrase texts
 * are wiped on every way out.
 */
#include "crypto/commands.hpp"

#include <algorithm>
#include <array>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "crypto/detail/rnp_util.hpp"

namespace quillmere::crypto {

using detail::as_bytes;

void wipe_text(std::string& text) { base::wipe_string(text); }

std::string encode_base64(ByteView bytes) { return base::base64_encode(bytes); }

namespace {

// The value of every byte in the text: 0-63 for a symbol, 64 for '=', kSkip for a blank that is
// passed over, kBad for anything else.
constexpr std::uint8_t kSkip = 0x80, kBad = 0xFF;
constexpr std::array<std::uint8_t, 256> kValues = [] {
  std::array<std::uint8_t, 256> t{};
  // Zero is the value of 'A', so without this fill every foreign byte would decode as 'A'.
  for (auto& v : t) v = kBad;
  constexpr char symbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<std::uint8_t>(symbols[i])] = i;
  t['='] = 64;
  for (char c : {' ', '\t', '\n', '\f', '\r'}) t[static_cast<std::uint8_t>(c)] = kSkip;
  return t;
}();

}  // namespace

Result<Bytes> decode_base64(std::string_view text) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  // An upper bound: three bytes out use up at least four characters in, so the writes through o
  // need no check. Ten characters with two blanks reserve 6 bytes; blanks and padding leave some
  // unused, and the final resize cuts them off.
  Bytes out(size / 4 * 3);
  std::uint8_t* o = out.data();
  int group[4];
  int n = 0;
  std::size_t i = 0;
  while (i < size) {
    // Four symbols in a row, at a group's start, are a whole group: the common case.
    if (n == 0 && i + 4 <= size) {
      const std::uint32_t a = kValues[in[i]], b = kValues[in[i + 1]], c = kValues[in[i + 2]],
                          d = kValues[in[i + 3]];
      // Padding, blanks and bad bytes all have a bit at 64 or above, so one OR tests the four at
      // once. "TWFu" gives 19, 22, 5, 46, which pack to 0x4D616E, the bytes of "Man".
      if ((a | b | c | d) < 64) {
        const std::uint32_t bits = (a << 18) | (b << 12) | (c << 6) | d;
        o[0] = static_cast<std::uint8_t>(bits >> 16);
        o[1] = static_cast<std::uint8_t>(bits >> 8);
        o[2] = static_cast<std::uint8_t>(bits);
        o += 3;
        i += 4;
        continue;
      }
    }
    // The slow path takes one character at a time, so a blank may fall inside a group; the fast
    // path resumes once n is back to 0.
    const std::uint8_t v = kValues[in[i++]];
    if (v == kSkip) continue;
    if (v == kBad) return fail("bad base64");
    group[n++] = v;
    if (n < 4) continue;
    n = 0;
    // Groups are read one by one, so padded groups may follow one another; padding stands
    // only at the end of a group ("xx==" or "xxx=").
    if (group[0] == 64 || group[1] == 64 || (group[2] == 64 && group[3] != 64))
      return fail("bad base64");
    // The mask turns padding (64) into 0, which would otherwise set a bit belonging to the symbol
    // before it. "TQ==" gives 19, 16, 64, 64, so bits is 0x4D0000 and only the byte 0x4D is
    // written.
    std::uint32_t bits = (static_cast<std::uint32_t>(group[0]) << 18) |
                         (static_cast<std::uint32_t>(group[1]) << 12) |
                         (static_cast<std::uint32_t>(group[2] & 63) << 6) |
                         static_cast<std::uint32_t>(group[3] & 63);
    *o++ = static_cast<std::uint8_t>(bits >> 16);
    if (group[2] != 64) *o++ = static_cast<std::uint8_t>(bits >> 8);
    if (group[3] != 64) *o++ = static_cast<std::uint8_t>(bits);
  }
  // A final group of one to three characters is not Base64 that we write or send.
  if (n != 0) return fail("bad base64");
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}


Result<std::string> crypto_unlock(CryptoState& state, std::string_view blob,
                                  std::string& passphrase, const LockHooks& hooks) {
  // The lambda's scope ends the passphrase's life: it is wiped before the state changes or a hook
  // runs, also when unlocking fails.
  auto unlocked = [&] {
    base::WipeOnExit wipe(passphrase);
    base::SecretString pass(passphrase);
    return unlock_private_key(blob, pass);
  }();
  if (!unlocked) return fail(std::move(unlocked.error()));
  // Taken before the move below, which gives the key away.
  std::string fpr = fingerprint_hex(unlocked->cert);
  state.replace(std::move(*unlocked));
  // Comes after replace, so a listener that asks at once finds the key held. A hook may be unset,
  // and calling an empty std::function throws.
  if (hooks.emit_lock_state) hooks.emit_lock_state(false);
  return fpr;
}

void crypto_lock(CryptoState& state, std::optional<bool> auto_lock, const LockHooks& hooks) {
  base::log_line(auto_lock.value_or(false) ? "lock (auto)" : "lock");
  // The drive is suspended while the key is still held; the lock is announced last, when the key
  // is gone.
  if (hooks.suspend_drive) hooks.suspend_drive();
  state.wipe();
  if (hooks.spool_to_background) hooks.spool_to_background();
  if (hooks.emit_lock_state) hooks.emit_lock_state(true);
}

bool crypto_is_unlocked(CryptoState& state) { return state.is_unlocked(); }

Result<std::string> crypto_rewrap_key(CryptoState& state, std::string_view blob,
                                      std::string& old_passphrase, std::string& new_passphrase) {
  // Stands before the first check, so both texts are wiped on the early failures too.
  base::WipeOnExit wipe(old_passphrase, new_passphrase);
  auto guard = state.lock();
  UnlockedKey* held = guard.get();
  if (!held) return fail("locked");
  auto cert = Cert::parse(blob);
  if (!cert) return fail("parse private key");
  // The held key serves only for this comparison; the new protection is made from blob, and the
  // state stays as it was.
  if (cert->fingerprint() != held->cert.fingerprint())
    return fail("key does not match this account");
  base::SecretString old_pass(old_passphrase);
  base::SecretString new_pass(new_passphrase);
  return rewrap_private_key(blob, old_pass, new_pass);
}

Result<GeneratedKey> crypto_generate_key(std::string_view user_id, std::string& passphrase) {
  base::WipeOnExit wipe(passphrase);
  base::SecretString pass(passphrase);
  return generate_user_key(user_id, pass);
}

Result<std::string> crypto_encrypt(CryptoState& state, const std::vector<std::string>& recipients,
                                   std::string_view plaintext, bool is_binary, bool sign,
                                   bool wildcard) {
  // Outlives the if block because data becomes a view of it.
  Bytes decoded;
  ByteView data = as_bytes(plaintext);
  if (is_binary) {
    decoded = QM_TRY(decode_base64(plaintext));
    data = decoded;
  }
  auto guard = state.lock();
  // The pointer may be null here: being locked is left to encrypt_for_recipients to judge.
  return encrypt_for_recipients(guard.get(), data, is_binary, recipients, sign, wildcard);
}

Result<std::string> crypto_encrypt_binary_b64(std::string_view plaintext_b64,
                                              const std::vector<std::string>& recipients) {
  auto data = QM_TRY(decode_base64(plaintext_b64));
  auto message = QM_TRY(encrypt_bytes(data, recipients));
  return encode_base64(message);
}

Result<std::string> crypto_sign_detached(CryptoState& state, std::string_view content) {
  auto guard = state.lock();
  if (!guard.get()) return fail("locked");
  return sign_detached(*guard.get(), content);
}

Result<std::string> crypto_decrypt_text(CryptoState& state, std::string_view armored,
                                        std::optional<std::int64_t> limit_mib) {
  if (limit_mib) {
    // This call takes the guard itself, so it is made before this function takes one. With no
    // signers given, the verdict is dropped.
    auto v = QM_TRY(crypto_decrypt_text_verified(state, armored, {}, limit_mib));
    return std::move(v.text);
  }
  auto guard = state.lock();
  if (!guard.get()) return fail("locked");
  return decrypt_text(*guard.get(), armored);
}

Result<VerifiedText> crypto_decrypt_text_verified(CryptoState& state, std::string_view armored,
                                                  const std::vector<std::string>& signers,
                                                  std::optional<std::int64_t> limit_mib) {
  auto guard = state.lock();
  const UnlockedKey* held = guard.get();
  if (!held) return fail("locked");
  if (!limit_mib) return decrypt_verify_text(*held, armored, signers);
  // A limit of 0 or below becomes 1; cast unchanged, -1 would turn into the largest size_t.
  auto d = QM_TRY(
      decrypt_and_verify_within(*held, decryption_key_list(*held), as_bytes(armored), signers,
                                static_cast<std::size_t>(std::max<std::int64_t>(*limit_mib, 1))));
  VerifiedText out;
  out.text = QM_TRY(utf8_text(d.plaintext));
  // The verdict is not tested here, so callers must read sig beside the text.
  out.sig = d.verdict;
  return out;
}

Result<std::string> crypto_decrypt_bytes_b64(CryptoState& state, std::string_view armored) {
  auto guard = state.lock();
  UnlockedKey* held = guard.get();
  if (!held) return fail("locked");
  // The plaintext may be any bytes, hence no UTF-8 check and a Base64 answer.
  auto d = QM_TRY(decrypt_and_verify(*held, decryption_key_list(*held), as_bytes(armored), {}));
  return encode_base64(d.plaintext);
}

Result<std::string> crypto_decrypt_binary_b64(CryptoState& state, std::string_view ciphertext_b64) {
  // Decoded before the guard is taken, so malformed input answers "bad base64" even while locked.
  auto message = QM_TRY(decode_base64(ciphertext_b64));
  auto guard = state.lock();
  UnlockedKey* held = guard.get();
  if (!held) return fail("locked");
  auto plain = QM_TRY(decrypt_bytes(*held, message));
  return encode_base64(plain);
}

}  // namespace quillmere::crypto
