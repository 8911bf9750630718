// The encrypted local store: one SQLCipher connection per user, opened with store::open and
// used by every operation below while the caller holds the store's lock.
#pragma once

#include "store/accounts.hpp"
#include "store/attachments.hpp"
#include "store/db.hpp"
#include "store/kv.hpp"
#include "store/messages.hpp"
#include "store/migrations.hpp"
#include "store/open.hpp"
#include "store/outbox.hpp"
#include "store/readers.hpp"
#include "store/schema.hpp"
#include "store/search.hpp"
#include "store/structure.hpp"
#include "store/upload_progress.hpp"
