// The sync commands: the pull of the change feed and the outbox push, over the store, key,
// spool and API client holders.
#include <utility>

#include "app/bodies/bodies.hpp"
#include "commands/bodies.hpp"
#include "crypto/state.hpp"
#include "net/http_client.hpp"
#include "store/state.hpp"
#include "sync/pull.hpp"
#include "sync/push.hpp"

namespace quillmere::app::bodies {
using namespace quillmere::commands;

// The delivery of queued actions on external messages to their IMAP servers (mail_outgoing.cpp).
sync::ImapPush imap_push_for(store::StoreState& state);

namespace {

sync::WithConnection spool_access(store::SpoolState& state) {
  return [&state](const std::function<void(store::Connection*)>& fn) {
    auto guard = state.lock();
    fn(guard.get());
  };
}

Result<Reply> sync_pull(Invocation& c) {
  sync::Holders holders{c.holder<crypto::CryptoState>("cryptoState"),
                        store::with_store(c.holder<store::StoreState>("storeState")),
                        spool_access(c.holder<store::SpoolState>("spoolState"))};
  return json_reply(QM_TRY(sync::sync_pull(holders, c.holder<net::HttpClient>("net"))));
}

Result<Reply> sync_push(Invocation& c) {
  auto& state = c.holder<store::StoreState>("storeState");
  return json_reply(QM_TRY(sync::sync_push(store::with_store(state), c.holder<net::HttpClient>("net"),
                                           imap_push_for(state))));
}

}  // namespace

void bind_sync_bodies() {
  bind_list({{"sync_pull", &sync_pull}, {"sync_push", &sync_push}});
}

}  // namespace quillmere::app::bodies
