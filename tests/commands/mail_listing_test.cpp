// The folder listing through the dispatcher on a real store: it runs off the calling thread (the
// host's main thread), so the window goes on answering while a large folder is read.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "commands/dispatcher.hpp"
#include "store/open.hpp"
#include "store/state.hpp"
#include "support/must.hpp"
#include "support/temp_dir.hpp"
#include "test_app.hpp"

namespace quillmere::commands {
namespace {

using namespace std::chrono_literals;
using test_support::must;
using testing::Answer;
using testing::call;
using testing::show;
using testing::TestApp;

class StoreApp : public TestApp {
 public:
  StoreApp() { states().put(HolderKind::Store, store); }
  std::shared_ptr<store::StoreState> store = std::make_shared<store::StoreState>();
};

TEST(MailListing, OtherCommandsAnswerWhileAListingWaitsForTheStore) {
  test_support::TempDir dir("qm-listing");
  StoreApp app;
  app.store->replace(must(store::open(dir.file("user.db"), std::vector<std::uint8_t>(32, 7))));
  must(app.store->with_open([](store::Connection& db) -> Result<void> {
    QM_TRY(db.execute("INSERT INTO accounts(id,label,address,kind) VALUES('a','a','a','quillmere')"));
    for (int i = 0; i < 3; ++i)
      QM_TRY(db.execute(
          "INSERT INTO messages(id,account_id,folder_id,received_at,from_email,subject,preview) "
          "VALUES(?1,'a','a:inbox',?2,'s@example.org','s','')",
          "m" + std::to_string(i), "2026-01-0" + std::to_string(i + 1)));
    return {};
  }));

  // Declared first, so that they outlive the store's release below, whatever happens.
  Answer listing;
  CommandContext ctx{app, "main"};
  std::future<void> main_thread;

  // The store is busy the way a long listing or a sync keeps it: held by another thread.
  std::promise<void> held, release;
  std::thread holder([&, go = release.get_future()] {
    auto guard = app.store->lock();
    held.set_value();
    go.wait();
  });
  held.get_future().wait();
  auto free_store = [&] {
    if (!holder.joinable()) return;
    release.set_value();
    holder.join();
  };
  struct AtExit {
    decltype(free_store)& fn;
    ~AtExit() { fn(); }
  } at_exit{free_store};

  // Dispatched from a thread of its own standing in for the main thread, so that a listing run
  // in place stalls that thread and not the test.
  main_thread = std::async(std::launch::async, [&] {
    dispatch(ctx, "store_list_folder",
             Payload::json_text(R"({"accountId":"a","folderId":"a:inbox"})"), listing.sink());
  });
  ASSERT_EQ(main_thread.wait_for(5s), std::future_status::ready)
      << "the listing held the calling thread while the store was busy";
  EXPECT_FALSE(listing.has());
  EXPECT_TRUE(call(app, "device_name", "{}").starts_with("ok:\""));

  free_store();
  auto answered = listing.wait();
  ASSERT_TRUE(answered);
  const std::string reply = show(*answered);
  EXPECT_TRUE(reply.starts_with("ok:[")) << reply;
  EXPECT_LT(reply.find("\"m2\""), reply.find("\"m1\"")) << reply;
  EXPECT_LT(reply.find("\"m1\""), reply.find("\"m0\"")) << reply;
}

}  // namespace
}  // namespace quillmere::commands
