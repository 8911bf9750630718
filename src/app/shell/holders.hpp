// The six shared state holders, registered once at start-up in this order: DriveState,
// CryptoState, StoreState, SpoolState, HandoffState, HttpClient.
//
// Each owner module defines its own holder; until a module has landed, the minimal holder here
// stands in for it (a plain mutex around an empty slot), so that start-up, the registration
// order and the commands' "not open" answers hold from the start. An owner that lands replaces
// its stand-in by its own type here.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "crypto/state.hpp"
#include "local_data/handoff.hpp"
#include "net/http_client.hpp"
#include "store/state.hpp"

namespace quillmere::shell {

// Stand-in until the drive control lands: no drive is ever attached.
struct DriveState {
  std::mutex mutex;
  std::shared_ptr<void> attached;  // the attached drive, owned by the drive module
};

using CryptoState = crypto::CryptoState;

// The store's holder, and the spool's of the same shape (never filled in this client).
using StoreState = store::StoreState;
using SpoolState = store::SpoolState;

// The hand-over slots between windows.
using HandoffState = local_data::HandoffState;

using HttpClient = net::HttpClient;

}  // namespace quillmere::shell
