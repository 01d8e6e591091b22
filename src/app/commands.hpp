// The command handlers, one file per area. Each area adds its commands to the bridge's table; a handler
// runs on the main thread after the gates, checks its arguments, and answers at once or submits one work
// item to the queue its command belongs on.
#pragma once

#include "app/bridge.hpp"
#include "scan/drives.hpp"

#include <optional>

namespace larkspin::commands {

void addGeneral(Bridge::Table& table);   // hello, storage, appearance, openMail
void addApprovals(Bridge::Table& table); // confirm, finish
void addSettings(Bridge::Table& table);  // saveSettings, audit, openAudit, readAudit
void addScan(Bridge::Table& table);      // scan, cancel
void addClean(Bridge::Table& table);     // trash, putBack, lastClean, reveal
void addDrives(Bridge::Table& table);    // drives, pickFolder
void addOrganise(Bridge::Table& table);  // organise, undoOrganise
void addApps(Bridge::Table& table);      // appLeftovers, apps
void addProtectChecks(Bridge::Table& table); // protectFix
void addProtect(Bridge::Table& table);   // protectScan, quarantine, restore, openPane

// Records the startup volume's figures ("free", "used", "total") in the storage history, with the sizes
// of the largest folders when a whole-disk tree measured them. A reading within 12 hours of the last
// entry replaces that entry's figures; at most 400 entries are kept.
void recordStorage(const Json& volume, const std::optional<Json>& folders = std::nullopt);

// The drive or picked folder a scan names ("" or "mac": none), on a work queue: finding the drives may
// run system tools. Fails with the message the page shows when it is gone or cannot be read.
Result<std::optional<Drives::Target>> lookUpTarget(const std::string& targetId);

// appLeftovers of a path no scan reported, or of one that is not an app bundle.
inline constexpr std::string_view notAnAppMessage = "Not an app Larkspin found. Scan again.";

// The mail addresses openMail may open, by the page's `to` value.
inline constexpr std::string_view supportAddress = "support@larkspin.app";
inline constexpr std::string_view bugsAddress = "bugs@larkspin.app";

} // namespace larkspin::commands
