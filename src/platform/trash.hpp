// Moving one item to the user's Trash, the way each system does it, so that the system's own tools can
// see and restore what we moved.
#pragma once

#include "base/result.hpp"
#include "platform/moves.hpp"
#include "platform/places.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace larkspin::platform {

// Moves path into the Trash and returns where it now lies. mac: into home + "/.Trash" (or the drive's
// Trash for an item on another file system) under a free name. linux: the freedesktop Trash
// standard 1.0 (files/ + info/NAME.trashinfo; on another file system $topdir/.Trash/$uid when the
// drive has a shared sticky .Trash folder, else $topdir/.Trash-$uid).
// Fails with the system's description of the error; nothing is removed on failure, and an item is never
// copied to another file system and deleted: without a Trash on its own file system it stays in place.
// When errorNumber is given it receives the errno of a failure, or 0.
//
// No link is followed on the way to the item's folder or to the Trash (platform/moves.hpp): the item's
// folder and the Trash folders are opened from "/" name by name, the .trashinfo is written and the item
// renamed relative to the open folders. A link on the way fails with ELOOP. When approvedFolder is
// given, the item's folder must still be that one (device and inode), else ESTALE.
//
// A name already taken in the Trash gets a number before its extension: "file.txt", "file 2.txt",
// "file 3.txt", … ("archive.tar 2.gz", "Notes 2", ".profile 2").
Result<std::string> moveToTrash(const Places& places, const std::string& path, int* errorNumber = nullptr,
                                const std::optional<FolderId>& approvedFolder = std::nullopt);

// The name a trashed item gets on its attempt-th try (1 is the name itself), kept within maxBytes
// bytes by shortening the part before the extension at a character boundary.
std::string trashName(const std::string& name, int attempt, std::size_t maxBytes = 255);

// A path as the freedesktop Trash writes it in a .trashinfo file: every byte but letters, digits,
// "-", "_", ".", "~" and "/" as %XX.
std::string percentEncodePath(const std::string& path);

// Renames by path without ever replacing what is already at `to`: 0, EEXIST when the name is taken, or
// the error; the same fallback as renameNoReplaceAt. Paths are followed as given, links included, so it
// is for the program's own files only: the user's items move with moveItem or moveToTrash.
int renameNoReplace(const std::string& from, const std::string& to);
// The reverse, for any writer's .trashinfo: nothing when a % is not followed by two hex digits.
std::optional<std::string> percentDecodePath(std::string_view text);

} // namespace larkspin::platform
