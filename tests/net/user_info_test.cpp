// A URL with user information is refused on every path that takes one: the HTTP library would
// send it as credentials. Nothing reaches the service.
#include <gtest/gtest.h>

#include "fakes/service_client.hpp"
#include "fakes/upload_service.hpp"
#include "net/request.hpp"
#include "net/uploads.hpp"

namespace quillmere::net {
namespace {

TEST(UserInfo, RefusedOnEveryPathThatTakesAUrl) {
  fakes::FakeService svc{testing::test_ca()};
  fakes::UploadService files{svc};
  auto client = testing::client_for(svc);
  const std::string good = testing::service_url(svc, "/api/files");
  ASSERT_TRUE(good.starts_with("https://"));
  for (const char* info : {"user@", "user:secret@", ":secret@"}) {
    SCOPED_TRACE(info);
    const std::string url = "https://" + std::string(info) + good.substr(8);
    auto expect_refused = [&](const auto& r) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().outer(), "refusing url with user information");
    };
    expect_refused(client->set_base(url));
    expect_refused(send_api_request(*client, HttpRequest{"GET", url, {}, std::nullopt}, {}));
    expect_refused(upload_file(*client, url, "csrf", "h", 2, std::nullopt, std::nullopt,
                               StoredContent::inline_bytes({'x', 'y'}), nullptr));
    expect_refused(replace_blob(*client, url + "/f1/blob", "csrf", std::nullopt, 2, std::nullopt,
                                StoredContent::inline_bytes({'x', 'y'}), nullptr));
  }
  EXPECT_TRUE(files.singles().empty());
}

}  // namespace
}  // namespace quillmere::net
