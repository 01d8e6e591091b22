// Process-wide life-cycle flags that several layers read: once the program's data has been erased, the
// channel refuses every further command until the program quits.
#pragma once

namespace larkspin::lifecycle {

bool dataErased();
// Set by the erase work once everything it could remove is gone; never cleared in a running program.
void markDataErased();

// Tests only.
void resetForTesting();

} // namespace larkspin::lifecycle
