// The small JSON, outbox and key/value steps the drive's back end files share.
#include "drive/backend/detail/helpers.hpp"

#include "base/helpers.hpp"
#include "records/drive.hpp"
#include "store/kv.hpp"
#include "store/outbox.hpp"

namespace quillmere::drive::backend {

namespace {

// Follows a pointer of already-escaped tokens; nullptr when any step is missing.
const Value* at_pointer(const Value& root, std::initializer_list<std::string_view> tokens) {
  const Value* v = &root;
  for (std::string_view t : tokens) {
    std::string key;
    for (std::size_t i = 0; i < t.size(); ++i) {
      // One left-to-right pass that steps over the digit after each escape, so decoded text is
      // never decoded again: "~01" gives the key "~1", not "/". A tilde without 0 or 1 after it
      // stays as it is.
      if (t[i] == '~' && i + 1 < t.size() && (t[i + 1] == '0' || t[i + 1] == '1')) {
        key += t[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        key += t[i];
      }
    }
    v = v->find(key);
    if (!v) return nullptr;
  }
  return v;
}

}  // namespace

// The order carries meaning: move_file passes the copy's id first and its source's second.
Value pair_value(const std::string& a, const std::string& b) {
  Value::Array pair;
  pair.reserve(2);
  pair.push_back(str_value(a));
  pair.push_back(str_value(b));
  return Value{std::move(pair)};
}

std::string pointer_token(std::string_view id) {
  std::string out;
  for (char c : id) {
    // Each input character is escaped once, so the tilde of an added "~1" is not escaped again:
    // "a/b~c" becomes "a~1b~0c", which at_pointer turns back.
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

std::optional<std::string> string_at(const Value& root,
                                     std::initializer_list<std::string_view> tokens) {
  const Value* v = at_pointer(root, tokens);
  if (!v || !v->string()) return std::nullopt;
  return *v->string();
}

Value parse_or_null(const std::optional<std::string>& text) {
  if (!text) return Value{};
  auto v = records::parse_value(*text);
  // The parse error is dropped here, so a caller cannot tell damaged text from absent text.
  return v ? std::move(*v) : Value{};
}

Result<Value::Object> headers_object(std::string_view text) {
  auto v = QM_TRY(records::parse_value(text));
  // Tested before the object check, which would otherwise refuse null.
  if (v.is_null()) return Value::Object{};
  if (!v.object()) return fail("headers are not a JSON object");
  return *v.object();
}

Result<void> queue(store::Connection& db, std::string_view kind, Value::Object payload) {
  QM_TRY(store::enqueue_outbox_op(db, kind, write(Value{std::move(payload)})));
  return {};
}

Value::Object id_payload(std::string_view id) {
  Value::Object p;
  p["id"] = str_value(std::string(id));
  return p;
}

Result<std::optional<std::string>> promotion_for(store::Connection& db, std::string_view local) {
  auto text = QM_TRY(store::kv_get(db, records::kDrivePromotions));
  // With several pairs for one local id, the first in the list wins.
  for (auto& [from, to] : records::read_or_empty<records::StringPairList>(text))
    if (from == local) return to;
  return std::nullopt;
}

}  // namespace quillmere::drive::backend
