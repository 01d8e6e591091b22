// The program's private data folder and everything kept in it: whole JSON files, size-capped line logs,
// short histories, the sealed settings file with its schema, and the audit files in the folder the user
// chooses. All operations are static; none throws.
#pragma once

#include "base/json.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspin::Store {

// ---- data folder ----
std::string dir();           // platform data folder (mac: home + "/Library/Application Support/Larkspin")
std::string quarantineDir(); // dir() + "/Quarantine"
std::string path(std::string_view name);
void ensure();                            // creates dir() (0700) when missing, then sets 0700
void ensure(const std::string& folder);   // same for another folder
std::optional<Json> read(std::string_view name);
bool write(std::string_view name, const Json& value);
bool writeData(const std::string& absolutePath, std::string_view bytes);
// Like writeData, but never replaces a file: when the name is taken (also by a file that appeared a
// moment ago) nothing is written and the answer is Exists.
enum class WriteOutcome { Written, Exists, Failed };
WriteOutcome writeNewData(const std::string& absolutePath, std::string_view bytes);
// Appends one line to a log in the data folder; false when it did not reach the file. A log above a
// megabyte rolls over to NAME.old first, unless the caller is in the middle of a batch of lines that
// must stay together (Roll::Never) and rolls over itself with rollOver before the batch begins.
enum class Roll { WhenLarge, Never };
bool appendLine(std::string_view name, std::string_view line, Roll roll = Roll::WhenLarge);
void rollOver(std::string_view name);

// A log in the data folder held open for a run of appends (appendLine opens one per line). Only a
// plain file of this user is opened, never through a link, so a log swapped for a link or a folder is
// reported instead of written through. Each line is one write: when the file does not end with a line
// break (half a line left by a full disk or a killed writer, or any damage) one is written first, so a
// new line never joins the end of another; a write that fails part way is cut off again.
class LineLog {
  public:
    explicit LineLog(std::string_view name);
    ~LineLog();
    LineLog(const LineLog&) = delete;
    LineLog& operator=(const LineLog&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Why the log could not be opened, or why the last append failed: an errno value.
    int error() const { return error_; }
    // The same, as a short phrase for a message ("No space left on device", "it is a link, not a file").
    std::string reason() const;
    // durable: also waits until the line is on the disk, so it outlives a power cut, not only a killed
    // process.
    bool append(std::string_view line, bool durable = false);

  private:
    int fd_ = -1;
    int error_ = 0;
};
Json history(std::string_view name); // always an array of dictionaries
void appendHistory(std::string_view name, const Json& entry, std::size_t keep);

// ---- settings ----
Json sanitize(const Json& input);
Json settings();
std::string settingsState(); // "ok", "none", "legacy", "tampered", "nokey"
bool saveSettings(const Json& dict);
bool boolean(std::string_view key, bool fallback);
long long integer(std::string_view key, long long fallback);
std::string string(std::string_view key, std::string fallback);
std::vector<std::string> strings(std::string_view key);
std::vector<std::string> exclusions(); // cleaned and folded, "~" expanded
bool isExcluded(std::string_view path);
// For loops over many paths: the same test against exclusions() taken once.
bool isExcluded(std::string_view path, const std::vector<std::string>& foldedExclusions);
const std::vector<std::pair<std::string, std::string>>& knownTasks(); // id → display name, in order
const std::vector<std::string>& menuBarStats();
Json speedServers(); // array of {id, name, url}

// ---- audit files ----
std::optional<std::string> auditFolder();
std::optional<std::string> writeAudit(std::string_view kind, std::string_view text, bool csv);
void pruneAudits(const std::string& folder);
Json listAudits(); // [{name, path}], newest first
std::optional<std::string> isAuditFile(std::string_view name);
std::optional<std::string> readAudit(std::string_view name);
bool matchesAuditPattern(std::string_view name);

} // namespace larkspin::Store
