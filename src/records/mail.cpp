/*
 * Reads a mailbox's stored share key and list of sharers, and writes the compact folder listing.
 * write_folder_listing owns the outer brackets and hands write_listing_row one view per row; a
 * caller that streams rows itself must add those brackets around its own calls. Both append to a
 * single output string, so no row is built separately.
 */
#include "records/mail.hpp"

namespace quillmere::records {

Result<AccountShare> parse_account_share(std::string_view t) { return read_text<AccountShare>(t); }

std::optional<AccountShare> account_share_or_none(const std::optional<std::string>& share_json) {
  if (!share_json) return std::nullopt;
  auto r = read_json<AccountShare>(*share_json);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::vector<std::string> split_shared_with(std::string_view stored) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The loop also runs with start equal to the size, where only an empty piece is left and
  // dropped. "a,,b" gives "a" and "b": the piece at 2 is empty, and after "b" start is 5, past the
  // size of 4. Spaces are kept, so "a, b" gives "a" and " b".
  while (start <= stored.size()) {
    std::size_t comma = stored.find(',', start);
    if (comma == std::string_view::npos) comma = stored.size();
    if (comma > start) out.emplace_back(stored.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

void write_listing_row(const ListingRowView& r, bool first, bool with_preview,
                       std::string_view folder_asked, std::string& out) {
  // Each member after the first is preceded by its comma.
  auto text = [&](std::string_view v) {
    out += ',';
    write_string(v, out);
  };
  auto opt = [&](const std::optional<std::string_view>& v) {
    if (v)
      text(*v);
    else
      out += ",null";
  };
  out += first ? "[" : ",[";
  write_string(r.id, out);
  text(r.receivedAt);
  out += ',';
  // The bits are distinct, so or-ing them adds them up: a read message with signedOk and the
  // status "good" gives 1 + 8 + 64 = 73. A status other than "good" or "failed" sets no bit.
  write_i64((r.isRead ? kListingRead : 0) | (r.hasAttachments ? kListingHasAttachments : 0) |
                (r.encrypted ? kListingEncrypted : 0) | (r.signedOk ? kListingSignedOk : 0) |
                (r.answered ? kListingAnswered : 0) | (r.forwarded ? kListingForwarded : 0) |
                (r.sigStatus == "good"     ? kListingSigGood
                 : r.sigStatus == "failed" ? kListingSigFailed
                                           : 0),
            out);
  opt(r.fromName);
  text(r.fromEmail);
  text(r.subject);
  // The number 0 marks a preview that was held back; a message whose preview is empty has "" there
  // instead.
  if (with_preview)
    text(r.preview);
  else
    out += ",0";
  // The members that may be null, in order; those at the end that are null are left out.
  const bool own_folder = r.folderId == folder_asked;
  // last counts how many of the three trailing members are written. Position gives them their
  // meaning, so a null before the last one must still be written: a flagged row of the folder
  // asked for has last 2 and ends in null and the flag.
  const int last = r.serverPurgedAt ? 3 : r.flag ? 2 : !own_folder ? 1 : 0;
  if (last >= 1) {
    if (own_folder)
      out += ",null";
    else
      text(r.folderId);
  }
  if (last >= 2) opt(r.flag);
  if (last >= 3) opt(r.serverPurgedAt);
  out += ']';
}

std::string write_folder_listing(const std::vector<MessageRow>& rows, std::string_view folder_asked,
                                 std::size_t previews) {
  // The views point into rows, which outlives each call, so no text is copied on the way to the
  // output.
  auto view = [](const std::optional<std::string>& v) {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
  };
  std::string out;
  // The 150 bytes a row are only an estimate that saves regrowing the string; longer rows still
  // fit.
  out.reserve(rows.size() * 150 + 2);
  out += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    write_listing_row({.id = r.id,
                       .folderId = r.folderId,
                       .receivedAt = r.receivedAt,
                       .isRead = r.isRead,
                       .hasAttachments = r.hasAttachments,
                       .encrypted = r.encrypted,
                       .signedOk = r.signedOk,
                       .sigStatus = r.sigStatus,
                       .fromName = view(r.fromName),
                       .fromEmail = r.fromEmail,
                       .subject = r.subject,
                       .preview = r.preview,
                       .flag = view(r.flag),
                       .answered = r.answered,
                       .forwarded = r.forwarded,
                       .serverPurgedAt = view(r.serverPurgedAt)},
                      i == 0, i < previews, folder_asked, out);
  }
  out += ']';
  return out;
}

}  // namespace quillmere::records
