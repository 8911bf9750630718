// The small bodies that need no module of their own: the log, the package and store layout
// answers, two drive commands that change nothing, the secret clipboard copy.
#include <string>
#include <utility>
#include <vector>

#include "app/bodies/bodies.hpp"
#include "base/log.hpp"
#include "commands/bodies.hpp"
#include "records/json.hpp"
#include "records/sharing.hpp"

namespace quillmere::app::bodies {
using namespace quillmere::commands;
using namespace quillmere::base;

namespace {

Result<Reply> app_log_body(Invocation& call) {
  app_log(call.text("line"));
  return Reply::null();
}

Result<Reply> app_log_path_body(Invocation&) {
  auto path = app_log_path();
  if (!path) return Reply::null();
  std::string json;
  records::write_string(records::lossy_utf8(path->native()), json);
  return Reply::value(std::move(json));
}

Result<Reply> package_format_body(Invocation&) { return Reply::value("\"msi\""); }

Result<Reply> store_layout_body(Invocation&) { return Reply::value("\"none\""); }

// Two drive commands read their arguments and change nothing.
Result<Reply> drive_domain_body(Invocation& call) {
  (void)call.boolean("on");
  return Reply::null();
}

Result<Reply> drive_unlock_from_app_body(Invocation&) { return Reply::null(); }

}  // namespace

void bind_builtin_bodies() {
  bind_list({
      {"app_log", &app_log_body},
      {"app_log_path", &app_log_path_body},
      {"package_format", &package_format_body},
      {"store_layout", &store_layout_body},
      {"drive_domain", &drive_domain_body},
      {"drive_unlock_from_app", &drive_unlock_from_app_body},
      {"secret_clipboard_copy", &secret_clipboard_copy_body},
  });
}

}  // namespace quillmere::app::bodies
