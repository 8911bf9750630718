// The service's change feed and outbox operations for the sync tests: a small stateful stand-in
// served over the fake service's HTTPS.
//
//   fakes::FakeService svc(net::testing::test_ca());
//   fakes::SyncRoutes feed(svc);
//   feed.add_change(records::write(message));   // one DeltaMessage as JSON
//   feed.add_tombstone("m1");
//   ... the client pulls "/api/sync/changes?since=N" page by page and pushes its outbox ...
//   EXPECT_EQ(feed.applied("DELETE /api/files/f1/permanent"), 1);
//
// The feed: every entry gets the next sequence number; a page holds the entries after the asked
// cursor (page_size at most) and names the last one's number as nextSeq; an empty page names
// the cursor. Operations: GET "/api/auth/csrf-token" answers the two tokens; every mutating
// request under "/api/mailbox/" and "/api/files/" must carry the token of its scope (403
// otherwise) and is counted as applied once per effect: a "send" once per Idempotency-Key, a
// permanent file deletion once (later ones find the file gone: 404), every other operation each
// time it arrives (they set a state, so a repeat changes nothing).
//
// intercept, when set, sees each request first and may answer in place of the routes (it may
// call handle() to apply the request and then change the answer, for example delay it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fakes/fake_service.hpp"

namespace quillmere::fakes {

class SyncRoutes {
 public:
  static constexpr const char* kMailboxToken = "mailbox-token";
  static constexpr const char* kFilesToken = "files-token";

  explicit SyncRoutes(FakeService& svc);

  // ---- the change feed ----
  std::int64_t add_change(std::string delta_message_json);
  std::int64_t add_tombstone(const std::string& id);
  std::int64_t add_share_change(const std::string& share_id);
  void set_page_size(std::size_t n);
  std::int64_t cursor() const;
  // Cursors the feed was asked for, in order.
  std::vector<std::string> asked_since() const;

  // ---- operations ----
  // Times the effect of "METHOD path" (or "send {key}") was applied.
  int applied(const std::string& effect) const;
  std::map<std::string, int> applied_all() const;
  // Answers the next `times` requests whose "METHOD path" starts with prefix with status
  // (nothing applied).
  void answer_status(std::string prefix, int status, int times = 1);

  // Set and cleared by the test while connection threads may be calling it: a call keeps the
  // function it started with alive until it returns.
  class Intercept {
   public:
    using Fn = std::function<std::optional<Reply>(const Request&)>;
    Intercept& operator=(Fn fn) {
      auto next = fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr;
      std::lock_guard g(mu_);
      fn_ = std::move(next);
      return *this;
    }
    Intercept& operator=(std::nullptr_t) { return *this = Fn(); }
    std::shared_ptr<const Fn> get() const {
      std::lock_guard g(mu_);
      return fn_;
    }

   private:
    mutable std::mutex mu_;
    std::shared_ptr<const Fn> fn_;
  };
  Intercept intercept;

  Reply handle(const Request& r);

 private:
  Reply intercept_or(const Request& r);
  Reply feed_page(const Request& r);
  Reply operation(const Request& r);

  struct Entry {
    std::int64_t seq;
    char kind;  // 'c' change, 't' tombstone, 's' share
    std::string json;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::int64_t seq_ = 0;
  std::size_t page_size_ = 500;
  std::vector<std::string> asked_;
  std::map<std::string, int> applied_;
  std::set<std::string> gone_files_;
  std::vector<std::tuple<std::string, int, int>> statuses_;
};

}  // namespace quillmere::fakes
