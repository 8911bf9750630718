#include "mail/mime/downloaded.hpp"

#include <malloc.h>

#include "crypto/crypto.hpp"
#include "records/sharing.hpp"
#include "store/attachments.hpp"
#include "store/messages.hpp"

namespace quillmere::mail::mime {

Result<RenderedMessage> render_downloaded(std::string_view raw,
                                          const std::optional<store::ExternalKeyRow>& key_row,
                                          crypto::CryptoState& crypto_state,
                                          const std::vector<std::string>& sender_keys) {
  if (key_row) {
    auto key =
        QM_TRY(crypto::unlock_private_key(key_row->pgp_private.view(), key_row->pgp_passphrase));
    return render_incoming_message(raw, key, sender_keys, sender_keys, Unencoded::LeftInSource);
  }
  OpenedMessage opened;
  {
    auto guard = crypto_state.lock();
    if (!guard.get()) return fail("locked");
    opened = open_incoming_message(raw, *guard.get(), sender_keys);
  }
  return render_opened_message(raw, std::move(opened), sender_keys, Unencoded::LeftInSource);
}

Result<void> store_rendered(store::Connection& db, std::string_view id, std::string& raw,
                            RenderedMessage& rendered, AfterStore after) {
  QM_TRY(
      store::set_message_signature(db, id, rendered.encrypted, crypto::verdict_name(rendered.sig)));
  {
    std::vector<store::NewAttachment> attachments;
    for (const auto& a : rendered.attachments) attachments.push_back({a.filename, a.mime, a.bytes});
    QM_TRY(store::replace_message_attachments(db, id, attachments));
  }
  rendered.attachments.clear();
  rendered.attachments.shrink_to_fit();
  const std::size_t raw_size = raw.size();
  // The source's column keeps it with invalid UTF-8 replaced, which the write does as it goes;
  // the text and HTML are read from `raw` itself, which their stretches name.
  const bool repair_raw = !records::valid_utf8(raw);
  // Once written: what the index still reads of the text, the rest let go. The HTML goes; the
  // source goes unless the text stands in it and is kept, or the index reads all of it; a text
  // left in the source that goes keeps the start the index reads.
  std::string start;
  const auto written = [&](std::size_t needed) -> std::string_view {
    rendered.html.reset();
    rendered.html_at.reset();
    if (rendered.text_converted) {
      start = text_of(rendered, raw, needed);
      if (after == AfterStore::LetGo) {
        rendered.text_converted.reset();
        std::string().swap(raw);
      }
      return start;
    }
    const std::string_view text = rendered.text_in(raw);
    if (rendered.text_at) {
      if (after == AfterStore::TextKept || needed >= text.size()) return text;
      start.assign(text.substr(0, needed));
      rendered.text_at.reset();
      std::string().swap(raw);
      return start;
    }
    std::string().swap(raw);
    return rendered.text;
  };
  store::MessageContent content{rendered.text_in(raw), rendered.html_in(raw), raw, repair_raw};
  // A text converted from the source is converted as it is written.
  if (rendered.text_converted)
    content.text_pieces = {rendered.text_size(), [&](const store::Connection::PieceWriter& write) {
                             text_pieces(rendered, raw, write);
                           }};
  QM_TRY(store::set_message_content(db, id, std::move(content), written));
  if (after == AfterStore::LetGo) {
    std::string().swap(raw);
    // Swapped with empty ones: assigning an empty string keeps the room it had.
    std::string().swap(rendered.text);
    rendered.html.reset();
    rendered.text_at.reset();
    rendered.html_at.reset();
    rendered.text_converted.reset();
  }
  // What the download, the rendering and the writes of a large message left free on the heap
  // goes back to the system: the heap keeps up to 64 MiB of it otherwise, which would stand
  // beside what comes next (an answer carrying the text, the next message).
  if (raw_size >= store::kInPlaceBytes) malloc_trim(0);
  return {};
}

}  // namespace quillmere::mail::mime
