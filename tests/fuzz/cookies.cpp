// Cookies: the lines of the input as the Set-Cookie values of one response, and as a saved
// jar. What a jar holds is saved and loaded back to the same text.
#include <string>
#include <vector>

#include "fuzz/fuzz.hpp"
#include "net/cookies.hpp"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  std::vector<std::string> values;
  for (std::size_t start = 0; start <= text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    values.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (const char* host : {"quillmere.com", "a.b.quillmere.com"}) {
    net::CookieJar jar;
    jar.store_response(host, "/api/x/y", values);
    std::string saved = jar.export_text();
    net::CookieJar loaded;
    QM_FUZZ_CHECK(loaded.import_text(saved).has_value());
    QM_FUZZ_CHECK(loaded.export_text() == saved);
    (void)jar.header_for(host, "/api/x", true);
  }
  // The input as a saved jar: what loads saves to a text that loads to itself.
  net::CookieJar jar;
  if (jar.import_text(text)) {
    std::string saved = jar.export_text();
    net::CookieJar again;
    QM_FUZZ_CHECK(again.import_text(saved).has_value());
    QM_FUZZ_CHECK(again.export_text() == saved);
  }
  return 0;
}
