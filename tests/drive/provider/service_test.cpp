// The drive on a real mount over the real backend: a file that is only a placeholder is read
// by cat and cp, which get the content the service model holds, fetched over HTTPS on
// loopback and decrypted with the user's key.
#include <gtest/gtest.h>

#include <thread>

#include "crypto/crypto.hpp"
#include "drive/backend/app_backend.hpp"
#include "drive/drive_user.hpp"
#include "drive/provider/provider.hpp"
#include "fakes/model.hpp"
#include "fakes/service_client.hpp"
#include "records/drive.hpp"
#include "service_model/user_client.hpp"
#include "store/kv.hpp"
#include "store/open.hpp"
#include "support/temp_dir.hpp"
#include "support/shell.hpp"
#include "support/must.hpp"
#include "support/wait.hpp"

namespace quillmere::drive::provider {
namespace {

using test_support::must;
using test_support::q;
using test_support::run;
using test_support::slurp;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::user_key;
using test::seal;
using test::seal_binary;

// The local store gets only rows that describe the folder and the file. The sealed content goes to
// the model alone, so the right bytes coming out of the mount must have crossed the service and
// been decrypted.
TEST(DriveOverTheService, ADehydratedFileReadThroughTheMountIsFetchedAndDecrypted) {
  QM_NEEDS_FUSE();
  test_support::TempDir dir;
  fakes::FakeService svc{net::testing::test_ca()};
  fakes::ServiceModel model;
  model.attach(svc);
  model.add_user(fakes::UserSpec{.username = "drive", .public_key = user_key().publicKeyArmored});
  service_model::test::UserClient user(net::testing::client_for(svc), net::testing::service_url(svc, ""), "drive");
  ASSERT_EQ(user.sign_in([&](const std::string& u) { return model.sign_in_code(u); }).status, 200);
  must(user.http().set_base(user.base()));
  store::StoreState store;
  store::SpoolState spool;
  crypto::CryptoState keys;
  store.replace(must(store::open(dir.file("user.db"), std::vector<std::uint8_t>(32, 7))));
  keys.replace(test::unlocked_user());

  // The same sealed header strings go to the model and into the local rows, so both sides describe
  // the same folder and file under the ids the model gave out.
  std::string folder_headers = seal(R"({"name":"Reports"})");
  std::string folder = model.add_folder("drive", std::nullopt, folder_headers);
  std::string content;
  // Each line carries its own number, so a lost, repeated or misplaced range changes the
  // comparison. The loop builds 1,388,890 bytes: 40,000 lines of 30 fixed characters plus 188,890
  // digits.
  for (int i = 0; i < 40000; ++i) content += "row " + std::to_string(i) + " of the quarterly figures\n";
  std::string file_headers = seal(R"({"contentType":"text/plain","filename":"q1.txt"})");
  std::string file = model.add_file("drive", folder, file_headers, seal_binary(content));
  {
    // The braces end the guard's life before the backend is built over this same store.
    auto g = store.lock();
    must(g.get()->execute("INSERT INTO file_folders(id,parent_id,headers_blob,created_at) VALUES(?1,NULL,?2,?3)",
                          folder, folder_headers, "2026-01-01T00:00:00.000Z"));
    // size_bytes is the length of the plain text, not of the sealed bytes. The size check on the
    // mounted file below compares against this same figure.
    must(g.get()->execute("INSERT INTO files(id,parent_id,headers_blob,size_bytes,created_at,version) "
                          "VALUES(?1,?2,?3,?4,?5,1)",
                          file, folder, file_headers, static_cast<std::int64_t>(content.size()),
                          "2026-01-01T00:00:00.000Z"));
    // The setting is a JSON array of folder ids, here with the one folder in it.
    must(store::kv_set(*g.get(), records::kDriveFolders, "[\"" + folder + "\"]"));
  }
  auto backend = std::make_shared<backend::AppBackend>(
      backend::AppBackend::Holders{store, spool, keys, user.http(), [](std::string_view, std::string_view, std::string) {}});
  auto core = core::Core::create(backend);
  // The tree is built from the rows before the mount is connected, so the rows have to be in the
  // store by now.
  must(core->rebuild(must(backend->change_stamp())));

  std::string root = (dir.path() / "Quillmere").string();
  fs::create_directories(root);
  auto conn = must(connect({.engine = core,
                            .root = root,
                            .provider = "Quillmere",
                            .account = "",
                            .provider_id = std::string(provider_id("Quillmere")),
                            .registry = platform::cloudfiles::registry_file(dir.path() / "appdata")}));
  // One chosen folder: its items are the drive's top level.
  auto path = root + "/q1.txt";
  // The entry may show up some time after connect returns, so the test polls for up to 60 seconds
  // and prints a listing of the root if it never comes.
  ASSERT_TRUE(test_support::wait_for([&] { return fs::exists(path); }, 60s)) << run("find " + q(root)).output;
  EXPECT_EQ(fs::file_size(path), content.size());
  // This has to stay ahead of cp, the first command to read the content. It also shows that asking
  // for the size did not bring the content in.
  EXPECT_FALSE(must(platform::cloudfiles::placeholder_info(path)).hydrated);

  auto copy = dir.path() / "copy.txt";
  auto cp = run("cp " + q(path) + " " + q(copy));
  EXPECT_EQ(cp.status, 0) << cp.output;
  // A plain comparison inside EXPECT_TRUE keeps more than a megabyte of text out of the failure
  // message.
  EXPECT_TRUE(slurp(copy) == content);
  EXPECT_TRUE(run("cat " + q(path)).output == content);
  // The reader gets its bytes as they arrive; the file is marked whole once the fetch has ended.
  EXPECT_TRUE(test_support::wait_for(
      [&] { return must(platform::cloudfiles::placeholder_info(path)).hydrated; }, 60s));
  // The mount is taken down while the temporary directory still exists, and the next check
  // confirms that nothing stays mounted under the root.
  disconnect(*conn);
  EXPECT_TRUE(platform::cloudfiles::mounts_of_ours(root).empty());
}

}  // namespace
}  // namespace quillmere::drive::provider
