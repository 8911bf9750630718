// The external-mail commands: argument glue around the mail module's bodies. Each runs as a
// task; the store holder is locked only for the mail module's short reads and writes.
#include <string>
#include <utility>
#include <vector>

#include "app/bodies/bodies.hpp"
#include "commands/bodies.hpp"
#include "mail/imap/commands.hpp"
#include "mail/imap/refresh.hpp"
#include "store/state.hpp"

namespace quillmere::app::bodies {
using namespace quillmere::commands;
namespace {

using store::StoreState;

// The mail module's view of the store holder: the store guard ("store not open").
mail::imap::WithStore with_store(Invocation& c) {
  StoreState* state = &c.holder<StoreState>("storeState");
  return [state](const std::function<Result<void>(store::Connection&)>& fn) -> Result<void> {
    return state->with_open(fn);
  };
}

Result<Reply> imap_test_connection(Invocation& c) {
  QM_TRY(mail::imap::imap_test_connection(with_store(c), c.text("id")));
  return Reply::null();
}

Result<Reply> imap_probe_certificate(Invocation& c) {
  std::vector<std::uint8_t> der =
      QM_TRY(mail::imap::imap_probe_certificate(c.text("host"), c.u16("port"), c.text("security")));
  return json_reply(der);
}

Result<Reply> imap_fetch(Invocation& c) {
  return json_reply(QM_TRY(mail::imap::imap_fetch(with_store(c), c.text("id"))));
}

Result<Reply> imap_fetch_folder(Invocation& c) {
  return json_reply(
      QM_TRY(mail::imap::imap_fetch_folder(with_store(c), c.text("accountId"), c.text("folderId"))));
}

Result<Reply> imap_create_folder(Invocation& c) {
  QM_TRY(mail::imap::imap_create_folder(with_store(c), c.text("accountId"), c.text("name")));
  return Reply::null();
}

Result<Reply> imap_rename_folder(Invocation& c) {
  QM_TRY(mail::imap::imap_rename_folder(with_store(c), c.text("accountId"), c.text("from"),
                                        c.text("to")));
  return Reply::null();
}

Result<Reply> imap_delete_folder(Invocation& c) {
  QM_TRY(mail::imap::imap_delete_folder(with_store(c), c.text("accountId"), c.text("name")));
  return Reply::null();
}

}  // namespace

void bind_mail_bodies() {
  bind_list({
      {"imap_test_connection", &imap_test_connection},
      {"imap_probe_certificate", &imap_probe_certificate},
      {"imap_fetch", &imap_fetch},
      {"imap_fetch_folder", &imap_fetch_folder},
      {"imap_create_folder", &imap_create_folder},
      {"imap_rename_folder", &imap_rename_folder},
      {"imap_delete_folder", &imap_delete_folder},
  });
}

}  // namespace quillmere::app::bodies
