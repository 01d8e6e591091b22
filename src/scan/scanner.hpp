// The scan engine. A scan names sections and optionally a target (a drive or a picked folder); the
// scanner runs the sections in a fixed order, reports one combined progress stream and one callback per
// finished section, and returns one dictionary. It also holds the file-system measuring helpers that
// every section uses: allocated sizes with a per-run cache, the disk-usage walk, listings and dates.
#pragma once

#include "base/json.hpp"
#include "base/text.hpp"
#include "scan/drives.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace larkspin {

class Registry;

// Thrown inside a scan at the first checkpoint after cancel(); the bridge answers "cancelled".
struct Cancelled {};
// Thrown when the scanned drive or folder disappears during a run.
struct TargetGone {};

class Scanner {
  public:
    explicit Scanner(Registry& registry);

    // Set by the bridge. Called on the scan thread.
    std::function<void(double fraction, const std::string& label)> onProgress;
    std::function<void(const std::string& section, const Json& value)> onSection;

    // Runs the known sections among `sections` in the fixed order tree, junk, apps, boost, dup, org.
    // Throws Cancelled or TargetGone.
    Json run(const std::vector<std::string>& sections, const std::optional<Drives::Target>& target);
    // Any thread: the running scan stops at its next checkpoint.
    void cancel();
    // Throws Cancelled when cancel() was called since the run started.
    void checkCancelled() const;
    bool cancelled() const;

    // Progress of the running section, f in 0…1 of that section's own work.
    void sectionProgress(double f, const std::string& label);

    // ---- measuring helpers (scan thread) ----
    // Allocated bytes of a file or a whole folder (links count 0), cached for the run.
    std::int64_t sizeOf(const std::string& path);
    // The disk-usage walk of one root: appends rows [path, MB, kind] and returns the root's bytes.
    std::int64_t walk(const std::string& root, Json& rows, std::int64_t bytesBefore, std::int64_t expected);
    // Names in the folder not starting with ".", sorted, joined to the path; empty when unlistable.
    static std::vector<std::string> children(const std::string& path);
    static std::optional<text::TimePoint> modified(const std::string& path);
    // The latest modification below path; after 3,000 entries, now.
    std::optional<text::TimePoint> newestChange(const std::string& path);
    bool excluded(const std::string& path) const;
    static std::int64_t freeBytes();
    static Json volumeInfo();
    // "data:image/png;base64,…" of the file's icon, when the platform can draw one.
    static std::optional<std::string> iconDataURL(const std::string& path, int size);

    Registry& registry() { return registry_; }

    // ---- the settings of the running scan (read at its start) ----
    std::string home;
    int olderThanDays = 3;
    std::int64_t dupMinBytes = 1'000'000;
    double unusedDays = 6 * 30.4;
    double installerDays = 30;
    bool fullDisk = true;
    std::optional<Drives::Target> target;

  private:
    Registry& registry_;
    mutable std::mutex lock_; // guards generation_ and activeGeneration_
    long generation_ = 0;
    long activeGeneration_ = 0;
    std::map<std::string, std::int64_t> sizeCache_; // scan thread only
    std::vector<std::string> exclusions_;           // scan thread only
    double weightsDone_ = 0;                        // scan thread only
    double sectionWeight_ = 0;
    double totalWeight_ = 0.001;
};

// The junk section: the catalogue of places, or, with a drive target, the drive catalogue.
Json scanJunk(Scanner& scanner);
Json scanJunkOnDrive(Scanner& scanner, const Drives::Target& target);

} // namespace larkspin
