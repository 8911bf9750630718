// A signed-in probe with an open store, and a second connection to the same encrypted store
// file that puts mail rows in place and reads back what the commands wrote (mail arrives in a
// store only through the sync and the mail fetches, which these tests do not run).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "records/json.hpp"
#include "local_data/fixture.hpp"
#include "store/store.hpp"
#include "support/must.hpp"

namespace quillmere::local_data::test {

using test_support::must;

class OpenStore {
 public:
  OpenStore() {
    if (!unlock(p, ann()).starts_with("ok:")) throw std::runtime_error("unlock");
    if (p.call("store_open", user_args("abc")) != "ok:null") throw std::runtime_error("open");
    auto held = must(crypto::unlock_private_key(ann().privateKeyArmored,
                                                base::SecretString(kPass)));
    std::string armored = read_file(p.data_dir() / "store-616263.key");
    auto key = must(crypto::decrypt_bytes(
        held, std::span(reinterpret_cast<const std::uint8_t*>(armored.data()), armored.size())));
    db = must(store::open((p.data_dir() / "quillmere-616263.db").string(), key));
  }

  // A message row as the sync writes one (the text columns as given).
  void message(const std::string& id, const std::string& account, const std::string& folder,
               const std::string& received_at, const std::string& subject,
               const std::string& body = "", bool is_read = false) {
    must(db.execute(
        "INSERT INTO messages(id,account_id,folder_id,received_at,is_read,from_name,from_email,"
        "subject,preview,body_plaintext,has_attachments) VALUES(?1,?2,?3,?4,?5,'Sam',"
        "'sam@example.org',?6,'',?7,1)",
        id, account, folder, received_at, is_read, subject, body));
  }
  void account(const std::string& id, const std::string& kind) {
    must(db.execute("INSERT INTO accounts(id,label,address,kind) VALUES(?1,?1,?1,?2)", id, kind));
    must(db.execute("INSERT INTO folders(id,account_id,name,glyph,kind,position) VALUES(?1||':inbox',"
                    "?1,'INBOX','inbox','system',0)",
                    id));
  }
  std::int64_t count(const std::string& sql) { return must(db.query_int64(sql)); }
  std::string text(const std::string& sql) {
    return must(db.query_optional(sql, [](store::Statement& s) { return s.text(0); }))
        .value_or("<none>");
  }

  CommandProbe p;
  store::Connection db;
};

// The ids of a reply that is a JSON array of rows, in order ("ok:" stripped).
inline std::vector<std::string> ids_of(const std::string& reply) {
  std::vector<std::string> out;
  if (!reply.starts_with("ok:[")) {
    out.push_back("<" + reply + ">");
    return out;
  }
  std::size_t at = 0;
  while ((at = reply.find("{\"id\":\"", at)) != std::string::npos) {
    at += 7;
    out.push_back(reply.substr(at, reply.find('"', at) - at));
  }
  return out;
}

// The ids of a folder listing's reply ("ok:" and the listing's array of rows: MessageRow objects,
// or arrays in the compact form).
inline std::vector<std::string> listing_ids_of(const std::string& reply) {
  std::vector<std::string> out;
  auto v = reply.starts_with("ok:") ? records::parse_value(std::string_view(reply).substr(3))
                                    : Result<records::Value>(fail(reply));
  const auto* rows = v ? v->array() : nullptr;
  if (rows == nullptr) {
    out.push_back("<" + reply + ">");
    return out;
  }
  for (const auto& row : *rows) {
    const auto* fields = row.array();
    const auto* id = fields && !fields->empty() ? (*fields)[0].string()
                     : row.find("id")           ? row.find("id")->string()
                                                : nullptr;
    out.push_back(id ? *id : "<row without id>");
  }
  return out;
}

}  // namespace quillmere::local_data::test
