// The local data commands: argument glue around the local data module's bodies.
#include <string>
#include <utility>

#include "app/bodies/bodies.hpp"
#include "commands/bodies.hpp"
#include "local_data/local_data.hpp"

namespace quillmere::app::bodies {
using namespace quillmere::commands;
namespace {

namespace ld = local_data;
using crypto::CryptoState;
using ld::HandoffState;
using net::HttpClient;
using store::SpoolState;
using store::StoreState;

// Fetches the spool holder under the one label used for it here, so the bodies that need it cannot
// differ in spelling. It returns a reference: the spool is shared with other commands and not
// copied.
SpoolState& spool_of(Invocation& c) { return c.holder<SpoolState>("spoolState"); }

// ---- opening the store, trust and the cached key ----

Result<Reply> store_open(Invocation& c) {
  // The store, the spool, the keys and the network client are all handed over together, because
  // opening touches more than the store. The Invocation overload in this unnamed namespace is
  // separate from ld::store_open, so the ld prefix is what keeps this call from naming the wrapper
  // itself.
  return done(ld::store_open(c.app(), c.holder<CryptoState>("cryptoState"), store_of(c),
                             spool_of(c), c.holder<HttpClient>("net"), c.text("username")));
}

// The reply helper follows the result: answer is for a call that can fail or return a value, done
// for one that only succeeds or fails, and json_reply for a plain value with no failure to report.
Result<Reply> is_trusted(Invocation& c) { return answer(ld::is_trusted(c.app(), c.text("username"))); }

Result<Reply> set_trusted(Invocation& c) {
  return done(ld::set_trusted(c.app(), c.text("username"), c.boolean("trusted")));
}

Result<Reply> cached_key_present(Invocation& c) {
  return answer(ld::cached_key_present(c.app(), c.text("username")));
}

Result<Reply> cached_key_blob(Invocation& c) {
  return answer(
      ld::cached_key_blob(c.app(), c.holder<CryptoState>("crypto"), c.text("username")));
}

Result<Reply> cache_key(Invocation& c) {
  // The blob is passed on as the text it arrived as; nothing is decoded at this level.
  return done(ld::cache_key(c.app(), c.text("username"), c.text("blob")));
}

Result<Reply> forget_cached_key(Invocation& c) {
  return done(ld::forget_cached_key(c.app(), c.text("username")));
}

Result<Reply> crypto_unlock_cached(Invocation& c) {
  // Unlike cached_key_blob, this takes the passphrase as well, and the crypto holder it is given
  // is the shared one, so its effect on that holder outlasts the call.
  return answer(ld::crypto_unlock_cached(c.app(), c.holder<CryptoState>("cryptoState"),
                                         c.text("username"), c.text("passphrase")));
}

// ---- closing an account ----

Result<Reply> sign_out(Invocation& c) {
  // No username is read: sign-out acts on whatever the holders have open, whereas wiping and
  // setting aside name their account.
  return done(ld::sign_out(c.app(), c.holder<CryptoState>("cryptoState"), store_of(c),
                           spool_of(c), c.holder<HttpClient>("net")));
}

Result<Reply> wipe_account(Invocation& c) {
  // The optional "revoked" is passed on undecided, so an absent flag still differs from false when
  // it arrives. Closing an account also reaches the drive, through the link that bind_drive_bodies
  // sets.
  return done(ld::wipe_account(c.app(), c.holder<CryptoState>("cryptoState"), store_of(c),
                               spool_of(c), c.holder<HttpClient>("net"), c.text("username"),
                               c.opt_bool("revoked")));
}

Result<Reply> set_aside_account(Invocation& c) {
  return done(ld::set_aside_account(c.app(), c.holder<CryptoState>("cryptoState"), store_of(c),
                                    spool_of(c), c.holder<HttpClient>("net"),
                                    c.text("username")));
}

// Refuses every call with a fixed message and reads no arguments. It stays in the table below, so
// a caller gets this refusal as its answer.
Result<Reply> store_reorganise(Invocation&) { return fail(std::string(ld::kReorganiseRefusal)); }

// ---- the outbox ----

Result<Reply> outbox_enqueue(Invocation& c) {
  // Enqueueing and removing take the spool along with the store, while outbox_bump needs the store
  // alone. The payload is JSON already turned into text by the caller and is not parsed here.
  return answer(ld::outbox_enqueue(store_of(c), spool_of(c), c.text("kind"), c.text("payloadJson")));
}

Result<Reply> outbox_remove(Invocation& c) {
  return done(ld::outbox_remove(store_of(c), spool_of(c), c.i64("id")));
}

Result<Reply> outbox_bump(Invocation& c) { return done(ld::outbox_bump(store_of(c), c.i64("id"))); }

Result<Reply> store_list_outbox(Invocation& c) { return answer(ld::store_list_outbox(store_of(c))); }

Result<Reply> sending_ready(Invocation& c) {
  // A plain value goes back, so this query has no error of its own to report; the sending_done
  // call that follows a run takes only the spool.
  return json_reply(ld::sending_ready(store_of(c), spool_of(c)));
}

Result<Reply> sending_done(Invocation& c) {
  ld::sending_done(spool_of(c));
  return Reply::null();
}

Result<Reply> app_foreground(Invocation& c) {
  // The flag is kept with the spool and not the store, so this works whether or not an account is
  // open.
  ld::app_foreground(spool_of(c), c.boolean("on"));
  return Reply::null();
}

// ---- upkeep, settings and the session ----

Result<Reply> store_check_integrity(Invocation& c) {
  return answer(ld::store_check_integrity(store_of(c)));
}

Result<Reply> store_repair(Invocation& c) { return answer(ld::store_repair(store_of(c))); }

Result<Reply> store_usage(Invocation& c) { return answer(ld::store_usage(store_of(c))); }

Result<Reply> store_recent_deletions(Invocation& c) {
  // A missing limit is passed on as missing; the default is chosen by the body, not here.
  return answer(ld::store_recent_deletions(store_of(c), c.opt_i64("limit")));
}

Result<Reply> store_kv_get(Invocation& c) {
  return answer(ld::store_kv_get(store_of(c), c.text("key")));
}

Result<Reply> store_kv_set(Invocation& c) {
  // Both key and value are plain text, so a caller with structured data must serialise it before
  // the call and parse it after store_kv_get.
  return done(ld::store_kv_set(store_of(c), c.text("key"), c.text("value")));
}

Result<Reply> persist_session(Invocation& c) {
  // Nothing is read from the caller: the session comes from the two holders alone.
  return done(ld::persist_session(store_of(c), c.holder<HttpClient>("net")));
}

// ---- hand-over slots and desktop utilities ----

Result<Reply> handoff_set(Invocation& c) {
  // The strings are moved, not copied, as the JSON may be large. The call's "key" and "json" must
  // not be read again after this line.
  ld::handoff_set(c.holder<HandoffState>("state"), std::move(c.text("key")),
                  std::move(c.text("json")));
  return Reply::null();
}

Result<Reply> handoff_take(Invocation& c) {
  // The taking half of the pair: it must name the same key that handoff_set was given, and it uses
  // the same "state" holder.
  return json_reply(ld::handoff_take(c.holder<HandoffState>("state"), c.text("key")));
}

Result<Reply> device_name(Invocation&) { return json_reply(ld::device_name()); }

Result<Reply> write_file(Invocation& c) {
  // Contents arrive as base64 because file bytes need not be valid text; write_text_file takes its
  // contents as they are.
  return done(ld::write_file(c.text("path"), c.text("contentsB64")));
}

Result<Reply> write_text_file(Invocation& c) {
  return done(ld::write_text_file(c.text("path"), c.text("contents")));
}

Result<Reply> read_text_file(Invocation& c) { return answer(ld::read_text_file(c.text("path"))); }

Result<Reply> diag_log(Invocation& c) { return done(ld::diag_log(c.app(), c.text("line"))); }

}  // namespace

void bind_local_data_bodies() {
  // Each string is the name the interface calls, and here it equals the function's name. The
  // functions have internal linkage, so one left out of this list cannot be called at all. A new
  // command needs both its body above and its row here.
  bind_list({
      {"store_open", &store_open},
      {"is_trusted", &is_trusted},
      {"set_trusted", &set_trusted},
      {"cached_key_present", &cached_key_present},
      {"cached_key_blob", &cached_key_blob},
      {"cache_key", &cache_key},
      {"forget_cached_key", &forget_cached_key},
      {"crypto_unlock_cached", &crypto_unlock_cached},
      {"sign_out", &sign_out},
      {"wipe_account", &wipe_account},
      {"set_aside_account", &set_aside_account},
      {"store_reorganise", &store_reorganise},
      {"outbox_enqueue", &outbox_enqueue},
      {"outbox_remove", &outbox_remove},
      {"outbox_bump", &outbox_bump},
      {"store_list_outbox", &store_list_outbox},
      {"sending_ready", &sending_ready},
      {"sending_done", &sending_done},
      {"app_foreground", &app_foreground},
      {"store_check_integrity", &store_check_integrity},
      {"store_repair", &store_repair},
      {"store_usage", &store_usage},
      {"store_recent_deletions", &store_recent_deletions},
      {"store_kv_get", &store_kv_get},
      {"store_kv_set", &store_kv_set},
      {"persist_session", &persist_session},
      {"handoff_set", &handoff_set},
      {"handoff_take", &handoff_take},
      {"device_name", &device_name},
      {"write_file", &write_file},
      {"write_text_file", &write_text_file},
      {"read_text_file", &read_text_file},
      {"diag_log", &diag_log},
  });
}

}  // namespace quillmere::app::bodies
