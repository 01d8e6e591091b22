// Moving the user's items without following a link anywhere on the way.
//
// A path names a folder only at the moment it is read. Between a check of "/home/ann/.cache/box/f" and
// a rename of that path, another process can swap "box" (or any folder above it) for a link to a folder
// elsewhere, and a rename by path follows the link: the check approved one file and another one moves.
// So every move of the user's items (clean, put back, organise and its undo, quarantine) opens the
// folders on both sides one name at a time from "/", never following a link and never using "..",
// compares each opened folder's device and inode with those the check approved, and renames relative
// to the open folders. Once a folder is open, swapping its path changes nothing: the rename acts on
// the folder held open.
//
// Failures are errno values; besides the system's own:
//   ELOOP   a link stands where a folder is expected, anywhere on the way
//   ENOTDIR something that is not a folder stands there
//   ESTALE  the folder reached is not the one the check approved (it was swapped meanwhile)
//   EINVAL  the path is not absolute, has a "." or ".." piece, or names no item
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace larkspin::platform {

// Which folder, as the file system knows it.
struct FolderId {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FolderId&, const FolderId&) = default;
};

// A folder held open: its descriptor (closed with the object), the path it was reached by, and its id.
// The descriptor is an O_PATH one: it can be walked from and renamed in, not read.
class OpenFolder {
  public:
    OpenFolder() = default;
    OpenFolder(int fd, std::string path, FolderId id) : fd_(fd), path_(std::move(path)), id_(id) {}
    ~OpenFolder();
    OpenFolder(OpenFolder&& other) noexcept;
    OpenFolder& operator=(OpenFolder&& other) noexcept;
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    FolderId id() const { return id_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
    std::string path_;
    FolderId id_;
};

// Opens the folder at an absolute path from "/", one name at a time, following no link: one openat2
// with RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH where the kernel has it (found out on first use), else
// openat(O_DIRECTORY | O_NOFOLLOW) per name. Empty pieces ("//") are skipped; "." and ".." are refused.
OpenFolder openFolder(std::string_view path, int* error = nullptr);

// The same below a folder already open: relative is walked from root and never leaves it.
OpenFolder openFolderBeneath(const OpenFolder& root, std::string_view relative, int* error = nullptr);

// The user's own folder `name` inside parent, made with exactly mode (the umask does not narrow it) when
// missing. EPERM when it belongs to another user, ELOOP for a link, ENOTDIR for anything else.
OpenFolder ownFolderIn(const OpenFolder& parent, const std::string& name, mode_t mode, int* error = nullptr);

// ownFolderIn along a whole absolute path: every folder on the way is opened without following a link;
// with makeAbove the missing ones above the last are made with mode too (else they must exist).
OpenFolder ownFolder(std::string_view path, mode_t mode, bool makeAbove, int* error = nullptr);

// The folder at an absolute path, made with mode (less the umask, as mkdir does) where it or folders
// above it are missing; nothing on the way may be a link. Unlike ownFolder, the folders may belong to
// anyone: this is for putting an item back where it was, or organising it into a folder of the user's.
OpenFolder makeFolders(std::string_view path, mode_t mode = 0777, int* error = nullptr);

// The id of the folder at path as openFolder finds it: what a check approves and a move compares.
std::optional<FolderId> folderId(std::string_view path, int* error = nullptr);

// Whether something (a link included) is at path, looked up without following a link on the way. A
// missing folder on the way answers false; nothing when the way cannot be walked (a link or something
// that is not a folder on it), since then what a lookup by path would see is not what a move would reach.
std::optional<bool> entryExists(std::string_view path);

// Renames fromName in fromDir to toName in toDir without ever replacing what is at toName: 0, EEXIST
// when the name is taken, or the error. renameat2 with RENAME_NOREPLACE; on a file system that cannot
// rename exclusively, anything but a folder is first linked under the new name (which fails when it is
// taken) and then unlinked from the old one, and only a folder falls back to check-then-rename. The
// names are single names, not paths; a link named is moved itself, never what it points to.
int renameNoReplaceAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName);

// What a move compares its two folders with; an id left out is not compared (the walk still follows no
// link).
struct Approved {
    std::optional<FolderId> from; // the folder holding the item
    std::optional<FolderId> to;   // the folder it goes into
};

// Moves the item at `from` to `to` (absolute paths): opens both folders with openFolder, compares them
// with approved, and renames with renameNoReplaceAt. Nothing is made on the way: the folder `to` goes
// into must exist.
int moveItem(const std::string& from, const std::string& to, const Approved& approved = {});

// Tests only: walk name by name even where openat2 works, and rename as a file system without
// RENAME_NOREPLACE would, so both halves of each fallback run on any machine.
struct MoveModes {
    bool stepWalk = false;
    bool noExclusiveRename = false;
};
void setMoveModesForTesting(MoveModes modes);
// Whether this kernel walks with openat2 (asked once, on first use).
bool kernelWalksWithOpenat2();

} // namespace larkspin::platform
