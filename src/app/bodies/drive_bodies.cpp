// The drive commands: argument glue around the drive control.
#include <string>
#include <utility>
#include <vector>

#include "app/bodies/bodies.hpp"
#include "commands/bodies.hpp"
#include "drive/backend/activity.hpp"
#include "drive/control/control.hpp"
#include "local_data/drive_link.hpp"
#include "records/json.hpp"

namespace quillmere::app::bodies {
using namespace quillmere::commands;
namespace control = quillmere::drive::control;
namespace backend = quillmere::drive::backend;

// Gathers what the drive control needs from one AppHandle: pointers to the state holders, and
// closures for events, listeners and directories. The bodies below build a new Env for each call
// and keep none of them, so lasting state belongs in the holders. A holder pointer can be null,
// which is why store_open tests env.store before asking the store anything.
control::Env drive_env(AppHandle& app) {
  control::Env env;
  auto& s = app.states();
  env.drive = s.get<control::DriveState>(HolderKind::Drive);
  env.store = s.get<store::StoreState>(HolderKind::Store);
  env.spool = s.get<store::SpoolState>(HolderKind::Spool);
  env.crypto = s.get<crypto::CryptoState>(HolderKind::Crypto);
  env.http = s.get<net::HttpClient>(HolderKind::Http);
  // The closures copy this pointer, not the handle, so the AppHandle must outlive the Env and
  // every copy made of its closures.
  AppHandle* a = &app;
  // Target "" is every window; the drive's notices go to the window "main" alone.
  env.emit = [a](std::string_view event, std::string_view target, std::string payload) {
    if (target.empty())
      (void)a->emit(event, payload);
    else
      (void)a->emit_to(target, event, payload);
  };
  // The directory is asked for when the closure runs, not while the Env is being built; log_dir
  // works the same way.
  env.data_dir = [a] { return a->app_data_dir(); };
  env.listen = [a](std::string_view event, std::function<void(std::string_view)> handler) {
    return a->listen(event, std::move(handler));
  };
  env.unlisten = [a](std::uint64_t id) { a->unlisten(id); };
  env.log_dir = [a] { return a->app_log_dir(); };
  return env;
}

namespace {

// Keeps "no value" and "empty text" apart: nullopt becomes a null reply, while an empty string is
// still written as a JSON string. The text goes through write_string because Reply::value is given
// finished JSON.
Reply text_or_null(const std::optional<std::string>& s) {
  if (!s) return Reply::null();
  std::string json;
  records::write_string(*s, json);
  return Reply::value(std::move(json));
}

// True only when the holder exists and its store is open; the order matters, as the null test
// guards the call after it.
bool store_open(const control::Env& env) { return env.store && env.store->is_open(); }

Result<Reply> need_store(const control::Env&) {
  return base::fail(std::string(control::kStoreNotOpen));
}

Result<Reply> drive_status(Invocation& c) { return json_reply(control::status(drive_env(c.app()))); }

Result<Reply> drive_activity(Invocation& c) {
  auto env = drive_env(c.app());
  if (!store_open(env)) return need_store(env);
  std::vector<records::Activity> list;
  env.store->with_connection([&](store::Connection* db) {
    // The connection is tested again despite the store_open check above. Without one the list
    // stays empty, and the reply is an empty list instead of an error.
    if (db) list = control::load_activity(*db);
  });
  return json_reply(list);
}

Result<Reply> drive_activity_update(Invocation& c) {
  auto env = drive_env(c.app());
  if (!store_open(env)) return need_store(env);
  auto& updates = c.record<std::vector<control::ActivityUpdate>>("updates");
  std::vector<backend::ActivityNote> notes;
  // Each update becomes one note in the same order. The note's second member is left as nullopt,
  // since an update from the interface carries only an id, a state and a reason.
  for (const auto& u : updates) notes.push_back({u.id, std::nullopt, u.state, u.why});
  env.store->with_connection([&](store::Connection* db) {
    if (db) backend::note_activities(*db, notes);
  });
  return Reply::null();
}

Result<Reply> drive_activity_clear(Invocation& c) {
  // Clearing overwrites the stored value with an empty JSON array and does not delete the key.
  // There is no store_open check here: a failed write comes back through QM_TRY.
  QM_TRY(control::kv_write(drive_env(c.app()), records::kDriveActivity, "[]"));
  return Reply::null();
}

Result<Reply> drive_get_folders(Invocation& c) {
  auto env = drive_env(c.app());
  if (!store_open(env)) return need_store(env);
  std::vector<std::string> ids;
  env.store->with_connection([&](store::Connection* db) {
    if (db) ids = control::chosen_folders(*db);
  });
  return json_reply(ids);
}

Result<Reply> drive_set_folders(Invocation& c) {
  QM_TRY(control::set_folders(drive_env(c.app()), c.texts("ids")));
  return Reply::null();
}

Result<Reply> drive_set_warned(Invocation& c) {
  // The command reads no arguments and writes the same "1" each time, so repeating it changes
  // nothing.
  QM_TRY(control::kv_write(drive_env(c.app()), control::kDriveWarned, "1"));
  return Reply::null();
}

Result<Reply> drive_get_auto(Invocation& c) { return json_reply(control::get_auto(drive_env(c.app()))); }

Result<Reply> drive_set_auto(Invocation& c) {
  QM_TRY(control::set_auto(drive_env(c.app()), c.record<control::DriveAuto>("auto")));
  return Reply::null();
}

Result<Reply> drive_get_quit(Invocation& c) {
  // A quit choice that is not set reaches the interface as null, which it must tell apart from any
  // text.
  return text_or_null(control::quit_choice(drive_env(c.app())));
}

Result<Reply> drive_set_quit(Invocation& c) {
  QM_TRY(control::set_quit(drive_env(c.app()), c.text("choice")));
  return Reply::null();
}

Result<Reply> drive_take_notice(Invocation& c) {
  return json_reply(control::take_notice(drive_env(c.app())));
}

Result<Reply> drive_open_files(Invocation& c) {
  return json_reply(QM_TRY(control::attached_open_files(drive_env(c.app()))));
}

Result<Reply> drive_unsent(Invocation& c) { return json_reply(QM_TRY(control::unsent(drive_env(c.app())))); }

Result<Reply> drive_detach(Invocation& c) {
  // Nothing that detach reports is passed on, so the interface gets null in every case.
  control::detach(drive_env(c.app()), false, false);
  return Reply::null();
}

Result<Reply> drive_remove(Invocation& c) {
  // The user's own command is the one caller here that asks for CheckUnsent; the account-closing
  // link in bind_drive_bodies uses the other two modes.
  QM_TRY(control::remove(drive_env(c.app()), control::RemoveMode::CheckUnsent));
  return Reply::null();
}

Result<Reply> drive_attach(Invocation& c) {
  // Two outcomes besides success with text: a failure leaves through QM_TRY, and a success without
  // text becomes null. drive_resume answers the same way.
  return text_or_null(QM_TRY(control::attach_worker(drive_env(c.app()), c.text("label"))));
}

Result<Reply> drive_resume(Invocation& c) {
  return text_or_null(QM_TRY(control::resume(drive_env(c.app()))));
}

Result<Reply> drive_home_folder(Invocation& c) {
  return text_or_null(control::home_folder(drive_env(c.app())));
}

}  // namespace

// A key lock runs on every host: the other holders are looked up only when a drive is attached
// (a host without a drive may register other holders under the same kinds).
void suspend_drive_for_lock(AppHandle& app) {
  auto* drive = app.states().find<control::DriveState>(HolderKind::Drive);
  // This throwaway Env has only its drive member set, so attached must be able to decide from that
  // alone. The null test comes first, and the full Env is built only once a drive is known to be
  // attached.
  if (!drive || !control::attached(control::Env{.drive = drive})) return;
  control::suspend_for_lock(drive_env(app));
}

void bind_drive_bodies() {
  // Closing an account reaches the drive: sign-out and setting aside detach it at once, a wipe
  // removes it (1: the user's own files stay, 2: nothing stays).
  local_data::set_drive_link(
      {.detach_now = [](AppHandle& app) { control::detach_now(drive_env(app)); },
       .remove = [](AppHandle& app, int mode) {
         // Only 2 selects DeleteAll. Mode 1, like any other number, falls to SkipCheck, so a new
         // mode needs its own case here. Neither choice looks for unsent work first.
         return control::remove(drive_env(app),
                                mode == 2 ? control::RemoveMode::DeleteAll : control::RemoveMode::SkipCheck);
       }});
  // These are the element type that drive_activity_update reads as a list and the record that
  // drive_set_auto reads.
  register_record<control::ActivityUpdate>("ActivityUpdate");
  register_record<control::DriveAuto>("DriveAuto");
  // The bodies have internal linkage, so this table is how they are reached from outside. The
  // strings are the names callers use: renaming a function is harmless, but changing its string
  // breaks its callers.
  bind_list({{"drive_status", &drive_status},
             {"drive_activity", &drive_activity},
             {"drive_activity_update", &drive_activity_update},
             {"drive_activity_clear", &drive_activity_clear},
             {"drive_get_folders", &drive_get_folders},
             {"drive_set_folders", &drive_set_folders},
             {"drive_set_warned", &drive_set_warned},
             {"drive_get_auto", &drive_get_auto},
             {"drive_set_auto", &drive_set_auto},
             {"drive_get_quit", &drive_get_quit},
             {"drive_set_quit", &drive_set_quit},
             {"drive_take_notice", &drive_take_notice},
             {"drive_open_files", &drive_open_files},
             {"drive_unsent", &drive_unsent},
             {"drive_detach", &drive_detach},
             {"drive_remove", &drive_remove},
             {"drive_attach", &drive_attach},
             {"drive_resume", &drive_resume},
             {"drive_home_folder", &drive_home_folder}});
}

}  // namespace quillmere::app::bodies
