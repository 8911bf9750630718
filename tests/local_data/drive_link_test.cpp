// Closing an account reaches the drive first, through the drive link: signing out and setting
// aside detach it, wiping removes it (mode 2 for a revoked device, else 1) and falls back to
// detaching when the removal fails. The holders are emptied only after the drive step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/states.hpp"
#include "local_data/drive_link.hpp"
#include "local_data/fixture.hpp"
#include "local_data/local_data.hpp"
#include "store/open.hpp"
#include "support/must.hpp"

namespace quillmere::local_data::test {
namespace {

using test_support::must;

class LinkApp final : public commands::AppHandle {
 public:
  explicit LinkApp(fs::path dir) : dir_(std::move(dir)) {}
  commands::StateRegistry& states() override { return states_; }
  Result<fs::path> app_data_dir() override { return dir_; }
  Result<fs::path> app_log_dir() override { return dir_ / "logs"; }
  Result<void> emit(std::string_view, std::string_view) override { return {}; }

 private:
  fs::path dir_;
  commands::StateRegistry states_;
};

TEST(DriveLink, ClosingAnAccountDetachesOrRemovesTheDriveBeforeTheHolders) {
  CommandProbe dir_only;
  LinkApp app(dir_only.home());
  CryptoState crypto;
  StoreState store;
  SpoolState spool;
  auto net = must(net::HttpClient::create());

  std::vector<std::string> calls;
  bool fail_removal = false;
  set_drive_link({
      .detach_now = [&](AppHandle&) { calls.push_back("detach open=" + std::to_string(store.is_open())); },
      .remove = [&](AppHandle&, int mode) -> Result<void> {
        calls.push_back("remove " + std::to_string(mode) + " open=" + std::to_string(store.is_open()));
        if (fail_removal) return fail("2 files not in Quillmere yet, so the drive stays on this computer.");
        return {};
      },
  });
  auto reopen = [&] {
    std::vector<std::uint8_t> key(store::kStoreKeySize, 1);
    store.replace(must(store::open((dir_only.home() / "s.db").string(), key)));
  };

  reopen();
  must(sign_out(app, crypto, store, spool, *net));
  reopen();
  must(wipe_account(app, crypto, store, spool, *net, "abc", true));
  reopen();
  must(wipe_account(app, crypto, store, spool, *net, "abc", std::nullopt));
  reopen();
  fail_removal = true;
  must(wipe_account(app, crypto, store, spool, *net, "abc", false));
  reopen();
  must(set_aside_account(app, crypto, store, spool, *net, "abc"));
  EXPECT_FALSE(store.is_open());
  EXPECT_EQ(calls, (std::vector<std::string>{"detach open=1", "remove 2 open=1", "remove 1 open=1",
                                             "remove 1 open=1", "detach open=1", "detach open=1"}));
  set_drive_link({});
}

}  // namespace
}  // namespace quillmere::local_data::test
