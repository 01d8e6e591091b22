// Organise: tidy-ups of the user's own folders, proposed as plans by the "org" scan section and carried
// out one plan at a time. Every move stays inside the four organise roots, nothing is removed but a
// folder left empty by a flatten, and each move is written to a sealed log so that the latest run can
// be undone.
#pragma once

#include "base/json.hpp"
#include "base/result.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace larkspin {

class Registry;
class Scanner;

// The "org" section: the plans whose minimum is met, in the order shots, downloads, nested, archive.
// Each plan is registered under its id and its sources may be revealed; a kind the scan no longer
// proposes is registered as out of date, so an older copy of it can no longer be carried out.
Json scanOrganise(Scanner& scanner);

namespace SystemTools {

// home + "/Desktop", "/Downloads", "/Documents" and "/Pictures".
std::vector<std::string> organiseRoots();

// The path is in clean form, lies strictly inside one of the organise roots and has no link among its
// parent folders.
bool organiseAllowed(std::string_view path);

// dir + "/" + name when nothing is there (not even a dangling link); otherwise the name with " 2",
// " 3", … before its extension.
std::string uniqueDestination(const std::string& dir, const std::string& name);

// Appends line + tab + its seal to moves.log. Nothing is written, and false is answered, when no seal
// can be made or the line is not plain text with exactly four tab-separated fields.
bool logMove(const std::string& line);

// Carries out the registered plan planId. Fails before anything moves when the plan is unknown or the
// sealing key is missing. Answers {"moved": [source paths], "failed": [{"path", "error"}]} and, when
// the screenshot step could not do its part, "note".
Result<Json> organise(Registry& registry, const std::string& planId);

// Moves the items of the latest run that has not been undone back where they were, last moved first,
// then closes the run with a marker line. Answers {"restored": count, "failed": [{"path", "error"}]},
// or {"restored": 0, "note": "Nothing to undo"}.
Json undoLastOrganise();

// The tools behind the screenshot step (mac profile). Tests point them at scripts of their own.
struct OrganiseTools {
    std::string defaults = "/usr/bin/defaults";
    std::string killall = "/usr/bin/killall";
    std::chrono::seconds timeout{30};
};
void setOrganiseToolsForTesting(OrganiseTools tools = {});

inline constexpr int shotsMinimum = 3;
inline constexpr int downloadsMinimum = 5;
inline constexpr int nestedDepth = 3;
inline constexpr std::size_t nestedMaximum = 6;
inline constexpr long long archiveAgeSeconds = 365LL * 86'400;

inline constexpr std::string_view outOfDateMessage = "That suggestion is out of date. Scan again.";
inline constexpr std::string_view noSealMessage =
    "Larkspin can't use its keychain key, so it can't record these moves for Undo. Quit and reopen "
    "Larkspin, then choose Always Allow.";
inline constexpr std::string_view nothingToUndoNote = "Nothing to undo";
inline constexpr std::string_view notRecordedMessage = "Couldn't record the move for Undo, so it stayed";
inline constexpr std::string_view notRecordedMovedMessage = "Couldn't record the move for Undo or take it back; it is now at ";
inline constexpr std::string_view notWhereMovedMessage = "No longer where Larkspin put it";
inline constexpr std::string_view placeTakenMessage = "Something else is in its old place now";
inline constexpr std::string_view noScreenshotSettingNote =
    "This system has no setting for where new screenshots are saved, so that step was skipped.";
inline constexpr std::string_view screenshotSettingFailedNote =
    "Larkspin couldn't change where new screenshots are saved, so they will still appear on the Desktop.";

} // namespace SystemTools
} // namespace larkspin
