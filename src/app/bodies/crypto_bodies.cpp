// The key commands: argument glue around the key module's bodies.
#include <string>
#include <utility>
#include <vector>

#include "app/bodies/bodies.hpp"
#include "commands/bodies.hpp"
#include "commands/runtime.hpp"
#include "crypto/commands.hpp"
#include "crypto/crypto.hpp"
#include "records/sharing.hpp"

namespace quillmere::app::bodies {
using namespace quillmere::commands;
using namespace quillmere::base;
namespace {

using crypto::CryptoState;

// Reply::value takes finished JSON, so the text goes through write_string first: abc leaves here
// as "abc" with its quotes, and a quote or line break inside it is escaped. Passing the bare
// string would give the page invalid JSON.
Reply text_reply(const std::string& s) {
  std::string json;
  records::write_string(s, json);
  return Reply::value(std::move(json));
}

Reply bool_reply(bool b) { return Reply::value(b ? "true" : "false"); }

// What locking and unlocking tell the windows; a lock detaches the drive in the background and
// keeps its label for the resume. The spool is never open in this client.
crypto::LockHooks lock_hooks(AppHandle& app) {
  // Both hooks capture app by reference, so they must not be called after the AppHandle is gone.
  crypto::LockHooks hooks;
  hooks.suspend_drive = [&app] { suspend_drive_for_lock(app); };
  // The payload is a bare JSON true or false. The result of emit is dropped, so a window that
  // can't be told does not turn a lock or unlock into an error.
  hooks.emit_lock_state = [&app](bool locked) {
    (void)app.emit("quillmere://lock-state", locked ? "true" : "false");
  };
  return hooks;
}

// QM_TRY returns early with the module's error, so the string reply is built only after a
// successful unlock.
Result<Reply> unlock(Invocation& c) {
  auto& state = c.holder<CryptoState>("state");
  auto fpr = QM_TRY(
      crypto::crypto_unlock(state, c.text("blob"), c.text("passphrase"), lock_hooks(c.app())));
  return text_reply(fpr);
}

// The answer is null whatever the state was before. "auto" is optional and is handed on as read,
// absent or not.
Result<Reply> lock(Invocation& c) {
  crypto::crypto_lock(c.holder<CryptoState>("state"), c.opt_bool("auto"), lock_hooks(c.app()));
  return Reply::null();
}

Result<Reply> is_unlocked(Invocation& c) {
  return bool_reply(crypto::crypto_is_unlocked(c.holder<CryptoState>("state")));
}

// The new blob is only handed back in the reply; this body does not store it.
Result<Reply> rewrap(Invocation& c) {
  auto blob = QM_TRY(crypto::crypto_rewrap_key(c.holder<CryptoState>("state"), c.text("blob"),
                                               c.text("oldPassphrase"), c.text("newPassphrase")));
  return text_reply(blob);
}

// A task: the generation itself runs on the blocking pool.
Result<Reply> generate(Invocation& c) {
  // These are references into the call's own arguments, and the lambda below captures them by
  // reference too. That holds only because run_blocking gives its result before this body goes on.
  std::string& user = c.text("userId");
  std::string& passphrase = c.text("passphrase");
  auto key = QM_TRY(run_blocking([&] { return crypto::crypto_generate_key(user, passphrase); }));
  // The reply has to be written before the wipe, since it is made from the key's own text; the
  // other way round the page would get a blanked key.
  Reply r = json_reply(key);
  secure_wipe(key.privateKeyArmored.data(), key.privateKeyArmored.size());
  return r;
}

Result<Reply> parse_public_key(Invocation& c) {
  auto info = QM_TRY(crypto::crypto_parse_public_key(c.text("armored")));
  return json_reply(info);
}

// The three flags stand side by side as plain booleans, so a swap would compile unnoticed: keep
// the order isBinary, sign, wildcard.
Result<Reply> encrypt(Invocation& c) {
  auto armored = QM_TRY(crypto::crypto_encrypt(
      c.holder<CryptoState>("state"), c.texts("recipients"), c.text("plaintext"),
      c.boolean("isBinary"), c.boolean("sign"), c.boolean("wildcard")));
  return text_reply(armored);
}

// Unlike encrypt, this passes no CryptoState, so it takes nothing from the unlocked key.
Result<Reply> encrypt_binary_b64(Invocation& c) {
  auto armored =
      QM_TRY(crypto::crypto_encrypt_binary_b64(c.text("plaintextB64"), c.texts("recipients")));
  return text_reply(armored);
}

Result<Reply> sign_detached(Invocation& c) {
  auto sig =
      QM_TRY(crypto::crypto_sign_detached(c.holder<CryptoState>("state"), c.text("content")));
  return text_reply(sig);
}

// Tasks: a message body can take a while to unpack, and must not hold up the window meanwhile.
Result<Reply> decrypt_text(Invocation& c) {
  auto text = QM_TRY(crypto::crypto_decrypt_text(c.holder<CryptoState>("state"), c.text("armored"),
                                                 c.opt_i64("limitMib")));
  // Same order as in generate: build the reply from the plaintext, then wipe this local copy.
  Reply r = text_reply(text);
  secure_wipe(text.data(), text.size());
  return r;
}

Result<Reply> decrypt_text_verified(Invocation& c) {
  auto v =
      QM_TRY(crypto::crypto_decrypt_text_verified(c.holder<CryptoState>("state"), c.text("armored"),
                                                  c.texts("signers"), c.opt_i64("limitMib")));
  // The whole result is serialized, but only its text field is wiped afterwards.
  Reply r = json_reply(v);
  secure_wipe(v.text.data(), v.text.size());
  return r;
}

Result<Reply> decrypt_bytes_b64(Invocation& c) {
  auto b64 =
      QM_TRY(crypto::crypto_decrypt_bytes_b64(c.holder<CryptoState>("state"), c.text("armored")));
  return text_reply(b64);
}

Result<Reply> decrypt_binary_b64(Invocation& c) {
  auto b64 = QM_TRY(
      crypto::crypto_decrypt_binary_b64(c.holder<CryptoState>("state"), c.text("ciphertextB64")));
  return text_reply(b64);
}

// Whether an armored public key is the unlocked account key.
Result<Reply> matches_account(Invocation& c) {
  // The guard must live to the end of the body, because held points at the key it protects. The
  // holder is listed as "cryptoState" for this command, not "state" as in the others.
  auto guard = c.holder<CryptoState>("cryptoState").lock();
  const crypto::UnlockedKey* held = guard.get();
  // With no key held the command fails with "locked" instead of answering false, so a caller can
  // tell it from a key that doesn't match.
  if (!held) return fail("locked");
  return bool_reply(QM_TRY(crypto::public_key_matches(*held, c.text("publicKeyArmored"))));
}

}  // namespace

// Each name must exist in the command table, as bind_list treats an unknown one as a programming
// error. A new body here needs its entry in this list to be reachable.
void bind_crypto_bodies() {
  BodyList out;
  out.insert(out.end(), {
                            {"crypto_unlock", &unlock},
                            {"crypto_lock", &lock},
                            {"crypto_is_unlocked", &is_unlocked},
                            {"crypto_rewrap_key", &rewrap},
                            {"crypto_generate_key", &generate},
                            {"crypto_parse_public_key", &parse_public_key},
                            {"crypto_encrypt", &encrypt},
                            {"crypto_encrypt_binary_b64", &encrypt_binary_b64},
                            {"crypto_sign_detached", &sign_detached},
                            {"crypto_decrypt_text", &decrypt_text},
                            {"crypto_decrypt_text_verified", &decrypt_text_verified},
                            {"crypto_decrypt_bytes_b64", &decrypt_bytes_b64},
                            {"crypto_decrypt_binary_b64", &decrypt_binary_b64},
                            {"crypto_matches_account", &matches_account},
                        });
  bind_list(std::move(out));
}

}  // namespace quillmere::app::bodies
