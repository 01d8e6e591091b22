// Whether a process can be shut in with bubblewrap on this machine, as WebKit's web-content sandbox does.
#pragma once

#include <optional>
#include <string>

namespace larkspin::platform::linux_os {

// Where WebKit looks for bubblewrap: the path is compiled into WebKitGTK, so no other copy would be used.
inline constexpr const char* webkitBubblewrap = "/usr/bin/bwrap";

// Nothing when bwrap can make the namespaces WebKit's sandbox asks for (its own process, IPC, host
// name and network namespaces, which for a user other than root also takes a user namespace); else a
// sentence saying why not. Found by running bwrap once with those namespaces around /bin/true: whether
// user namespaces are allowed depends on the kernel, its settings and security modules, and only trying
// tells. Takes a few milliseconds; a probe that has not ended after two seconds counts as a failure.
std::optional<std::string> sandboxUnavailable(const std::string& bwrap = webkitBubblewrap);

} // namespace larkspin::platform::linux_os
