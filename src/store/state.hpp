// The store holder: one process-wide lock around the open connection to the signed-in user's
// store, empty while no store is open. Every store command runs its work under this lock:
//
//   store::StoreState& state = ...;
//   auto rows = state.with_open([&](store::Connection& db) { return store::list_outbox(db); });
//   // rows: the result, or "store not open" while the holder is empty
//
// Thread rules: any thread may lock the holder; the lock is held for one body's store work and
// never across a wait on the network or a mail server. Where the key holder is held as well it
// is taken first (crypto::CryptoState, then StoreState, then SpoolState).
//
// A body that fails fatally (an exception) while holding the lock poisons the holder: every
// later lock is a fatal internal error, as nothing can vouch for a connection left half-way
// through a body.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "store/db.hpp"

namespace quillmere::store {

// The answer of every store command while no store is open.
inline constexpr std::string_view kStoreNotOpen = "store not open";

class StoreState {
 public:
  // Exclusive access to the holder's slot for as long as the guard lives.
  class Guard {
   public:
    explicit Guard(StoreState& s);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // The open connection, or nullptr while no store is open.
    Connection* get() { return state_.conn_ ? &*state_.conn_ : nullptr; }
    // Puts a connection in place; the one there before is closed.
    void replace(Connection conn) { state_.conn_ = std::move(conn); }
    // Closes the open connection, if any.
    void close() { state_.conn_.reset(); }

   private:
    StoreState& state_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_ = 0;
  };

  StoreState() = default;
  StoreState(const StoreState&) = delete;
  StoreState& operator=(const StoreState&) = delete;

  Guard lock() { return Guard(*this); }

  // The store guard: runs fn(Connection&) under the lock, or fails with "store not open".
  // fn returns a Result<T> (or Result<void>), which is passed on.
  template <class F>
  auto with_open(F&& fn) -> std::invoke_result_t<F&, Connection&> {
    Guard g(*this);
    Connection* db = g.get();
    if (!db) return fail(std::string(kStoreNotOpen));
    return fn(*db);
  }

  // Runs fn with the open connection, or with nullptr while none is open, under the lock (the
  // form the share-key and upload code take).
  void with_connection(const std::function<void(Connection*)>& fn);

  // Puts a newly opened connection in place, closing the one there before.
  void replace(Connection conn);
  // Empties the holder, closing the open connection.
  void close();
  bool is_open();

 private:
  std::mutex mutex_;
  std::optional<Connection> conn_;
  bool poisoned_ = false;
};

// The spool holder, shaped like the store's. This client never opens a spool database, so it
// stays empty; the commands that name it still take its lock, after the store's.
// "Run this with the open store": runs fn with the open connection under the holder's lock and
// passes its result on, or fails with "store not open" while none is open. The modules below
// the app take the store in this form, so that a test can hand them a connection of its own.
using WithStore = std::function<Result<void>(const std::function<Result<void>(Connection&)>&)>;

// The form over the holder (StoreState::with_open).
WithStore with_store(StoreState& state);

// Runs fn once: with the open connection under the lock, or with nullptr while none is open.
void with_store_or_none(const WithStore& with, const std::function<void(Connection*)>& fn);

class SpoolState {
 public:
  class Guard {
   public:
    explicit Guard(SpoolState& s) : lock_(s.mutex_), state_(s) {}
    Connection* get() { return state_.conn_ ? &*state_.conn_ : nullptr; }
    void close() { state_.conn_.reset(); }

   private:
    std::unique_lock<std::mutex> lock_;
    SpoolState& state_;
  };
  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  std::optional<Connection> conn_;
};

}  // namespace quillmere::store
