// The "dup" section of a scan: files with identical content in the user's own folders (or in the scan
// target), the copy proposed to keep in each group, and the space removing the others would free. It
// only reports; removal goes through the clean command with the paths the user ticks.
//
// Files are first grouped by exact size. The files of one size are then read side by side and compared
// block by block, the first and last 64 KiB first, which tells almost every non-duplicate apart after a
// block or two; the files still together at the end are identical in every byte. A size group too large
// to be read side by side is first split by a fingerprint of its files' first and last 64 KiB, and the
// files of one fingerprint are then compared as above or by digests of their whole content. Two files
// that differ anywhere are never a group.
#pragma once

#include "base/json.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace larkspin {

class Scanner;

namespace duplicates {

// Folder names whose contents are never searched: build and package folders legitimately hold
// identical files that the user should not be offered to remove.
inline constexpr std::array<std::string_view, 21> skipFolders = {"node_modules", "bower_components",
                                                                 "vendor",       "Pods",
                                                                 "Carthage",     "DerivedData",
                                                                 ".build",       "build",
                                                                 "dist",         "target",
                                                                 ".gradle",      "venv",
                                                                 ".venv",        "site-packages",
                                                                 "__pycache__",  ".tox",
                                                                 ".git",         ".svn",
                                                                 ".hg",          ".cargo",
                                                                 ".rustup"};

// The fingerprint covers the first 64 KiB, and the last 64 KiB too for files larger than twice that.
inline constexpr std::int64_t fingerprintBytes = 65'536;

// Paths containing one of these hold copies that are proposed for removal before copies elsewhere.
inline constexpr std::array<std::string_view, 3> lesserPlaces = {"/Downloads/", "/Desktop/", "/.Trash/"};

// How the whole-content confirmation runs. The groups found are the same whatever is chosen; only the
// time and memory taken differ.
struct Options {
    // Threads that confirm size groups side by side, the scan thread among them (at least 1).
    unsigned threads = 2;
    // A group of at most this many files is compared byte by byte, all its files read side by side, one
    // block of each at a time. A larger group would hold too many files open and too many blocks in
    // memory: it is split by fingerprints first, and a set of equal fingerprints still larger than this
    // has each of its files read alone and summarised by a full SHA-256 digest.
    std::size_t compareAtOnce = 32;
    // Bytes of each file compared at a time side by side (a set splits, and a cancel is noticed, between
    // two blocks), and read at a time where a file is read rather than mapped (digests, fingerprints,
    // file systems that cannot map). Small blocks that stay in the processor's cache while they are
    // compared cost least: on the benchmark set 64 KiB took less processor time than 256 KiB and 1 MiB.
    std::size_t blockBytes = std::size_t{1} << 16;
    // Called before each block of a size group is compared side by side, with the block's offset, on the
    // thread that compares (tests change files there).
    std::function<void(std::int64_t offset)> beforeBlock = nullptr;
};

// The fingerprint of a file of `size` bytes: lower-case hex SHA-256 over its first 65,536 bytes and,
// above 131,072 bytes, its last 65,536 bytes. Nothing when the file cannot be opened or fully read.
std::optional<std::string> fingerprint(const std::string& path, std::int64_t size);

} // namespace duplicates

// The duplicate groups, largest "reclaim" first: {"name", "mb", "files": [[path, modified, created]…],
// "keep", "reclaim"}. Every reported path is registered with the scanner's registry. Reads the
// scanner's dupMinBytes, exclusions, target and home. Runs on the scan thread; throws Cancelled.
Json scanDuplicates(Scanner& scanner);
Json scanDuplicates(Scanner& scanner, const duplicates::Options& options);

} // namespace larkspin
