// The desktop's half of the administrator step: our own dialog that shows the caller's sentence before
// polkit's password dialog (which cannot show it), and the window kept drawing while pkexec waits.
#pragma once

#include <functional>
#include <string>

namespace larkspin::host {

// Main thread: "Continue" or "Cancel" under the sentence. True when the user chose to continue.
bool confirmAdminStep(const std::string& prompt);

// Main thread: runs blocking on a helper thread and turns the main loop until it has ended.
void runBesideLoop(const std::function<void()>& blocking);

} // namespace larkspin::host
