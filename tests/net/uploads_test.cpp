// Single-request uploads and content replacement: the form the service receives, progress and
// streamed content files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/base64.hpp"
#include "fakes/service_client.hpp"
#include "fakes/upload_service.hpp"
#include "net/commands.hpp"
#include "net/uploads.hpp"
#include "support/must.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::net {
namespace {

using fakes::FakeService;
using fakes::Reply;

base::Bytes pattern(std::size_t n) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + i / 4096) & 0xff);
  return b;
}

std::string as_text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// A file of the test's folder with these bytes.
std::filesystem::path write(const test_support::TempDir& dir, const std::string& name,
                            const base::Bytes& data) {
  auto p = dir.path() / name;
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return p;
}

struct Recorder {
  std::mutex m;
  std::vector<std::uint64_t> seen;
  Progress callback() {
    return [this](std::uint64_t n) {
      std::lock_guard lock(m);
      seen.push_back(n);
    };
  }
};

TEST(ContentSignature, HashesTheLengthAndTheFirst64KiB) {
  EXPECT_EQ(content_signature(StoredContent::inline_bytes({'a', 'b', 'c'})), "3:4aa3e4b34416e6c9");
  EXPECT_EQ(content_signature(StoredContent::inline_bytes({})), "0:bd60acb658c79e45");
  test_support::TempDir dir("qm-net");
  base::Bytes big = pattern(100000);
  auto file = StoredContent::file(write(dir, "c.pgp", big));
  auto from_file = content_signature(file);
  ASSERT_TRUE(from_file.has_value());
  EXPECT_EQ(*from_file, must(content_signature(StoredContent::inline_bytes(big))));
  EXPECT_TRUE(from_file->starts_with("100000:"));
  // Bytes beyond the first 64 KiB do not count.
  big[99999] ^= 1;
  EXPECT_EQ(*from_file, must(content_signature(StoredContent::inline_bytes(big))));
  auto missing = content_signature(StoredContent::file(dir.path() / "none.pgp"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().outer().starts_with("read content file "));
}

class UploadTest : public ::testing::Test {
 protected:
  FakeService svc{testing::test_ca()};
  fakes::UploadService files{svc};
  std::unique_ptr<HttpClient> client = testing::client_for(svc);
  std::string url(const std::string& path) { return testing::service_url(svc, path); }
};

TEST_F(UploadTest, NewFileFormHasItsPartsInOrderAndTheOptionalHeaders) {
  struct Case {
    std::optional<std::string> parent, op;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt}, {"folder-1", "op-7f"}}) {
    auto r = upload_file(*client, url("/api/files"), "csrf-1", "-----BEGIN PGP-----", 42, c.parent,
                         c.op, StoredContent::inline_bytes({'x', 'y'}), nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().outer();
    auto single = files.singles().back();
    EXPECT_EQ(single.method, "POST");
    ASSERT_EQ(single.parts.size(), c.parent ? 4u : 3u);
    EXPECT_EQ(single.parts[0].name, "headersBlob");
    EXPECT_EQ(single.parts[0].data, "-----BEGIN PGP-----");
    EXPECT_EQ(single.parts[1].name, "sizeBytes");
    EXPECT_EQ(single.parts[1].data, "42");
    EXPECT_EQ(single.parts[2].name, "ciphertext");
    EXPECT_EQ(single.parts[2].filename, "ciphertext.pgp");
    EXPECT_EQ(single.parts[2].content_type, "application/octet-stream");
    EXPECT_EQ(single.parts[2].data, "xy");
    if (c.parent) {
      EXPECT_EQ(single.parts[3].name, "parentId");
    }
    auto req = svc.requests().back();
    EXPECT_EQ(req.header("x-csrf-token"), "csrf-1");
    EXPECT_EQ(req.header("sec-fetch-site"), "same-origin");
    EXPECT_EQ(req.has_header("idempotency-key"), c.op.has_value());
    if (c.op) {
      EXPECT_EQ(req.header("idempotency-key"), *c.op);
    }
  }
}

TEST_F(UploadTest, ReplacementFormKeepsItsOwnOrderAndSkipsNonPositiveVersions) {
  struct Case {
    std::optional<std::string> headers_blob;
    std::optional<std::int64_t> version;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {"sizeBytes", "ciphertext"}},
      {std::nullopt, 0, {"sizeBytes", "ciphertext"}},
      {"hb", -3, {"sizeBytes", "ciphertext", "headersBlob"}},
      {std::nullopt, 7, {"sizeBytes", "ciphertext", "expectedVersion"}},
      {"hb", 7, {"sizeBytes", "ciphertext", "headersBlob", "expectedVersion"}},
  };
  for (const auto& c : cases) {
    auto r = replace_blob(*client, url("/api/files/f1"), "t", c.headers_blob, 2, c.version,
                          StoredContent::inline_bytes({'n', 'w'}), nullptr);
    ASSERT_TRUE(r.has_value());
    auto single = files.singles().back();
    EXPECT_EQ(single.method, "PATCH");
    std::vector<std::string> names;
    for (const auto& p : single.parts) names.push_back(p.name);
    EXPECT_EQ(names, c.names);
    if (c.version == 7) {
      EXPECT_EQ(single.parts.back().data, "7");
    }
    EXPECT_FALSE(svc.requests().back().has_header("idempotency-key"));
  }
}

