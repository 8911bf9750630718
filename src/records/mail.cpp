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

}  // namespace quillmere::records
