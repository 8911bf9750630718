// Resumable upload sessions: the saved entry's life cycle and the chunk loop, against the
// fake service's session endpoints and a real content file on disk.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "fakes/service_client.hpp"
#include "fakes/upload_service.hpp"
#include "net/commands.hpp"
#include "net/uploads.hpp"

namespace quillmere::net {
namespace {

using fakes::Reply;

// Uploads run through the store-based functions against a fake service, with the store made of
// closures over a file on disk, a key-value map and a progress list. Content above 8 MiB opens a
// session, goes out in 4 MiB chunks at the offsets the service reports, and is then completed.
// Meanwhile the map holds "id|signature" for the file, so that a later attempt can resume if the
// content is still the same. Tests replace single answers through set_intercept, or plant a saved
// entry beforehand, and then check the entry, the offsets and the bytes received.
constexpr std::uint64_t kMiB4 = 4194304;
// One byte above 8 MiB, the smallest size that opens a session. It splits into two full chunks and
// a last one of a single byte.
constexpr std::uint64_t kJustOver = 8388609;

// The i / 7919 term keeps chunks from looking alike, since i * 131 alone repeats every 256 bytes.
// Byte 0 is 0 while byte 4194304 is 17, so a chunk stored at the wrong offset shows up. A
// different salt gives other content of the same size.
base::Bytes pattern(std::size_t n, std::uint8_t salt = 0) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<std::uint8_t>((i * 131 + i / 7919 + salt) & 0xff);
  return b;
}

class SessionTest : public ::testing::Test {
 protected:
  fakes::FakeService svc{testing::test_ca()};
  fakes::UploadService files{svc};
  std::unique_ptr<HttpClient> client = testing::client_for(svc);
  // The process id keeps test processes running at the same time out of each other's directory.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qm-net-session-" + std::to_string(::getpid()));
  std::map<std::string, std::string> kv;
  // Guards kv and progress inside the store's closures. The test bodies read both without it,
  // after the upload call has returned.
  std::mutex m;
  std::vector<std::uint64_t> progress;
  // The bytes the file currently holds. The declared size and the expected signature are both
  // taken from here, so content should change only through write_content.
  base::Bytes data;

