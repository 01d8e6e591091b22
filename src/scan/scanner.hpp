// The scan engine. A scan names sections and optionally a target (a drive or a picked folder); the
// scanner runs the sections in a fixed order, reports one combined progress stream and one callback per
// finished section, and returns one dictionary. It also holds the file-system measuring helpers that
// every section uses: allocated sizes with a per-run cache, the disk-usage walk, listings and dates.
//
// Sizes are allocated (on-disk) bytes, st_blocks × 512, of everything below a folder: files, the
// folders' own blocks and anything else that occupies blocks; symbolic links count 0 and are never
// followed. Folders are read through directory descriptors (openat, getdents64, fstatat), never by
// changing the working directory.
#pragma once

#include "base/json.hpp"
#include "base/text.hpp"
#include "scan/drives.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace larkspin {

class Registry;
namespace scanwalk {
struct Row;
}

// Thrown inside a scan at the first checkpoint after cancel(); the bridge answers "cancelled".
struct Cancelled {};
// Thrown when the scanned drive or folder disappears during a run.
struct TargetGone {};

class Scanner {
  public:
    explicit Scanner(Registry& registry);
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // Set by the bridge. Called on the scan thread.
    std::function<void(double fraction, const std::string& label)> onProgress;
    std::function<void(const std::string& section, const Json& value)> onSection;

    // Runs the known sections among `sections` in the fixed order tree, junk, apps, boost, dup, org.
    // Throws Cancelled or TargetGone.
    Json run(const std::vector<std::string>& sections, const std::optional<Drives::Target>& target);
    // Any thread: the running scan stops at its next checkpoint. A cancel between runs is forgotten
    // when the next run starts.
    void cancel();
    // Throws Cancelled when cancel() was called since the run started.
    void checkCancelled() const;
    bool cancelled() const;

    // Progress of the running section, f in 0…1 of that section's own work.
    void sectionProgress(double f, const std::string& label);

    // ---- sections ----
    // The section names in the order they run, and their share of the whole scan's progress.
    static constexpr std::array<std::string_view, 6> sectionOrder = {"tree",  "junk", "apps",
                                                                     "boost", "dup",  "org"};
    static double sectionWeight(std::string_view name);
    // A section's body returns its value, or nothing when it has none to report. Sections whose body is
    // not built in yet keep their place and weight in the order and produce nothing. setSection plugs a
    // body in (sections built in other files, and tests that watch the run loop).
    using SectionBody = std::function<std::optional<Json>(Scanner&)>;
    void setSection(std::string_view name, SectionBody body);

    // ---- measuring helpers (scan thread) ----
    // Allocated bytes of a file or a whole folder (links count 0), cached for the run. Checks for a
    // cancel every 4,096 entries; a cancelled measurement caches and returns what it counted so far.
    std::int64_t sizeOf(const std::string& path);
    // The size measured for path during this run, if any.
    std::optional<std::int64_t> cachedSize(const std::string& path) const;
    // The disk-usage walk of one root: appends rows [path, MB, kind] and returns the root's bytes.
    // bytesBefore and expected place its progress within the whole tree section. A file with several
    // names (hard links) counts once in a run, at the first name the walks reach. Throws Cancelled.
    std::int64_t walk(const std::string& root, Json& rows, std::int64_t bytesBefore, std::int64_t expected);
    // Appends the walk's rows to the array `out` as the tree section reports them: [path, MB, kind]. The
    // paths are moved out of `rows`.
    static void appendRows(std::vector<scanwalk::Row>& rows, Json& out);
    // Names in the folder not starting with ".", sorted, joined to the path; empty when unlistable.
    static std::vector<std::string> children(const std::string& path);
    // The item's own modification date (a link's, not its target's); nothing when it cannot be read.
    static std::optional<text::TimePoint> modified(const std::string& path);
    // The latest modification of the item and everything below it; once 3,000 entries have been
    // visited, the current time (a large folder counts as changed now).
    static std::optional<text::TimePoint> newestChange(const std::string& path);
    // True when the folded path lies inside one of the user's exclusions (read at the run's start).
    bool excluded(const std::string& path) const;
    // The startup volume's free bytes.
    static std::int64_t freeBytes();
    // The startup volume's figures: "total", "free", "used", "purgeable" (MB) and "name".
    static Json volumeInfo();
    // "data:image/png;base64,…" of the file's icon drawn at size × size, when the platform can draw one.
    // The icon is drawn on the main thread; other threads wait for it.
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

    // How the disk-usage walk spreads over threads. The rows and sizes are the same whatever is chosen;
    // only the time taken differs.
    struct WalkOptions {
        unsigned threads = 0;          // 0: one per processor, at most 4
        bool spawnEveryFolder = false; // hand every folder to the pool (tests of the merge)
    };
    WalkOptions walkOptions;

    // ---- tree thresholds ----
    static constexpr std::int64_t folderRowBytes = 5'000'000;
    static constexpr std::int64_t fileRowBytes = 50'000'000;
    static constexpr int folderRowLevel = 6;
    static constexpr int itemRowLevel = 7;
    // Whether a folder that is walked (kind 1), a folder measured as a whole (kind 2) or a file (kind 0)
    // at this level below its root and of this size gets a row of its own.
    static bool keepsRow(int kind, int level, std::int64_t bytes);
    // Folders never descended into but measured as a whole: packages by name (see docs/platform.md),
    // and the simulator's disk images.
    static bool isPackageName(std::string_view name);
    static bool measuredWhole(std::string_view path, std::string_view name);

  private:
    Registry& registry_;
    mutable std::mutex lock_; // guards generation_ and activeGeneration_
    long generation_ = 0;
    long activeGeneration_ = 0;
    std::map<std::string, std::int64_t> sizeCache_;          // scan thread only
    // Files with several names the tree has counted in this run, by device and inode: each counts once
    // however many of its names the tree's roots hold. Scan thread only.
    std::set<std::pair<dev_t, ino_t>> countedFiles_;
    std::vector<std::string> exclusions_;                    // scan thread only
    std::map<std::string, SectionBody, std::less<>> bodies_; // set before scans; read on the scan thread
    double weightsDone_ = 0;                                 // scan thread only
    double sectionWeight_ = 0;
    double totalWeight_ = 0.001;
};

// The tree section: the disk-usage rows of the user's own places, or of the target.
Json scanTree(Scanner& scanner);

// The junk section: the catalogue of places, or, with a drive target, the drive catalogue.
Json scanJunk(Scanner& scanner);
Json scanJunkOnDrive(Scanner& scanner, const Drives::Target& target);

} // namespace larkspin
