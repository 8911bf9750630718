// A message downloaded from an outside server (a POP3 maildrop, an IMAP body fetch), rendered
// and stored on its row: one way for both.
//
//   auto rendered = QM_TRY(render_downloaded(raw, key_row, crypto_state, sender_keys));
//   QM_TRY(with_store([&](store::Connection& db) {
//     return store_rendered(db, id, raw, rendered, AfterStore::LetGo);
//   }));
//
// The rendering uses the account's own key when it has one, the user's otherwise; the user's key
// holder is held for the decryption alone ("locked" when it is locked), never for the rendering.
// A body that needs nothing done to it stays a stretch of `raw` (Unencoded::LeftInSource), and a
// large text in another charset is converted from there as it is written, so the caller keeps
// `raw` until the rendering is stored; a large message is then held once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "crypto/state.hpp"
#include "mail/mime/render.hpp"
#include "store/db.hpp"
#include "store/external_accounts.hpp"

namespace quillmere::mail::mime {

Result<RenderedMessage> render_downloaded(std::string_view raw,
                                          const std::optional<store::ExternalKeyRow>& key_row,
                                          crypto::CryptoState& crypto_state,
                                          const std::vector<std::string>& sender_keys);

// What is let go (emptied) of the source and the rendering once they are written (for a large
// message before its text is indexed, so that the index's work does not stand beside them): all
// of it, or all but the text, which an answer carries (the source stays only where the text
// stands in it).
enum class AfterStore : std::uint8_t { TextKept, LetGo };

// Writes the rendering of `raw` on the message `id`: the small writes first while the row is
// small (an update rewrites the whole row), the signature verdict and the attachments (each let
// go once written), then the text, the HTML and the source (invalid UTF-8 in it replaced).
Result<void> store_rendered(store::Connection& db, std::string_view id, std::string& raw,
                            RenderedMessage& rendered, AfterStore after);

}  // namespace quillmere::mail::mime
