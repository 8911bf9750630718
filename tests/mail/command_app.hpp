// The application the mail commands' tests dispatch to: the product's command bodies bound, and
// a store holder the test fills with its own store.
#pragma once

#include <memory>

#include "app/bodies/bodies.hpp"
#include "commands/test_app.hpp"
#include "store/state.hpp"

namespace quillmere::testing {

class MailApp : public commands::testing::TestApp {
 public:
  MailApp() {
    static const bool bound = (app::bodies::bind_all(), true);
    (void)bound;
    states().put(commands::HolderKind::Store, store);
  }
  std::shared_ptr<store::StoreState> store = std::make_shared<store::StoreState>();
};

}  // namespace quillmere::testing
