// The asynchronous runtime: a process-wide pool of worker threads for command tasks and a
// separate, growing pool for blocking work. Created on first use, kept for the life of the
// process; work still queued or running at exit is abandoned with the process.
//
// Task bodies here are written in blocking style, so a task that waits holds its worker. The
// worker pool is therefore sized well above the core count, and long blocking steps go to the
// blocking pool, which starts a new thread whenever none is idle (up to a high cap).
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace quillmere::webview {

// Runs fn on a worker thread. An exception leaving fn is recorded in the log and ends only fn.
void spawn(std::function<void()> fn);

// Runs fn on the blocking pool.
void spawn_blocking_detached(std::function<void()> fn);

}  // namespace quillmere::webview
