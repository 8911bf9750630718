#include "records/sharing.hpp"

#include "base/json_text.hpp"

namespace quillmere::records {

Result<ServedWraps> parse_served_wraps(std::string_view body) {
  return read_text<ServedWraps>(body);
}
Result<PublicKeyResponse> parse_public_key_response(std::string_view body) {
  return read_text<PublicKeyResponse>(body);
}
Result<WrapBody> parse_wrap_body(std::string_view plaintext) {
  return read_text<WrapBody>(plaintext);
}

base::SecretString write_wrap_body(const WrapBody& body) {
  std::string out;
  // Room for the whole body up front, so no partial copy of the key is left behind by growth.
  out.reserve(2 * body.privateKey.size() + 1024 + body.share.size() + body.kind.size() +
              body.member.size() + body.signer.size() + body.memberFingerprint.size() +
              body.shareFingerprint.size());
  write_to(body, out);
  return base::SecretString::take(out);
}

std::string_view reason_code(WrapCheckReason r) {
  for (const auto& n : qm_enum_names(std::type_identity<WrapCheckReason>{}))
    if (n.value == r) return n.text;
  return {};
}

std::string share_check_failed_line(std::string_view share_id, std::uint32_t version,
                                    WrapCheckReason reason) {
  return "share key check failed: share " + std::string(share_id) + " v" + std::to_string(version) +
         " (" + std::string(reason_code(reason)) + ")";
}

namespace {
// The repair of lossy_utf8 into `out`; `full` is called whenever `out` holds at least `piece`
// bytes (at the end of a character) and may empty it.
template <class Full>
void repair_utf8(std::string_view bytes, std::string& out, std::size_t piece, Full&& full) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  // Each maximal prefix of a valid sequence that cannot be completed is one replacement.
  while (i < n) {
    if (out.size() >= piece) full();
    unsigned char c = p[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    unsigned lo, hi;
    std::size_t len = base::utf8_sequence(c, lo, hi);
    std::size_t k = 1;
    if (len) {
      for (; k < len && i + k < n; ++k) {
        unsigned b = p[i + k];
        unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
      }
    }
    if (len && k == len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += (len ? k : 1);
    }
  }
}
}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  // With room for a few replacements (each one up to three bytes for one), so that a large text
  // is not moved and copied while it is repaired: room it does not use is never touched.
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8 + 16);
  repair_utf8(bytes, out, std::string::npos, [] {});
  return out;
}

void lossy_utf8_pieces(std::string_view bytes, std::size_t piece,
                       const std::function<void(std::string_view)>& each) {
  std::string out;
  out.reserve(piece + 4);
  repair_utf8(bytes, out, piece, [&] {
    each(out);
    out.clear();
  });
  if (!out.empty()) each(out);
}

}  // namespace quillmere::records
