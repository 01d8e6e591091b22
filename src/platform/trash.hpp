// Moving one item to the user's Trash, the way each system does it, so that the system's own tools can
// see and restore what we moved.
#pragma once

#include "base/result.hpp"
#include "platform/places.hpp"

#include <string>

namespace larkspin::platform {

// Moves path into the Trash and returns where it now lies. mac: into home + "/.Trash" (or the drive's
// Trash for an item on another file system) under a free name. linux: the freedesktop Trash
// specification (files/ + info/NAME.trashinfo, or $topdir/.Trash-$uid on another file system).
// Fails with the system's description of the error; nothing is removed on failure.
Result<std::string> moveToTrash(const Places& places, const std::string& path);

} // namespace larkspin::platform