  void SetUp() override {
    std::filesystem::create_directories(dir);
    svc.record_bodies(false);
    write_content(pattern(kJustOver));
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // As the store puts content in place: a new file renamed over the name.
  void write_content(base::Bytes bytes) {
    data = std::move(bytes);
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // flushed and closed before the rename.
    std::ofstream(dir / "f1.pgp.tmp", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    std::filesystem::rename(dir / "f1.pgp.tmp", dir / "f1.pgp");
  }

  // The closures capture the fixture by pointer, so a store must not outlive the test. Only the id
  // "f1" has content; any other id gives the "not synced" error.
  UploadStore store() {
    UploadStore s;
    s.read_file =
        [this](
            const std::string& id) -> Result<std::pair<StoredContent, std::optional<std::string>>> {
      if (id != "f1") return fail("file content not synced");
      return std::pair{StoredContent::file(dir / "f1.pgp"),
                       std::optional<std::string>("report.pdf")};
    };
    s.kv_get = [this](const std::string& key) -> std::optional<std::string> {
      std::lock_guard lock(m);
      auto it = kv.find(key);
      return it == kv.end() ? std::nullopt : std::optional(it->second);
    };
    s.kv_put = [this](const std::string& key, const std::string& value) {
      std::lock_guard lock(m);
      kv[key] = value;
    };
    // Called once to make a reporter, which then receives running totals and not the size of each
    // piece.
    s.progress = [this](const std::string&, const std::optional<std::string>&,
                        std::uint64_t) -> Progress {
      return [this](std::uint64_t n) {
        std::lock_guard lock(m);
        progress.push_back(n);
      };
    };
    return s;
  }
  std::string url() { return testing::service_url(svc, "/api/files"); }
  // The URL, token and size are always overwritten here, and headersBlob only when it is empty.
  // Tests therefore use meta just for optional fields such as parentId and opId.
  Result<WebResponse> upload(UploadMeta meta = {}) {
    meta.url = url();
    meta.csrf = "tok";
    if (meta.headersBlob.empty()) meta.headersBlob = "hb";
    meta.sizeBytes = data.size();
    return http_upload_file_from_store(store(), "f1", *client, meta);
  }
  // Computed from the bytes in memory, while the upload reads the file. The comparisons rely on
  // equal bytes giving an equal signature from either source.
  std::string signature() { return *content_signature(StoredContent::inline_bytes(data)); }
  // Lists every PUT in the request log, including those that were refused or answered by an
  // intercept. files.chunk_offsets() leaves out the intercepted ones.
  std::vector<std::string> put_offsets() {
    std::vector<std::string> out;
    for (const auto& r : svc.requests())
      if (r.method == "PUT") out.push_back(r.query_param("offset"));
    return out;
  }
};

TEST_F(SessionTest, ContentUpTo8MiBGoesInOneRequest) {
  // Exactly 8 MiB, the largest size that still goes out in one request. The 32 progress reports
  // are 8388608 / 262144.
  write_content(pattern(8388608));
  auto r = upload();
  ASSERT_TRUE(r.has_value()) << r.error().outer();
  EXPECT_EQ(files.singles().size(), 1u);
  EXPECT_TRUE(files.sessions().empty());
  EXPECT_EQ(progress.size(), 32u);  // one per 256 KiB piece
}

TEST_F(SessionTest, LargerContentOpensASessionAndSendsChunksAtTheServicesOffsets) {
  UploadMeta meta;
  meta.parentId = "p1";
  meta.opId = "op1";
  auto r = upload(meta);
  ASSERT_TRUE(r.has_value()) << r.error().outer();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"id":"f-s1"})");
  EXPECT_EQ(files.chunk_offsets(), (std::vector<std::uint64_t>{0, kMiB4, 2 * kMiB4}));
  auto s = files.sessions().at("s1");
  EXPECT_EQ(s.open_body,
            R"({"headersBlob":"hb","sizeBytes":8388609,"parentId":"p1","opId":"op1"})");
  EXPECT_TRUE(s.completed);
  EXPECT_EQ(s.content, std::string(data.begin(), data.end()));
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{kMiB4, 2 * kMiB4, kJustOver}));
  // A finished session is cleared by storing an empty string, so the key stays in the map. An
  // empty value has to be read as "no session".
  EXPECT_EQ(kv.at("upload_session:f1"), "");
  for (const auto& req : svc.requests()) {
    EXPECT_EQ(req.header("x-csrf-token"), "tok");
    EXPECT_EQ(req.header("sec-fetch-site"), "same-origin");
  }
}

TEST_F(SessionTest, ContentPutInPlaceAfterTheFirstChunkIsNotSplicedIn) {
  // A copy, because write_content replaces data while the upload is still running.
  const base::Bytes first = data;
  bool replaced = false;
  UploadStore s = store();
  s.progress = [&](const std::string&, const std::optional<std::string>&, std::uint64_t) {
    return Progress([&](std::uint64_t) {
      if (replaced) return;
      replaced = true;
      // The new content has the same size, so a length check could not notice the change. The
      // service must still receive the old bytes to the end, which needs the upload to keep
      // reading the file it started with.
      write_content(pattern(kJustOver, 7));  // written beside the name, then renamed over it
    });
  };
  UploadMeta meta;
  meta.url = url();
  meta.csrf = "tok";
  meta.headersBlob = "hb";
  meta.sizeBytes = first.size();
  auto r = http_upload_file_from_store(s, "f1", *client, meta);
  ASSERT_TRUE(r.has_value()) << r.error().outer();
  EXPECT_TRUE(replaced);
  EXPECT_EQ(files.sessions().at("s1").content, std::string(first.begin(), first.end()));
}

TEST_F(SessionTest, AnInterruptedUploadResumesWhereTheServiceStopped) {
  bool dropped = false;
  files.set_intercept([&](const fakes::Request& r) -> std::optional<Reply> {
    if (r.method == "PUT" && r.query_param("offset") == std::to_string(kMiB4) && !dropped) {
      // The connection breaks while the answer arrives (a connection that closes before any
      // answer would be tried again by the HTTP client on a fresh one).
      dropped = true;
      // The 4000 spaces give the answer a body long enough to break in the middle, after the head
      // has arrived.
      Reply reply = Reply::json(200, std::string(4000, ' '));
      reply.drop = Reply::Drop::MidBody;
      return reply;
    }
    return std::nullopt;
  });
  auto first = upload();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().outer(), "request or response body error");
  EXPECT_EQ(kv.at("upload_session:f1"), "s1|" + signature());

  progress.clear();
  auto second = upload();
  ASSERT_TRUE(second.has_value()) << second.error().outer();
  EXPECT_EQ(files.sessions().size(), 1u);
  EXPECT_EQ(files.chunk_offsets(), (std::vector<std::uint64_t>{0, kMiB4, 2 * kMiB4}));
  // No report for the first 4 MiB, because the service already holds that chunk. The second
  // attempt sends only the chunks at 4194304 and 8388608.
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{2 * kMiB4, kJustOver}));
  EXPECT_EQ(files.sessions().at("s1").content, std::string(data.begin(), data.end()));
}

