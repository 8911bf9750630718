// The service model's image proxy and a test-only way to put mail in place.
//
// GET /api/image-proxy/token answers {token, expiresAt} (an hour ahead, seconds since 1970); the
// token belongs to the session that asked. GET /api/image-proxy?u={url}&t={token} fetches
// nothing (the fake never leaves loopback): for a valid token and an http(s) address it answers
// a small SVG picture, a 160 x 90 block of #1d9a6c, in place of the remote image, so a test sees
// from the pixels that an image came through the proxy. A missing or foreign token answers 403.
//
// POST /__test/mail {username, folder?, headersBlob, bodyBlob, rawBlob?, attachments?} puts a
// message into the user's own mailbox (Inbox unless a system folder is named) and into the
// change feed, as a delivery would; answers {id}.
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>

#include "base/base64.hpp"
#include "fakes/model_impl.hpp"

namespace quillmere::fakes {

using namespace model;

namespace {

constexpr std::int64_t kTokenLifeSeconds = 3600;

std::string proxy_token(const Session& s) {
  std::string in = "image-proxy:" + s.id;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  std::string out;
  char hex[3];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

constexpr std::string_view kPicture =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"160\" height=\"90\" viewBox=\"0 0 160 90\">"
    "<rect width=\"160\" height=\"90\" fill=\"#1d9a6c\"/></svg>";

// The same picture as a PNG (one pixel of that green, drawn at the size the mail gives): bytes
// that are no text, as most images in mail are.
constexpr std::string_view kPicturePng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00"
    "\x00\x01\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c"
    "\x63\x90\x9d\x95\x03\x00\x01\xfb\x01\x24\xe0\x66\x2b\x0a\x00\x00\x00\x00\x49\x45\x4e\x44"
    "\xae\x42\x60\x82",
    69);

}  // namespace

Reply ServiceModel::Impl::image_proxy(Call& c) {
  if (!c.is("GET")) return error(404, "not_found");
  if (c.n() == 2 && c.at(1) == "token") {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    return ok(j::o({{"token", j::s(proxy_token(*c.session))},
                    {"expiresAt", j::i(now + kTokenLifeSeconds)}}));
  }
  if (c.n() != 1) return error(404, "not_found");
  if (percent_decode(c.req.query_param("t")) != proxy_token(*c.session))
    return error(403, "forbidden");
  std::string url = percent_decode(c.req.query_param("u"));
  if (!url.starts_with("https://") && !url.starts_with("http://")) return error(400, "invalid_url");
  if (url.ends_with(".png")) return Reply::text(200, std::string(kPicturePng), "image/png");
  return Reply::text(200, std::string(kPicture), "image/svg+xml");
}

Reply ServiceModel::Impl::test_mail(const Request& r) {
  if (r.method != "POST") return error(404, "not_found");
  auto v = records::parse_value(r.body);
  if (!v) return error(400, "invalid_payload");
  auto name = str_of(&*v, "username");
  User* u = name ? user(*name) : nullptr;
  if (u == nullptr) return error(404, "no_user");
  Message m;
  m.id = new_id("msg");
  m.mailboxId = u->primaryMailboxId;
  m.folder = str_of(&*v, "folder").value_or("Inbox");
  m.headersBlob = str_of(&*v, "headersBlob").value_or("");
  m.bodyBlob = str_of(&*v, "bodyBlob").value_or("");
  m.rawBlob = str_of(&*v, "rawBlob").value_or("");
  m.receivedAt = now_text();
  // attachments: [{id, sizeBytes, blob}] with an armored blob (served as an inline answer) or
  // [{id, sizeBytes, blobBase64}] with binary OpenPGP (served as a binary answer).
  if (const auto* atts = array_of(&*v, "attachments"))
    for (const auto& a : *atts) {
      BlobRef ref{str_of(&a, "id").value_or(new_id("att")),
                  static_cast<std::uint64_t>(int_of(&a, "sizeBytes").value_or(0))};
      if (auto text = str_of(&a, "blob")) {
        blobs["att:" + ref.id] = *text;
      } else if (auto b64 = str_of(&a, "blobBase64")) {
        auto bytes = base::base64_decode(*b64);
        if (!bytes) return error(400, "invalid_payload");
        blobs["att:" + ref.id] = std::string(bytes->begin(), bytes->end());
      }
      m.attachments.push_back(ref);
    }
  m.seq = bump();
  st.messages.push_back(m);
  save_locked();
  return ok(j::o({{"id", j::s(m.id)}}));
}

}  // namespace quillmere::fakes
