// MIME rendering: any bytes as a message render without failing (the same whether a body is
// copied or left in the source), and the addresses of its headers are read.
#include "fuzz/fuzz.hpp"
#include "mail/mime/render.hpp"
#include "records/json.hpp"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw = fuzz::text(data, size);
  auto body = mail::mime::render_mime_message(raw);
  // What reaches the interface is text: UTF-8.
  QM_FUZZ_CHECK(records::valid_utf8(body.text));
  if (body.html) QM_FUZZ_CHECK(records::valid_utf8(*body.html));
  // A body left where it stands in the source reads as its copy does.
  auto left = mail::mime::render_mime_message(raw, mail::mime::Unencoded::LeftInSource);
  QM_FUZZ_CHECK(left.text_in(raw) == body.text);
  QM_FUZZ_CHECK(left.html_in(raw) == body.html);
  (void)mail::mime::parse_message_addresses(raw);
  (void)mail::mime::decode_header_text(raw.substr(0, 4096));
  (void)mail::mime::looks_like_mime(raw);
  return 0;
}
