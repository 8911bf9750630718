// What the quit sequence and the command drive_quit ask of the drive control. The shell owns the
// sequence (when to ask, the key wipe, the log lines, the exit); the drive control owns what
// happens to the drive. Until the drive control installs its own, the stand-in has no drive
// attached: it never holds an exit and has nothing to detach or remove.
#pragma once

#include <memory>

#include "platform/webview/app.hpp"

namespace quillmere::shell {

class DriveQuit {
 public:
  virtual ~DriveQuit() = default;

  // Main thread. True holds the exit: the quit question "quillmere://drive-quit" was sent to the
  // window "main". False lets it go (no drive attached, or the user's standing choice "keep" or
  // "remove" applied, or the question could not be sent). Not called once the question has been
  // answered in this run.
  virtual bool on_quit_requested(webview::App& app) = 0;

  // Detaches the attached drive forced and in the foreground and forgets the label kept for a
  // later resume; returns when done. Nothing to do when no drive is attached. Any thread.
  virtual void detach_now(webview::App& app) = 0;

  // The drive's part of the answer to the quit question: removes the drive when remove_drive
  // is set and, when it did not remove it (not asked, or the removal refused), detaches it as
  // detach_now does. A refusal is not reported. Runs on a task of the asynchronous runtime.
  virtual void drive_quit(webview::App& app, bool remove_drive) = 0;
};

// The drive control in use: the stand-in until install_drive_quit is called.
DriveQuit& drive_quit_control();

// Installs the drive control's implementation (start-up, before the event loop runs).
void install_drive_quit(std::shared_ptr<DriveQuit> control);
// The same, unless one was installed already: the application's own drive control gives way to
// one a host installed before it (a test host's double).
void install_default_drive_quit(std::shared_ptr<DriveQuit> control);

}  // namespace quillmere::shell
