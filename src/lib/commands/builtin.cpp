// The bodies that live in the command surface, and the shell's log commands.
#include <string>
#include <utility>
#include <vector>

#include "lib/commands/bodies.hpp"
#include "lib/log.hpp"
#include "records/json.hpp"
#include "records/sharing.hpp"

namespace quillmere::lib::commands {

// No build switch guards this one: the table in builtin_bodies takes its address in every build,
// so it has to link even with crypto, net and share keys all off.
Result<Reply> secret_clipboard_copy_body(Invocation& call);
#if QM_HAVE_CRYPTO
// Declared under the same switch as its call in builtin_bodies; the two conditions must stay
// alike, or a build without the module fails to compile or link.
void add_crypto_bodies(std::vector<std::pair<std::string_view, Body>>& out);
#endif
#if QM_HAVE_NET
void add_net_bodies(std::vector<std::pair<std::string_view, Body>>& out);
#endif
#if QM_HAVE_SHARE_KEYS
void add_share_bodies(std::vector<std::pair<std::string_view, Body>>& out);
#endif

namespace {

Result<Reply> app_log_body(Invocation& call) {
  app_log(call.text("line"));
  return Reply::null();
}

Result<Reply> app_log_path_body(Invocation&) {
  auto path = app_log_path();
  // Having no log path is answered with null, not with an error.
  if (!path) return Reply::null();
  std::string json;
  // A path is raw bytes and need not be UTF-8, so it is made valid text before it is written as a
  // JSON string.
  records::write_string(records::lossy_utf8(path->native()), json);
  return Reply::value(std::move(json));
}

// Reply::value takes finished JSON text, so the inner quotes belong to the value: the caller
// receives the JSON string "msi".
Result<Reply> package_format_body(Invocation&) { return Reply::value("\"msi\""); }

Result<Reply> store_layout_body(Invocation&) { return Reply::value("\"none\""); }

// Two drive commands read their arguments and change nothing.
Result<Reply> drive_domain_body(Invocation& call) {
  (void)call.boolean("on");
  return Reply::null();
}

Result<Reply> drive_unlock_from_app_body(Invocation&) { return Reply::null(); }

}  // namespace

// The names are views, not copies. Those listed here point at string literals, which live as long
// as the program; a name added by a module must likewise outlive the returned list.
std::vector<std::pair<std::string_view, Body>> builtin_bodies() {
  std::vector<std::pair<std::string_view, Body>> out = {
      {"app_log", &app_log_body},
      {"app_log_path", &app_log_path_body},
      {"package_format", &package_format_body},
      {"store_layout", &store_layout_body},
      {"drive_domain", &drive_domain_body},
      {"drive_unlock_from_app", &drive_unlock_from_app_body},
      {"secret_clipboard_copy", &secret_clipboard_copy_body},
  };
  // The bodies of the modules this build has.
#if QM_HAVE_CRYPTO
  add_crypto_bodies(out);
#endif
#if QM_HAVE_NET
  add_net_bodies(out);
#endif
#if QM_HAVE_SHARE_KEYS
  add_share_bodies(out);
#endif
  return out;
}

}  // namespace quillmere::lib::commands
