// The command bodies of every module, bound into the command table at start-up:
//
//   app::bodies::bind_all();   // once, before the first call is dispatched
//
// Each module has one glue file here that reads the call's arguments, calls the module and
// turns its answer into a Reply; it defines bind_<module>_bodies(), which bind_all() calls.
// Start-up only (binding is not meant to race with dispatch).
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "commands/bodies.hpp"
#include "store/state.hpp"

namespace quillmere::app::bodies {

using BodyList = std::vector<std::pair<std::string_view, commands::Body>>;

// A command's answer from a module's result: null for Result<void>, the JSON of the value else.
inline Result<commands::Reply> done(Result<void> r) {
  if (!r) return fail(std::move(r.error()));
  return commands::Reply::null();
}
template <class T>
Result<commands::Reply> answer(Result<T> r) {
  if (!r) return fail(std::move(r.error()));
  return commands::json_reply(*r);
}

// The store's holder, named in the call's holder list as "storeState".
inline store::StoreState& store_of(commands::Invocation& c) {
  return c.holder<store::StoreState>("storeState");
}

// Binds every body of the application; calls after the first do nothing.
void bind_all();
// The modules' binders, in order (bind_all calls it once).
void bind_each_module();

// Binds each (command, body) pair; an unknown command name is a programming error.
void bind_list(BodyList list);

// Secret clipboard copy (its own file: it runs the delayed clearing).
Result<commands::Reply> secret_clipboard_copy_body(commands::Invocation& call);

void bind_builtin_bodies();
void bind_crypto_bodies();
void bind_net_bodies();
void bind_share_keys_bodies();
void bind_local_data_bodies();
void bind_local_data_mail_bodies();
void bind_local_data_files_bodies();
void bind_mail_bodies();
void bind_mail_outgoing_bodies();
void bind_sync_bodies();
void bind_drive_bodies();
// The key lock's step for the drive: a background detach that keeps the label for the resume.
void suspend_drive_for_lock(commands::AppHandle& app);

}  // namespace quillmere::app::bodies
