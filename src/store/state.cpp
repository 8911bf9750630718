/*
 * Gives callers one connection at a time: a Guard holds the mutex, and an exception that leaves it
 * poisons the state, so that later Guards panic.
 */
#include "store/state.hpp"

#include "base/log.hpp"

namespace quillmere::store {

StoreState::Guard::Guard(StoreState& s)
    : state_(s), lock_(s.mutex_), exceptions_(std::uncaught_exceptions()) {
  if (state_.poisoned_) {
    lock_.unlock();
    QM_PANIC("the store holder was poisoned by an earlier fault");
  }
}

// A guard made during unwinding starts at a count of 1, so only a further exception, making it 2,
// poisons the state.
StoreState::Guard::~Guard() {
  // Left by an exception thrown while the lock was held: the connection's state is unknown.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) state_.poisoned_ = true;
}

void StoreState::with_connection(const std::function<void(Connection*)>& fn) {
  Guard g(*this);
  fn(g.get());
}

void StoreState::replace(Connection conn) { lock().replace(std::move(conn)); }

void StoreState::close() { lock().close(); }

bool StoreState::is_open() { return lock().get() != nullptr; }

WithStore with_store(StoreState& state) {
  // Held by reference: `state` must outlive the returned callable.
  return [&state](const std::function<Result<void>(Connection&)>& fn) -> Result<void> {
    return state.with_open(fn);
  };
}

void with_store_or_none(const WithStore& with, const std::function<void(Connection*)>& fn) {
  // The flag, not the discarded result, decides, so fn isn't called again with nullptr once it has
  // had a connection.
  bool ran = false;
  (void)with([&](Connection& db) -> Result<void> {
    ran = true;
    fn(&db);
    return {};
  });
  if (!ran) fn(nullptr);
}

}  // namespace quillmere::store
