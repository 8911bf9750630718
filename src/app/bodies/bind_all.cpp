#include "app/bodies/bodies.hpp"

namespace quillmere::app::bodies {

void bind_list(BodyList list) {
  for (auto& [name, body] : list) commands::bind_body(name, std::move(body));
}

void bind_all() {
  bind_builtin_bodies();
  bind_crypto_bodies();
  bind_net_bodies();
  bind_share_keys_bodies();
  bind_local_data_bodies();
  bind_mail_bodies();
  bind_sync_bodies();
}

}  // namespace quillmere::app::bodies
