// Starting a desktop program that lives on by itself (a settings panel the user works in), without
// waiting for it.
#pragma once

#include <string>
#include <vector>

namespace larkspin::platform {

// Starts program with arguments (no shell), its input and output on /dev/null, and returns at once; the
// child is reaped in the background when it ends. False when it could not be started.
bool startDetached(const std::string& program, const std::vector<std::string>& arguments);

} // namespace larkspin::platform
