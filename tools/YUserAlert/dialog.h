// One dialog on the user's display, shown with zenity and driven while it is up.
#pragma once

#include <string>
#include <vector>

struct DialogContent {
  std::string title;
  std::string text;
  bool question = false;  // Yes and No buttons; otherwise an OK button
  bool defaultNo = false;
  bool snooze = false;    // an extra Snooze button
  bool cancel = false;    // an extra Cancel button
};

enum class DialogEnd { kAccepted, kRefused, kSnooze, kCancel, kTimedOut, kClosedByAgent, kFailed };

// Watches a running dialog: called about five times a second; returns true to stop the dialog
// (with `end` saying how), or sets `restart` with a new text to show it again.
class DialogWatcher {
 public:
  virtual ~DialogWatcher() = default;
  virtual bool Poll(DialogEnd* end, std::string* newText) = 0;
};

// The zenity arguments for `dialog` (without the program name).
std::vector<std::string> ZenityArguments(const DialogContent& dialog);
// Shows the dialog until the user answers or the watcher ends it.
DialogEnd RunDialog(DialogContent dialog, DialogWatcher* watcher);
