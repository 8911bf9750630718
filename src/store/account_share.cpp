#include "records/json.hpp"
#include "store/accounts.hpp"

namespace quillmere::store {

std::string account_share_json(const AccountShare& share) {
  std::string out = "{\"id\":";
  records::write_string(share.id, out);
  out += ",\"version\":";
  records::write_i64(share.version, out);
  out += ",\"fingerprint\":";
  records::write_string(share.fingerprint, out);
  out += ",\"publicKeyArmored\":";
  records::write_string(share.public_key_armored, out);
  out += '}';
  return out;
}

std::optional<AccountShare> parse_account_share(std::string_view json) {
  auto v = records::parse_value(json);
  if (!v || v->object() == nullptr) return std::nullopt;
  auto text = [&](std::string_view key) -> const std::string* {
    const auto* m = v->find(key);
    return m != nullptr ? m->string() : nullptr;
  };
  const auto* id = text("id");
  const auto* fingerprint = text("fingerprint");
  const auto* armored = text("publicKeyArmored");
  const auto* version = v->find("version");
  if (id == nullptr || fingerprint == nullptr || armored == nullptr || version == nullptr)
    return std::nullopt;
  AccountShare s;
  if (const auto* u = std::get_if<std::uint64_t>(&version->v)) {
    if (*u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    s.version = static_cast<std::int64_t>(*u);
  } else if (const auto* i = std::get_if<std::int64_t>(&version->v)) {
    s.version = *i;
  } else {
    return std::nullopt;
  }
  s.id = *id;
  s.fingerprint = *fingerprint;
  s.public_key_armored = *armored;
  return s;
}

}  // namespace quillmere::store