TEST_F(SessionTest, ASavedSessionForOtherContentIsDeletedAndANewOneOpened) {
  // The first entry carries a signature that does not match the file, the second has no signature
  // at all. Neither can be resumed, so the session is deleted at the service as well, and each
  // pass opens a new one.
  for (const std::string& saved : {std::string("s9|8388609:0000000000000000"), std::string("s9")}) {
    kv["upload_session:f1"] = saved;
    auto r = upload();
    ASSERT_TRUE(r.has_value()) << r.error().outer();
    EXPECT_EQ(files.deleted().back(), "s9");
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(files.sessions().size(), 2u);
}

// The saved signature matches and the service already has the whole content, so no chunk is sent
// and nothing is reported as progress; only the completion request remains.
TEST_F(SessionTest, ResumingACompleteSessionGoesStraightToCompletion) {
  std::string id = files.open_session(kJustOver);
  kv["upload_session:f1"] = id + "|" + signature();
  auto r = upload();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(put_offsets().empty());
  EXPECT_TRUE(progress.empty());
  EXPECT_TRUE(files.sessions().at(id).completed);
}

TEST_F(SessionTest, AConflictMovesTheNextChunkToTheServicesOffset) {
  bool conflicted = false;
  files.set_intercept([&](const fakes::Request& r) -> std::optional<Reply> {
    if (r.method == "PUT" && r.query_param("offset") == std::to_string(kMiB4) && !conflicted) {
      conflicted = true;
      // Reports 4194204, which is 100 bytes before the chunk just tried. The client has to follow
      // the service's count even when it moves backwards, and the overlap must not end up in the
      // content twice.
      return Reply::json(409, "{\"receivedBytes\":" + std::to_string(kMiB4 - 100) + "}");
    }
    return std::nullopt;
  });
  auto r = upload();
  ASSERT_TRUE(r.has_value()) << r.error().outer();
  // 4194204 is refused by the service (it holds 4194304) and answered with its own count.
  EXPECT_EQ(put_offsets(),
            (std::vector<std::string>{"0", "4194304", "4194204", "4194304", "8388608"}));
  EXPECT_EQ(files.sessions().at("s1").content, std::string(data.begin(), data.end()));
}

TEST_F(SessionTest, SessionAnswersDecideTheSavedEntry) {
  struct Case {
    std::string name;
    std::function<std::optional<Reply>(const fakes::Request&)> intercept;
    int status;  // of the answer, or 0 for an error
    std::string error;
    bool entry_kept;
    std::size_t singles;
  };
  // Captures by value, since the returned function outlives these arguments. An empty suffix
  // matches any path.
  auto on = [](std::string method, std::string suffix, Reply reply) {
    return [=](const fakes::Request& r) -> std::optional<Reply> {
      if (r.method == method && r.path.ends_with(suffix)) return reply;
      return std::nullopt;
    };
  };
  // Most outcomes leave no usable entry; a 404 to the completion keeps it. A 404 on opening falls
  // back to one single upload. The columns in the parse errors count characters of the body: in
  // {"done":{}} the inner closing brace is the tenth.
  const std::vector<Case> cases = {
      {"chunk 404", on("PUT", "/chunk", Reply::text(404, "")), 0,
       "upload session gone — starting over next time", false, 0},
      {"chunk 500", on("PUT", "/chunk", Reply::text(500, "disk full")), 500, "", false, 0},
      {"complete 404", on("POST", "/complete", Reply::text(404, "")), 404, "", true, 0},
      {"complete 500", on("POST", "/complete", Reply::text(500, "")), 500, "", false, 0},
      {"open 404", on("POST", "/uploads", Reply::text(404, "")), 200, "", false, 1},
      {"open 200 done", on("POST", "/uploads", Reply::json(200, R"({"done":{"id":"f1"}})")), 200,
       "", false, 0},
      {"open 403", on("POST", "/uploads", Reply::json(403, "no")), 403, "", false, 0},
      {"open garbage", on("POST", "/uploads", Reply::json(201, "nope")), 0, "", false, 0},
      {"open 200 done without id", on("POST", "/uploads", Reply::json(200, R"({"done":{}})")), 0,
       "missing field `id` at line 1 column 10", false, 0},
      {"open 200 done not a record", on("POST", "/uploads", Reply::json(200, R"({"done":"f"})")),
       0, "invalid type: string \"f\", expected struct DoneId at line 1 column 11", false, 0},
  };
  for (const auto& c : cases) {
    kv.clear();
    files.set_intercept(c.intercept);
    // The list of single uploads grows across the cases, so each case compares only the
    // difference.
    std::size_t singles_before = files.singles().size();
    auto r = upload();
    if (c.status == 0) {
      ASSERT_FALSE(r.has_value()) << c.name;
      if (!c.error.empty()) {
        EXPECT_EQ(r.error().outer(), c.error) << c.name;
      }
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().outer();
      EXPECT_EQ(r->status, c.status) << c.name;
    }
    // Cleared means either absent or empty. Checking contains first also keeps operator[] from
    // inserting the key.
    bool kept = kv.contains("upload_session:f1") && !kv["upload_session:f1"].empty();
    EXPECT_EQ(kept, c.entry_kept) << c.name;
    EXPECT_EQ(files.singles().size() - singles_before, c.singles) << c.name;
    if (c.name == "open 200 done") {
      EXPECT_EQ(r->body, R"({"id":"f1"})");
    }
    if (c.name == "chunk 500") {
      EXPECT_EQ(r->body, "disk full");
    }
  }
  // After a 404 to the completion the entry stays; a failed status request then clears it and
  // the same attempt opens a new session.
  files.set_intercept(on("POST", "/complete", Reply::text(404, "")));
  kv.clear();
  ASSERT_TRUE(upload().has_value());
  std::string stale = kv.at("upload_session:f1");
  // Takes the place of the completion intercept, so completing works again while the status
  // request for the saved session now fails.
  files.set_intercept(on("GET", "", Reply::text(410, "")));
  auto again = upload();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(kv.at("upload_session:f1"), "");
  // The part before the bar is the old session id. It is compared with the last key among the
  // sessions, which belongs to the one just opened.
  EXPECT_NE(stale.substr(0, stale.find('|')), files.sessions().rbegin()->first);
}

TEST_F(SessionTest, AServiceThatNeverAdvancesEndsTheUploadAfterBoundedTries) {
  // Answers each chunk with the offset it was sent at, so the service seems to accept nothing.
  // Without a bound on the tries the client would send the same chunk forever.
  files.set_intercept([](const fakes::Request& r) -> std::optional<Reply> {
    if (r.method == "PUT")
      return Reply::json(200, "{\"receivedBytes\":" + r.query_param("offset") + "}");
    return std::nullopt;
  });
  auto r = upload();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().outer(), "upload stalled: the service accepted no data after 3 tries");
  EXPECT_EQ(put_offsets().size(), 3u);
}

TEST_F(SessionTest, ReplacementUsesItsOwnKeyAndSessionBody) {
  // The fourth value leaves headersBlob unset, so the opening body below omits it. The 7 appears
  // there as expectedVersion.
  BlobReplaceMeta meta{url(), "tok", kJustOver, std::nullopt, 7};
  auto r = http_blob_replace_from_store(store(), "f1", *client, meta);
  ASSERT_TRUE(r.has_value()) << r.error().outer();
  EXPECT_EQ(files.sessions().at("s1").open_body,
            R"({"sizeBytes":8388609,"replaces":"f1","expectedVersion":7})");
  // A key apart from upload_session, so a replacement and a first upload of the same file do not
  // overwrite each other's entry.
  EXPECT_TRUE(kv.contains("save_session:f1"));
  // With version 0 the expectedVersion field is left out, while a given headersBlob is written
  // first.
  EXPECT_EQ(records::write(replace_session_request("f1", {url(), "t", 5, "hb", 0})),
            R"({"headersBlob":"hb","sizeBytes":5,"replaces":"f1"})");
  auto missing = http_blob_replace_from_store(store(), "f2", *client, meta);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().outer(), "file content not synced");
}

}  // namespace
}  // namespace quillmere::net
