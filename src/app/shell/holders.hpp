// The six shared state holders, registered once at start-up in this order: DriveState,
// CryptoState, StoreState, SpoolState, HandoffState, HttpClient. Each is its owner module's own
// type.
#pragma once

#include "crypto/state.hpp"
#include "drive/control/control.hpp"
#include "local_data/handoff.hpp"
#include "net/http_client.hpp"
#include "store/state.hpp"

namespace quillmere::shell {

// The attached drive, the label kept for a resume and a background detach.
using DriveState = drive::control::DriveState;

using CryptoState = crypto::CryptoState;

// The store's holder, and the spool's of the same shape (never filled in this client).
using StoreState = store::StoreState;
using SpoolState = store::SpoolState;

// The hand-over slots between windows.
using HandoffState = local_data::HandoffState;

using HttpClient = net::HttpClient;

}  // namespace quillmere::shell
