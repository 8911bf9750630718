// The share-key commands that need only the key holder: argument glue around the share-key
// module's bodies.
#include <string>
#include <utility>
#include <vector>

#include "app/bodies/bodies.hpp"
#include "commands/bodies.hpp"
#include "crypto/state.hpp"
#include "share_keys/share_keys.hpp"

namespace quillmere::app::bodies {
using namespace quillmere::commands;
using namespace quillmere::base;
namespace {

using crypto::CryptoState;

// Exposes key generation, wrapping and fingerprints of share keys as commands. The bodies keep no
// state of their own: they work on the one CryptoState held under "state" and answer in JSON, or
// with the module's error.
Result<Reply> generate_key(Invocation& c) {
  return json_reply(QM_TRY(share_keys::share_generate_key(c.holder<CryptoState>("state"),
                                                          c.text("shareId"), c.u32("version"))));
}

// Share id and version together say which key is meant, as in generate_key; the remaining texts
// describe the member and the signer.
Result<Reply> wrap(Invocation& c) {
  return json_reply(QM_TRY(share_keys::share_wrap(
      c.holder<CryptoState>("state"), c.text("shareId"), c.u32("version"), c.text("kind"),
      c.text("member"), c.text("memberPublicKeyArmored"), c.text("signer"))));
}

Result<Reply> fingerprints(Invocation& c) {
  return json_reply(QM_TRY(share_keys::share_fingerprints(c.holder<CryptoState>("state"))));
}

}  // namespace

// The command names carry a "share_" prefix that the functions lack. share_keys_bodies.cpp defines
// this same function, so a program can link just one of them.
void bind_share_keys_bodies() {
  BodyList out;
  out.insert(out.end(), {
                            {"share_generate_key", &generate_key},
                            {"share_wrap", &wrap},
                            {"share_fingerprints", &fingerprints},
                        });
  bind_list(std::move(out));
}

}  // namespace quillmere::app::bodies
