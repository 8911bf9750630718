// The outbox push: every queued row once per run, in queue order.
#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "local_data/local_data.hpp"
#include "records/outbox.hpp"
#include "store/kv.hpp"
#include "sync/push.hpp"

namespace quillmere::sync {
namespace {

// One push at a time in this process: a second run starts when the first has ended and reads
// the rows the first left.
std::mutex& push_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

bool is_imap_kind(std::string_view kind) {
  return kind == "move" || kind == "trash" || kind == "unread" || kind == "mark_read" ||
         kind == "empty_folder" || kind == "delete_forever";
}

Result<records::PushSummary> sync_push(const store::WithStore& store, net::HttpClient& net,
                                       const ImapPush& imap) {
  std::lock_guard one_run(push_mutex());
  const std::string base = net.base_url();
  std::vector<store::OutboxRow> rows;
  std::optional<std::string> resumed_op;
  std::set<std::string> unanswered;
  QM_TRY(store([&](store::Connection& db) -> Result<void> {
    rows = QM_TRY(store::list_outbox(db));
    resumed_op = QM_TRY(store::kv_get(db, kInFlightKey));
    // Marks of rows that are gone (delivered by the interface or removed) go with them.
    auto marked = QM_TRY(store::outbox_marks(db, kUnansweredPrefix));
    unanswered.insert(marked.begin(), marked.end());
    return {};
  }));
  std::erase_if(rows,
                [](const store::OutboxRow& r) { return local_data::is_skipped_outbox_kind(r.kind); });

  records::PushSummary sum;
  std::optional<CsrfTokens> tokens;
  std::set<std::string> blocked;
  auto note = [&](const std::string& text) {
    if (!sum.lastError) sum.lastError = text;
  };

  for (const store::OutboxRow& row : rows) {
    const auto target = records::mail_target(row.kind, row.payloadJson);
    if (target && blocked.contains(*target)) continue;
    const bool to_imap = target && target->starts_with("ext:") && is_imap_kind(row.kind);

    if (to_imap && !imap) {
      // Nothing can deliver it in this build yet: leave the row exactly as it is.
      sum.failed += 1;
      blocked.insert(*target);
      continue;
    }

    // The row is named as in flight before anything leaves, so a run that stops before its
    // outcome is stored knows, next time, that the service may already have it.
    const bool resumed = (resumed_op && *resumed_op == row.opId) || unanswered.contains(row.opId);
    QM_TRY(store([&](store::Connection& db) -> Result<void> {
      QM_TRY(store::kv_set(db, kInFlightKey, row.opId));
      return {};
    }));

    Result<PushOutcome> answer = PushOutcome::Transient;
    if (to_imap) {
      answer = imap(row, *target);
    } else {
      if (!tokens) {
        auto t = fetch_csrf_tokens(net, base);
        if (t)
          tokens = std::move(*t);
        else
          answer = std::unexpected(std::move(t.error()));
      }
      if (tokens) answer = push_api_op(net, base, *tokens, row, resumed);
    }
    // A request that went out without an answer may have been applied all the same.
    const bool lost = !answer && !to_imap && tokens;
    PushOutcome outcome = PushOutcome::Transient;
    if (answer)
      outcome = *answer;
    else
      note(error_text(std::move(answer.error())));

    QM_TRY(store([&](store::Connection& db) -> Result<void> {
      const std::string mark = std::string(kUnansweredPrefix) + row.opId;
      if (outcome != PushOutcome::Transient)
        QM_TRY(store::kv_delete(db, mark));
      else if (lost)
        QM_TRY(store::kv_set(db, mark, "1"));
      switch (outcome) {
        case PushOutcome::Delivered:
          QM_TRY(store::delete_outbox_row(db, row.id));
          sum.pushed += 1;
          break;
        case PushOutcome::Permanent:
          QM_TRY(store::delete_outbox_row(db, row.id));
          sum.dropped += 1;
          note(records::discarded_note(row.kind));
          break;
        case PushOutcome::Transient:
          QM_TRY(store::note_outbox_attempt(db, row.id));
          sum.failed += 1;
          if (target) blocked.insert(*target);
          break;
      }
      QM_TRY(store::kv_delete(db, kInFlightKey));
      return {};
    }));
  }
  return sum;
}

}  // namespace quillmere::sync
