// secret_clipboard_copy: copies a secret and wipes it from the clipboard after a delay, unless
// a later copy was made or the clipboard holds something else by then.
#include <atomic>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include "app/bodies/bodies.hpp"
#include "base/log.hpp"
#include "base/secret.hpp"
#include "commands/bodies.hpp"

namespace quillmere::app::bodies {
using namespace quillmere::commands;
using namespace quillmere::base;

namespace {

std::atomic<std::uint64_t> g_secret_copies{0};

struct ClearingJob {
  AppHandle* app;
  SecretString text;
  std::uint64_t seconds;
  std::uint64_t number;
};

void clear_later(std::unique_ptr<ClearingJob> job) {
  set_thread_name("clipboard-clear");
  // Sleep in steps so that a delay near the top of the range cannot overflow the clock.
  std::uint64_t left = job->seconds == 0 ? 1 : job->seconds;
  while (left > 0) {
    std::uint64_t step = std::min<std::uint64_t>(left, 86400);
    std::this_thread::sleep_for(std::chrono::seconds(step));
    left -= step;
    if (g_secret_copies.load() != job->number) return;
  }
  auto now = job->app->clipboard_read();
  if (!now) return;
  bool same = *now == job->text.view();
  secure_wipe(now->data(), now->size());
  if (same) (void)job->app->clipboard_clear();
}

}  // namespace

Result<Reply> secret_clipboard_copy_body(Invocation& call) {
  std::string& text = call.text("text");
  std::uint64_t seconds = call.u64("seconds");
  std::uint64_t number = g_secret_copies.fetch_add(1) + 1;
  QM_TRY(call.app().clipboard_write_secret(text));
  auto job =
      std::make_unique<ClearingJob>(ClearingJob{&call.app(), SecretString(text), seconds, number});
  try {
    std::thread(clear_later, std::move(job)).detach();
  } catch (const std::system_error& e) {
    // Nothing would wipe the copy later: wipe it now and say why.
    (void)call.app().clipboard_clear();
    return fail(std::string("clipboard clearing thread: ") + e.what());
  }
  return Reply::null();
}

}  // namespace quillmere::app::bodies
