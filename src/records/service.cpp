/*
 * Turns JSON answers of the service into records, and records into JSON text for requests and
 * results. Most answers go through the generic read_text, but parse_detail_blob walks its text by
 * hand so that the one string it needs can come back as a view. On that path one TextReader
 * carries both position and error through read_detail_view and read_blob, and a false return leads
 * to the error being taken from it.
 */
#include "records/service.hpp"

#include <cctype>

#include "records/sharing.hpp"

namespace quillmere::records {

Result<Bundle> parse_csrf_bundle(std::string_view b) { return read_text<Bundle>(b); }
Result<Created> parse_created(std::string_view b) { return read_text<Created>(b); }
Result<Account> parse_account(std::string_view b) { return read_text<Account>(b); }
Result<Detail> parse_detail(std::string_view b) { return read_text<Detail>(b); }
Result<SessionAnswer> parse_session_answer(std::string_view b) {
  return read_text<SessionAnswer>(b);
}

namespace {

// Detail with its one member held as a view; read only by parse_detail_blob.
struct DetailView {
  std::string_view blob;
  // Has to be set before reading starts, since read_blob dereferences it unchecked when the string
  // is not a slice of the input.
  std::string* storage = nullptr;
};

bool read_blob(TextReader& r, DetailView& out) {
  int c = r.peek_ws();
  if (c != '"') {
    if (c < 0) return r.fail_peek(texts::eof_value);
    return r.invalid_type(texts::a_string);
  }
  r.eat();
  std::string_view s;
  if (!r.string_body(s)) return false;
  const char* begin = r.text().data();
  // A string lying wholly inside the input can be handed on as it is. One held elsewhere is
  // copied, because the reader is gone once parse_detail_blob returns.
  if (s.data() >= begin && s.data() + s.size() <= begin + r.text().size()) {
    out.blob = s;
  } else {
    out.storage->assign(s);
    out.blob = *out.storage;
  }
  return true;
}

bool read_detail_view(TextReader& r, DetailView& out) {
  static const std::string name = "Detail";
  int c = r.peek_ws();
  bool seen = false;
  if (c == '{') {
    if (!r.open()) return false;
    bool first = true, ok = true;
    for (;;) {
      bool has = false;
      std::string_view key;
      if (!r.next_key(first, has, key)) {
        ok = false;
        break;
      }
      if (!has) break;
      if (key == "ciphertextBlob") {
        // A repeated key fails before its value is read, so the first blob is never replaced by a
        // second one.
        if (seen) {
          ok = r.fail_late(texts::duplicate_field("ciphertextBlob"));
          break;
        }
        seen = true;
        if (!r.colon() || !read_blob(r, out)) {
          ok = false;
          break;
        }
      } else if (!r.colon() || !r.skip_value()) {
        ok = false;
        break;
      }
    }
    // Reported only after the whole object was walked: {"x":1} skips x, then fails for the missing
    // key. Testing ok first keeps an earlier error from being overwritten.
    if (ok && !seen) ok = r.fail_late(texts::missing_field("ciphertextBlob"));
    r.close();
    if (!ok) {
      r.end_after_error('}');
      return r.fix_position();
    }
    return r.end_map();
  }
  if (c == '[') {
    if (!r.open()) return false;
    bool first = true, has = false;
    bool ok = r.next_element(first, has);
    // An empty array fails with length 0. Just one element is read here, and whatever follows it
    // is left to end_seq.
    if (ok && !has)
      ok = r.fail_late(texts::invalid_length(0, texts::struct_array_expecting(name, 1)));
    if (ok) ok = read_blob(r, out);
    r.close();
    if (!ok) {
      r.end_after_error(']');
      return r.fix_position();
    }
    return r.end_seq();
  }
  if (c < 0) return r.fail_peek(texts::eof_value);
  return r.invalid_type(texts::struct_expecting(name));
}

bool header_value_ok(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

}  // namespace

// The caller keeps both body and storage alive and unchanged while using the view.
Result<std::string_view> parse_detail_blob(std::string_view body, std::string& storage) {
  TextReader r(body);
  DetailView v;
  v.storage = &storage;
  if (!read_detail_view(r, v) || !r.finish()) return std::unexpected(Error::json(r.take_error()));
  return v.blob;
}

std::string serialize_upload_session_request(const UploadSessionRequest& r) { return write(r); }

std::string serialize_web_response(const WebResponse& r) {
  std::string out;
  // An estimate to limit regrowth: 8000 body bytes and 10 headers reserve 8000 + 1000 + 128 + 640
  // = 9768. Longer output still fits, as the string grows.
  out.reserve(r.body.size() + r.body.size() / 8 + 128 + 64 * r.headers.size());
  write_to(r, out);
  return out;
}

WebResponse make_web_response(std::uint16_t status,
                              const std::vector<std::pair<std::string, std::string>>& raw_headers,
                              std::string_view body_bytes) {
  WebResponse w;
  w.status = status;
  for (const auto& [name, value] : raw_headers) {
    // Drops the whole header, not just the offending byte; the rest keep their order, and repeated
    // names stay separate pairs.
    if (!header_value_ok(value)) continue;
    std::string lower = name;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    w.headers.emplace_back(std::move(lower), value);
  }
  w.body = lossy_utf8(body_bytes);
  return w;
}

std::string finished_upload_body(const SessionAnswer& a) {
  // Without done the id is written empty, giving {"id":""}; the session's own id is not used in
  // its place.
  return write(DoneId{a.done ? a.done->id : std::string()});
}

}  // namespace quillmere::records
