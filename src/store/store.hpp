// The encrypted local store: one SQLCipher connection per user, opened with store::open and
// used by every operation below while the caller holds the store's lock.
#pragma once

#include "store/accounts.hpp"
#include "store/attachments.hpp"
#include "store/batch.hpp"
#include "store/db.hpp"
#include "store/kv.hpp"
#include "store/messages.hpp"
#include "store/detail/migrations.hpp"
#include "store/open.hpp"
#include "store/outbox.hpp"
#include "store/detail/readers.hpp"
#include "store/detail/schema.hpp"
#include "store/search.hpp"
#include "store/structure.hpp"
#include "store/upload_progress.hpp"