TEST_F(UploadTest, StreamedContentReportsEachPieceEndAndArrivesWhole) {
  test_support::TempDir dir("qm-net");
  base::Bytes data = pattern(600000);
  for (const StoredContent& content :
       {StoredContent::inline_bytes(data), StoredContent::file(write(dir, "a.pgp", data))}) {
    Recorder progress;
    auto r = upload_file(*client, url("/api/files"), "t", "h", 600000, std::nullopt, std::nullopt,
                         content, progress.callback());
    ASSERT_TRUE(r.has_value()) << r.error().outer();
    EXPECT_EQ(progress.seen, (std::vector<std::uint64_t>{262144, 524288, 600000}));
    EXPECT_EQ(files.singles().back().parts.at(2).data, as_text(data));
  }
  Recorder none;
  auto empty = upload_file(*client, url("/api/files"), "t", "h", 0, std::nullopt, std::nullopt,
                           StoredContent::inline_bytes({}), none.callback());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(none.seen.empty());
  EXPECT_EQ(files.singles().back().parts.at(2).data, "");
}

TEST_F(UploadTest, ContentPutInPlaceMidUploadDoesNotMixWithTheContentBeingSent) {
  // The store puts new content in place by renaming a new file over the name; the upload goes
  // on with the content it started with, whole.
  test_support::TempDir dir("qm-net");
  const base::Bytes old_content = pattern(600000);
  auto path = write(dir, "c.pgp", old_content);
  auto replace = [&](std::uint64_t) {
    auto fresh = write(dir, "c.pgp.tmp", base::Bytes(700000, 0x5A));
    std::filesystem::rename(fresh, path);
  };
  must(upload_file(*client, url("/api/files"), "t", "h", 600000, std::nullopt, std::nullopt,
                   StoredContent::file(path), replace));
  EXPECT_EQ(files.singles().back().parts.at(2).data, as_text(old_content));
}

TEST_F(UploadTest, AContentFileThatShrinksMidUploadFailsTheRequest) {
  test_support::TempDir dir("qm-net");
  auto path = write(dir, "shrinks.pgp", pattern(600000));
  std::vector<std::uint64_t> seen;
  auto shrink = [&](std::uint64_t n) {
    seen.push_back(n);
    std::filesystem::resize_file(path, 1000);
  };
  auto r = upload_file(*client, url("/api/files"), "t", "h", 600000, std::nullopt, std::nullopt,
                       StoredContent::file(path), shrink);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().outer().starts_with("read content file ")) << r.error().outer();
  // The piece that could not be read is reported too.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{262144, 524288}));
  EXPECT_TRUE(files.singles().empty());
  // A content file that is gone fails before anything is sent.
  auto gone = upload_file(*client, url("/api/files"), "t", "h", 1, std::nullopt, std::nullopt,
                          StoredContent::file(dir.path() / "gone.pgp"), nullptr);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(svc.requests().size() <= 1);
}

TEST_F(UploadTest, CommandsDecodeTheCiphertextAndReturnEveryStatus) {
  files.set_intercept([](const fakes::Request& r) -> std::optional<Reply> {
    if (r.method == "PATCH") return Reply::json(409, R"({"error":"version"})");
    return Reply::json(500, "down");
  });
  auto up = http_upload_file(
      *client, {url("/api/files"), "t", "h", 3, std::nullopt, base::base64_encode("abc")});
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->status, 500);
  EXPECT_EQ(up->body, "down");
  auto rep = http_blob_replace(
      *client, {url("/api/files/f1"), "t", 3, base::base64_encode("abc"), std::nullopt, 4});
  ASSERT_TRUE(rep.has_value());
  EXPECT_EQ(rep->status, 409);
  std::size_t sent = svc.requests().size();
  auto bad = http_upload_file(*client, {url("/api/files"), "t", "h", 3, std::nullopt, "ab c"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().outer(), "bad ciphertext base64: Invalid symbol 32, offset 2.");
  auto refused =
      http_upload_file(*client, {"https://127.0.0.1/api/files", "t", "h", 3, std::nullopt, "YWJj"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(svc.requests().size(), sent);
}

}  // namespace
}  // namespace quillmere::net
