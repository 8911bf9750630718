#include "app/bodies/bodies.hpp"

#include <mutex>

namespace quillmere::app::bodies {

void bind_list(BodyList list) {
  for (auto& [name, body] : list) commands::bind_body(name, std::move(body));
}

void bind_all() {
  // Once per process: a host that replaces some bodies (a test host) binds all first, then its
  // own, and the shell's later call changes nothing.
  static std::once_flag once;
  std::call_once(once, [] { bind_each_module(); });
}

void bind_each_module() {
  bind_builtin_bodies();
  bind_crypto_bodies();
  bind_net_bodies();
  bind_share_keys_bodies();
  bind_local_data_bodies();
  bind_local_data_mail_bodies();
  bind_local_data_files_bodies();
  bind_mail_bodies();
  bind_mail_outgoing_bodies();
  bind_sync_bodies();
  bind_drive_bodies();
}

}  // namespace quillmere::app::bodies
