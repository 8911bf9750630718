// The service model's outgoing mail as tests look at it: every send request as it arrived (its
// JSON and its attachment blobs), and passphrase-protected messages to outside addresses.
#include <ctime>

#include "base/base64.hpp"
#include "fakes/model_impl.hpp"

namespace quillmere::fakes {

namespace {

constexpr std::size_t kMaxExternalCiphertext = 4u << 20;  // the 2 MiB payload, armored, with room

// The result is UTC text of fixed width. A ttl of 7 adds 7 * 86400 = 604800 seconds to the present
// time.
std::string days_from_now(std::int64_t days) {
  std::time_t t = std::time(nullptr) + static_cast<std::time_t>(days * 86400);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// The payload is kept as JSON text, which test_sent parses again when a test asks for it. The
// blobs stay as raw bytes until then.
void ServiceModel::Impl::record_send(const std::string& sender, const Value& payload,
                                     const std::map<std::string, std::string>& parts) {
  sends.push_back({sender, j::text(payload), parts});
}

// POST /api/external-messages {recipientEmail, ciphertext, verifier, hint, ttlDays}
Reply ServiceModel::Impl::external_messages(Call& c) {
  if (c.n() != 1 || !c.is("POST")) return error(404, "not_found");
  const Value* b = c.json();
  auto to = str_of(b, "recipientEmail");
  auto ciphertext = str_of(b, "ciphertext");
  auto verifier = str_of(b, "verifier");
  auto ttl = int_of(b, "ttlDays");
  // The address check is loose: one '@' somewhere and no space are enough, so "a@b" passes.
  if (!to || to->find('@') == std::string::npos || to->find(' ') != std::string::npos)
    return error(400, "invalid_recipient");
  // Only the opening armor line of the ciphertext is looked at. The verifier has to decode as
  // base64, but the decoded bytes are dropped and the text is stored as it came.
  if (!ciphertext || !ciphertext->starts_with("-----BEGIN PGP MESSAGE-----") || !verifier ||
      !base::base64_decode(*verifier) || !ttl)
    return error(400, "invalid_payload");
  if (*ttl != 1 && *ttl != 3 && *ttl != 7 && *ttl != 14 && *ttl != 30) return error(400, "invalid_payload");
  // Size comes last, so an oversized message with a bad verifier or ttl is answered 400, not 413.
  // A ciphertext of exactly the limit still passes.
  if (ciphertext->size() > kMaxExternalCiphertext) return error(413, "too_large");
  // The hint is the one optional field: it is not checked, and test_sent shows a missing one as
  // null.
  ExternalMessage m{new_id("xm"), c.me(), *to, *ciphertext, *verifier, str_of(b, "hint"), *ttl,
                    days_from_now(*ttl)};
  external_sent.push_back(m);
  return ok(j::o({{"id", j::s(m.id)}, {"expiresAt", j::s(m.expiresAt)}}));
}

// GET /__test/sent: the send requests and outside messages so far; DELETE forgets them.
Reply ServiceModel::Impl::test_sent(const Request& r) {
  if (r.method == "DELETE") {
    sends.clear();
    external_sent.clear();
    return no_content();
  }
  if (r.method != "GET") return error(404, "not_found");
  std::vector<Value> list;
  for (const auto& s : sends) {
    Value::Object blobs_of;
    // JSON strings can't carry arbitrary bytes, so each blob is encoded here under its original
    // part name.
    for (const auto& [key, bytes] : s.blobs) blobs_of[key] = j::s(base::base64_encode(bytes));
    Value blob_map;
    blob_map.v = std::move(blobs_of);
    // Text that does not parse is listed with a null payload, so one bad entry does not spoil the
    // whole list.
    auto payload = records::parse_value(s.json);
    list.push_back(j::o({{"username", j::s(s.sender)},
                         {"payload", payload ? std::move(*payload) : j::null()},
                         {"blobs", std::move(blob_map)}}));
  }
  std::vector<Value> outside_list;
  for (const auto& m : external_sent)
    outside_list.push_back(j::o({{"id", j::s(m.id)},
                                 {"sender", j::s(m.sender)},
                                 {"recipientEmail", j::s(m.recipient)},
                                 {"ciphertext", j::s(m.ciphertext)},
                                 {"verifier", j::s(m.verifier)},
                                 {"hint", m.hint ? j::s(*m.hint) : j::null()},
                                 {"ttlDays", j::i(m.ttlDays)},
                                 {"expiresAt", j::s(m.expiresAt)}}));
  return ok(j::o({{"sends", j::a(std::move(list))}, {"externalMessages", j::a(std::move(outside_list))}}));
}

}  // namespace quillmere::fakes
