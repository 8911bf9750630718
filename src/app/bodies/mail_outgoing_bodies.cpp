// Outgoing external mail: smtp_send's argument glue, and the IMAP delivery of queued actions on
// external messages that the sync push hands over.
#include <utility>

#include "app/bodies/bodies.hpp"
#include "commands/bodies.hpp"
#include "mail/actions/push.hpp"
#include "mail/smtp/send.hpp"
#include "records/attachments_input.hpp"
#include "store/state.hpp"
#include "sync/push.hpp"

namespace quillmere::app::bodies {
using namespace quillmere::commands;
namespace {

// Joins two layers that know nothing of each other's types. smtp_send gathers the command's named
// arguments into one SendRequest for the mail module, and imap_push_for wraps the mail module's
// delivery of a queued row as the callback that the sync push takes. Both reach the store through
// store::with_store.
Result<Reply> smtp_send(Invocation& c) {
  mail::smtp::SendRequest r;
  r.account_id = c.text("accountId");
  r.to = c.texts("to");
  r.cc = c.texts("cc");
  r.subject = c.text("subject");
  r.body = c.text("body");
  r.encrypt_to = c.texts("encryptTo");
  r.body_html = c.text("bodyHtml");
  r.attachments = c.record<std::vector<records::SmtpAttachmentInput>>("attachments");
  return done(mail::smtp::smtp_send(store::with_store(c.holder<store::StoreState>("storeState")), r));
}

}  // namespace

sync::ImapPush imap_push_for(store::StoreState& state) {
  // The holder is captured by reference, so it must outlive the returned function.
  return [&state](const store::OutboxRow& row, std::string_view target) -> Result<sync::PushOutcome> {
    // An error here goes back as an error of the whole call, not as a PushOutcome.
    auto outcome = QM_TRY(mail::actions::push_imap_op(store::with_store(state), row, target));
    switch (outcome) {
      case mail::actions::ActionOutcome::Delivered: return sync::PushOutcome::Delivered;
      case mail::actions::ActionOutcome::Permanent: return sync::PushOutcome::Permanent;
      case mail::actions::ActionOutcome::Transient: break;
    }
    // Transient leaves the switch by break and is answered here, as would be an outcome that has
    // no case above.
    return sync::PushOutcome::Transient;
  };
}

void bind_mail_outgoing_bodies() {
  register_record<records::SmtpAttachmentInput>("SmtpAttachmentInput");
  bind_list({{"smtp_send", &smtp_send}});
}

}  // namespace quillmere::app::bodies
