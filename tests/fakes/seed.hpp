// The demo account of the fake service: "demo" with a real key (kept by the service,
// protected by the demo passphrase), some mail, files, and a folder shared with a second user
// "robin" (same passphrase), all encrypted as the client would have encrypted them.
#pragma once

#include <string>

#include "base/error.hpp"
#include "fakes/model.hpp"

namespace quillmere::fakes {

// The passphrase of the demo users: QM_DEMO_PASSPHRASE, or "quillmere-demo" when it is unset.
std::string demo_passphrase();

// Adds the demo users and their data unless a user "demo" exists already.
Result<void> seed_demo(ServiceModel& model);

}  // namespace quillmere::fakes
