// A small application for dispatching calls in tests: every holder registered, events kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/states.hpp"
#include "records/json.hpp"

namespace quillmere::commands::testing {

class TestApp : public AppHandle {
 public:
  TestApp() {
    for (auto k : {HolderKind::Store, HolderKind::Spool, HolderKind::Crypto, HolderKind::Http,
                   HolderKind::Drive, HolderKind::Handoff})
      states_.put(k, std::make_shared<int>(static_cast<int>(k)));
  }
  StateRegistry& states() override { return states_; }
  Result<std::filesystem::path> app_data_dir() override {
    return std::filesystem::temp_directory_path();
  }
  Result<std::filesystem::path> app_log_dir() override {
    return std::filesystem::temp_directory_path();
  }
  Result<void> emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(event, payload);
    return {};
  }
  // An in-memory clipboard; writes fail while refuse_writes is set.
  Result<void> clipboard_write_secret(std::string_view text) override {
    std::lock_guard lock(mu_);
    if (refuse_writes) return fail("clipboard held by another party");
    clipboard = std::string(text);
    return {};
  }
  Result<std::string> clipboard_read() override {
    std::lock_guard lock(mu_);
    if (!clipboard) return fail("no text");
    return *clipboard;
  }
  Result<void> clipboard_clear() override {
    std::lock_guard lock(mu_);
    clipboard.reset();
    return {};
  }
  void set_clipboard(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    clipboard = std::move(text);
  }
  std::optional<std::string> get_clipboard() {
    std::lock_guard lock(mu_);
    return clipboard;
  }
  bool refuse_writes = false;
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  StateRegistry states_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::optional<std::string> clipboard;
};

// Collects one answer, from whatever thread gives it.
class Answer {
 public:
  ReplySink sink() {
    return ReplySink([this](Reply r) {
      std::lock_guard lock(mu_);
      reply_ = std::move(r);
      ++count_;
      cv_.notify_all();
    });
  }
  bool has() {
    std::lock_guard lock(mu_);
    return reply_.has_value();
  }
  // Waits at most five seconds.
  std::optional<Reply> wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return reply_.has_value(); });
    return reply_;
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Reply> reply_;
  int count_ = 0;
};

// "ok:<json>", "bytes:<n>" or "err:<text>": one string to compare a reply against.
inline std::string show(const Reply& r) {
  switch (r.kind) {
    case Reply::Kind::Json:
      return "ok:" + r.json;
    case Reply::Kind::Bytes:
      return "bytes:" + std::to_string(r.bytes.size());
    case Reply::Kind::Error:
      return "err:" + r.error;
  }
  return {};
}

// Dispatches one call from the main window and waits for its reply, shown as above
// ("unanswered" when none comes).
inline std::string call(TestApp& app, std::string_view name, std::string_view json) {
  Answer a;
  CommandContext ctx{app, "main"};
  dispatch(ctx, name, Payload::json_text(json), a.sink());
  auto r = a.wait();
  return r ? show(*r) : "unanswered";
}

// A text as a JSON string.
inline std::string json_str(std::string_view s) {
  std::string out;
  records::write_string(s, out);
  return out;
}

// The string member under key of a JSON object reply ("ok:{...}").
inline std::string member(const std::string& reply, std::string_view key) {
  auto v = records::parse_value(std::string_view(reply).substr(3));
  if (!v || !v->find(key) || !v->find(key)->string()) return {};
  return *v->find(key)->string();
}

}  // namespace quillmere::commands::testing
