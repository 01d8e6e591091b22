// The one road to doing anything as root. Each call hands one shell command line (every path in it
// already quoted with Guard::shQuote) and one sentence to the platform's administrator step, which shows
// the system's own prompt with that sentence and runs the line as root. Nothing is remembered between
// calls: every privileged action asks again, and no password passes through this program.
#pragma once

#include <string>

namespace larkspin::Admin {

// ok: the command ran and exited 0; output is what it printed (possibly empty).
// cancelled: the user dismissed the prompt; nothing ran.
// Neither: it failed (the command exited non-zero, or the user could not authenticate, or the step
// could not start); output is the failure's message, never empty.
struct Outcome {
    bool ok = false;
    std::string output;
    bool cancelled = false;
};

// Main thread only: the prompt is part of the window's conversation with the user.
Outcome run(const std::string& command, const std::string& prompt);

// The form every caller uses: on the main thread it calls run directly; on any other thread it runs it
// on the main thread and waits. Never call it from a job the main thread itself is waiting on.
Outcome onMain(const std::string& command, const std::string& prompt);

} // namespace larkspin::Admin
