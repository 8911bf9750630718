// The share-key commands: argument glue around the share-key module's bodies.
#include <string>
#include <utility>
#include <vector>

#include "app/bodies/bodies.hpp"
#include "commands/bodies.hpp"
#include "crypto/state.hpp"
#include "share_keys/share_keys.hpp"
#include "store/state.hpp"

namespace quillmere::app::bodies {
using namespace quillmere::commands;
using namespace quillmere::base;
namespace {

using crypto::CryptoState;

// Offers the share-key operations as commands over a shared CryptoState. Generating, wrapping and
// fingerprints need that holder alone. Loading and refreshing also take store access, and
// refreshing the HTTP client too. Results are answered as JSON, and a failure in the module is
// returned in place of a reply.
Result<Reply> generate_key(Invocation& c) {
  return json_reply(QM_TRY(share_keys::share_generate_key(c.holder<CryptoState>("state"),
                                                          c.text("shareId"), c.u32("version"))));
}

Result<Reply> wrap(Invocation& c) {
  return json_reply(QM_TRY(share_keys::share_wrap(
      c.holder<CryptoState>("state"), c.text("shareId"), c.u32("version"), c.text("kind"),
      c.text("member"), c.text("memberPublicKeyArmored"), c.text("signer"))));
}

Result<Reply> fingerprints(Invocation& c) {
  return json_reply(QM_TRY(share_keys::share_fingerprints(c.holder<CryptoState>("state"))));
}

// The open store for the pinned signer keys and the stored wraps, under the store's lock.
store::WithStore with_store(Invocation& c) {
  return store::with_store(c.holder<store::StoreState>("storeState"));
}

// The caller supplies the wraps, as a list of WrapIn records; refresh takes no arguments and is
// given the HTTP client instead.
Result<Reply> load(Invocation& c) {
  return json_reply(QM_TRY(share_keys::share_load(
      c.holder<CryptoState>("state"), with_store(c),
      c.record<std::vector<share_keys::WrapIn>>("wraps"))));
}

// A task: the requests run without the store's lock.
Result<Reply> refresh(Invocation& c) {
  // The store is passed as an access function and not as an open connection, which lets
  // share_refresh take the lock for short steps and leave it free while it waits on the network.
  return json_reply(QM_TRY(share_keys::share_refresh(c.holder<CryptoState>("cryptoState"),
                                                     with_store(c),
                                                     c.holder<net::HttpClient>("net"))));
}

}  // namespace

void bind_share_keys_bodies() {
  BodyList out;
  // The element type of the list that load reads from "wraps"; the other bodies take plain texts
  // and numbers or nothing.
  register_record<share_keys::WrapIn>("WrapIn");
  // Callers use these "share_" names, so renaming a function here leaves the commands unchanged,
  // while changing a string breaks its callers.
  out.insert(out.end(), {
                            {"share_load", &load},
                            {"share_refresh", &refresh},
                            {"share_generate_key", &generate_key},
                            {"share_wrap", &wrap},
                            {"share_fingerprints", &fingerprints},
                        });
  bind_list(std::move(out));
}

}  // namespace quillmere::app::bodies
