// Uploads of content kept by a real local store (SQLCipher file and content files on disk).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "fakes/service_client.hpp"
#include "fakes/upload_service.hpp"
#include "net/commands.hpp"
#include "net/store_uploads.hpp"
#include "store/files.hpp"
#include "store/kv.hpp"
#include "store/open.hpp"

namespace quillmere::net {
namespace {

using fakes::Reply;

class StoreUploadTest : public ::testing::Test {
 protected:
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qm-net-store-" + std::to_string(::getpid()));
  std::mutex mutex;
  std::optional<store::Connection> db;
  fakes::FakeService svc{testing::test_ca()};
  fakes::UploadService files{svc};
  std::unique_ptr<HttpClient> client = testing::client_for(svc);
  std::vector<std::string> progress_for;
  base::Bytes content;

  void SetUp() override {
    std::filesystem::create_directories(dir);
    std::vector<std::uint8_t> key(32, 7);
    auto opened = store::open((dir / "user.db").string(), key);
    ASSERT_TRUE(opened.has_value()) << opened.error().outer();
    db.emplace(std::move(*opened));
    content.resize(8388609);
    for (std::size_t i = 0; i < content.size(); ++i)
      content[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
    auto blobs = store::ensure_blobs_dir(*db);
    ASSERT_TRUE(blobs.has_value());
    auto temp = store::content_temp_path(*db, "f1");
    ASSERT_TRUE(temp.has_value());
    std::ofstream(*temp, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(
        store::upsert_local_file(*db, "f1", std::nullopt, "hb", 8388609, "2026-01-01", *temp)
            .has_value());
    ASSERT_TRUE(store::set_file_manifest(*db, "f1", "report.pdf", "application/pdf").has_value());
  }
  void TearDown() override {
    db.reset();
    std::filesystem::remove_all(dir);
  }

  UploadStore uploads() {
    return store_uploads(
        [this](const std::function<Result<void>(store::Connection&)>& f) -> Result<void> {
          std::lock_guard lock(mutex);
          if (!db) return fail(std::string(store::kStoreNotOpen));
          return f(*db);
        },
        [this](const std::string& id, const std::optional<std::string>& name,
               std::uint64_t total) -> Progress {
          progress_for.push_back(id + "|" + name.value_or("") + "|" + std::to_string(total));
          return [](std::uint64_t) {};
        });
  }
  UploadMeta meta() {
    return {testing::service_url(svc, "/api/files"), "tok", "hb", 8388609, std::nullopt, "op-1"};
  }
  std::string saved() { return store::kv_get(*db, "upload_session:f1")->value_or("(none)"); }
};

TEST_F(StoreUploadTest, AnInterruptedUploadOfAContentFileResumesFromTheSavedEntry) {
  svc.record_bodies(false);
  bool dropped = false;
  files.set_intercept([&](const fakes::Request& r) -> std::optional<Reply> {
    if (r.method == "PUT" && r.query_param("offset") != "0" && !dropped) {
      dropped = true;
      Reply reply = Reply::json(200, std::string(4000, ' '));
      reply.drop = Reply::Drop::MidBody;
      return reply;
    }
    return std::nullopt;
  });
  auto first = http_upload_file_from_store(uploads(), "f1", *client, meta());
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(saved().starts_with("s1|8388609:")) << saved();
  EXPECT_EQ(progress_for, (std::vector<std::string>{"f1|report.pdf|8388609"}));

  auto second = http_upload_file_from_store(uploads(), "f1", *client, meta());
  ASSERT_TRUE(second.has_value()) << second.error().outer();
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(saved(), "");
  auto session = files.sessions().at("s1");
  EXPECT_TRUE(session.completed);
  EXPECT_EQ(session.content, std::string(content.begin(), content.end()));
  EXPECT_EQ(files.sessions().size(), 1u);
}

TEST_F(StoreUploadTest, ClosedStoresAndMissingContentAnswerTheirTexts) {
  auto missing = http_upload_file_from_store(uploads(), "nope", *client, meta());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().outer(), "file content not synced");
  db.reset();
  auto closed = http_blob_replace_from_store(uploads(), "f1", *client,
                                             {meta().url, "tok", 1, std::nullopt, std::nullopt});
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().outer(), "store not open");
  EXPECT_TRUE(svc.requests().empty());
}

}  // namespace
}  // namespace quillmere::net
