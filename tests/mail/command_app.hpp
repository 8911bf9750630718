// The application the mail commands' tests dispatch to: the product's command bodies bound, and
// a store holder the test fills with a store of its own.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/bodies/bodies.hpp"
#include "commands/test_app.hpp"
#include "store/external_accounts.hpp"
#include "store/open.hpp"
#include "store/state.hpp"
#include "support/must.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::testing {

class MailApp : public commands::testing::TestApp {
 public:
  MailApp() {
    static const bool bound = (app::bodies::bind_all(), true);
    (void)bound;
    states().put(commands::HolderKind::Store, store);
  }

  // Opens a new store in the application's own folder, keeps the accounts in it under their
  // ids and puts it in the store holder.
  void open_store(
      std::initializer_list<std::pair<std::string, store::ExternalAccountInput>> accounts) {
    auto db = test_support::must(
        store::open(dir_.file("s.db"), std::vector<std::uint8_t>(32, 3)));
    for (const auto& [id, account] : accounts)
      test_support::must(store::insert_external_account(db, id, account));
    store->replace(std::move(db));
  }

  std::shared_ptr<store::StoreState> store = std::make_shared<store::StoreState>();

 private:
  test_support::TempDir dir_{"qm-mailapp"};
};

}  // namespace quillmere::testing
