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
  while (start <= stored.size()) {
    std::size_t comma = stored.find(',', start);
    if (comma == std::string_view::npos) comma = stored.size();
    if (comma > start) out.emplace_back(stored.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

std::string write_folder_listing(const std::vector<MessageRow>& rows, std::string_view folder_asked,
                                 std::size_t previews) {
  std::string out;
  out.reserve(rows.size() * 150 + 2);
  // Each member after the first is preceded by its comma.
  auto text = [&](std::string_view v) {
    out += ',';
    write_string(v, out);
  };
  auto opt = [&](const std::optional<std::string>& v) {
    if (v)
      text(*v);
    else
      out += ",null";
  };
  out += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    out += i == 0 ? "[" : ",[";
    write_string(r.id, out);
    text(r.receivedAt);
    out += ',';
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
    if (i < previews)
      text(r.preview);
    else
      out += ",0";
    // The members that may be null, in order; those at the end that are null are left out.
    const bool own_folder = r.folderId == folder_asked;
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
  out += ']';
  return out;
}

}  // namespace quillmere::records
