// Decrypted attachments of mail messages, stored as a whole set per message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/mail.hpp"
#include "store/db.hpp"

namespace quillmere::store {

struct NewAttachment {
  std::string filename;
  std::string mime;
  std::span<const std::uint8_t> content;
};

// An attachment of a message as the reader lists it.
using AttachmentRow = records::AttachmentRow;

// Replaces the message's attachments with these ("{message}#{position}"), and its
// has_attachments mark, in one transaction. Names are kept as base::safe_file_name gives them.
Result<void> replace_message_attachments(Connection& db, std::string_view message_id,
                                         std::span<const NewAttachment> attachments);
Result<std::vector<AttachmentRow>> list_attachments(Connection& db, std::string_view message_id);
Result<std::optional<Bytes>> attachment_content(Connection& db, std::string_view attachment_id);

}  // namespace quillmere::store
