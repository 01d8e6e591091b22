// Cleaning to the Trash and putting back: the only way anything a scan found leaves its place. Every move
// is written to a sealed log in the data folder so that the clean can be undone; emptying a Trash folder
// the user chose is the one step that removes for good.
#pragma once

#include "base/json.hpp"

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspin::SystemTools {

// What the cleaner needs from the found-item registry: whether a scan reported a path, and forgetting
// paths that left their place. The bridge passes its registry; the engine does not depend on the app.
struct Found {
    std::function<bool(const std::string&)> has;
    std::function<void(const std::vector<std::string>&)> forget;
};

// Moves each path to the Trash, or empties it when it is a Trash folder. Trash folders and apps need a
// fresh approval: without one nothing happens and every path fails with freshApprovalMessage. batch is the
// caller's id for this clean; an id that is not 6–16 letters and digits is dropped, and then nothing of
// this clean is logged, so it cannot be put back. Answers {"moved": [paths], "failed": [{path, error}]}.
//
// Each move is written to the log before it happens (an intent row naming the item by its device and
// inode numbers, brought to the disk) and again after it (the row with where it went), so a clean killed
// at any moment can still be put back in full. Nothing moves without the sealing key or when the log
// cannot be written; when a row fails part way through (a full disk), the item just moved is taken back
// and the clean stops, and every path it did not clean says why.
Json trash(const std::vector<std::string>& paths, bool fresh, const std::string& batch, const Found& found);

// The file manager's own route, for items our own move was not allowed to touch: it may ask the user
// for an administrator's password. cancelled is set when the user dismissed that prompt; partial when
// the route reported success but some of the items are still in place.
struct FinderAnswer {
    bool ok = false;
    bool cancelled = false;
    bool partial = false;
    std::string message;
};
FinderAnswer finderTrash(const std::vector<std::string>& paths);
FinderAnswer finderEmptyTrash();
// The script a Mac's scripting host runs for finderTrash.
std::string finderDeleteScript(const std::vector<std::string>& paths);

// Appends one sealed row: batch, time, where the item was, where it lies now ("finder" when the file
// manager moved it). Nothing is written unless all three texts are plain text of at most 4,096
// characters; false when nothing reached the log.
bool logTrash(const std::string& batch, const std::string& source, const std::string& destination);

// The move and marker rows of the log whose seal verifies, in file order: batch, time, source,
// destination. Intent rows are not among them; lastClean and putBack read those too.
using Row = std::array<std::string, 4>;
std::vector<Row> trashRows();

// The most recent clean that has not been put back: {"batch", "when", "count", "waiting"}, or an empty
// dictionary. waiting counts its items that still lie where the log says they went.
Json lastClean();

// Moves the items of one clean back where they were, last moved first. Answers the counts {"restored",
// "gone", "taken", "manual", "failed"}, or {"restored": 0, "note": text} when there was nothing to do.
// A clean is put back once: afterwards a marker row closes it.
Json putBack(const std::string& batch);

// Whether the program may read the folders the system keeps private (always true where the system has
// no such permission).
bool hasFullDiskAccess();

// 6 to 16 ASCII letters and digits.
bool isBatchId(std::string_view text);

inline constexpr std::string_view freshApprovalMessage = "This needs a fresh approval. Nothing was changed.";
inline constexpr std::string_view notScannedMessage = "Not part of the last scan, so it was skipped";
inline constexpr std::string_view refusedMessage = "Refused";
inline constexpr std::string_view excludedMessage = "In your exclusions";
inline constexpr std::string_view goneMessage = "Already gone";
inline constexpr std::string_view appManagementMessage =
    "macOS didn't let Larkspin move this app. Turn on Larkspin in System Settings \u203a Privacy & Security "
    "\u203a App Management, then try again.";
inline constexpr std::string_view refusedForSafetyMessage = "Refused for safety";
inline constexpr std::string_view cancelledMessage = "Cancelled";
inline constexpr std::string_view unusualNameMessage = "Unusual name, left alone";
inline constexpr std::string_view finderFailedMessage = "Finder couldn't move it";
inline constexpr std::string_view noFinderMessage =
    "This system has no Finder to move it with more rights, so it was left in place.";
inline constexpr std::string_view unusualTrashMessage = "Your Trash folder looks unusual, so it was left alone";
inline constexpr std::string_view trashChangedMessage =
    "Your Trash folder changed while it was being emptied, so Larkspin stopped";
inline constexpr std::string_view cannotSeeTrashMessage =
    "Larkspin can't see inside the Trash and Finder couldn't empty it. Empty it from the Dock "
    "(right-click the Trash), or give Larkspin Full Disk Access.";
inline constexpr std::string_view noKeyMessage =
    "Larkspin can't use its keychain key, so it can't record this clean for Put Back. Nothing was moved. "
    "Quit and reopen Larkspin, then choose Always Allow.";
inline constexpr std::string_view noBatchMessage =
    "Larkspin couldn't record this clean for Put Back because the request named no valid clean. Nothing "
    "was moved. Try the clean again.";
// The sentences of a clean whose log could not be written. reason is the system's ("No space left on
// device"); diskFull adds the advice to free some space.
std::string logUnusableMessage(const std::string& log, std::string_view reason);
std::string leftInPlaceMessage(std::string_view reason, bool diskFull);
std::string takenBackMessage(std::string_view reason, bool diskFull);
std::string stoppedMessage(std::string_view reason, bool diskFull);
inline constexpr std::string_view promptCancelledText = " You cancelled the password prompt.";
inline constexpr std::string_view nothingToPutBackNote = "Nothing to put back";
inline constexpr std::string_view alreadyPutBackNote = "Already put back";
inline constexpr std::string_view finderOnlyNote =
    "Larkspin has no record of where those items went in the Trash, so it can't put them back. Open the "
    "Trash in the Dock, select them and choose File \u203a Put Back.";

} // namespace larkspin::SystemTools
