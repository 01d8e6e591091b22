/*
 * Builds the Places for a profile by reading the environment and, as a fallback, the password
 * database; nothing is made on disk. Small string helpers turn environment values into clean
 * absolute paths: trailing slashes are dropped, and temporary folders have their links resolved.
 * The Mac profile returns early with fixed layouts under home. The Linux profile derives most
 * places from the XDG base folders instead.
 */
#include "platform/places.hpp"

#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace larkspin::platform {

namespace {

std::string env(const char* name) {
    // An unset variable and an empty one both come back as "", so callers test only for emptiness.
    const char* v = std::getenv(name); // NOLINT(concurrency-mt-unsafe): read once at start
    return v ? std::string(v) : std::string();
}

std::string stripTrailingSlashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::string resolved(const std::string& path) {
    char buf[PATH_MAX];
    // realpath fails on a missing path; the path is then kept as given, less trailing slashes,
    // rather than dropped.
    if (realpath(path.c_str(), buf)) return buf;
    return stripTrailingSlashes(path);
}

std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    // Both "tmp" and "/tmp" give "/"; "/x/y/T" gives "/x/y".
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

std::string userName() {
    if (passwd* pw = getpwuid(getuid())) return pw->pw_name; // NOLINT(concurrency-mt-unsafe)
    return env("USER");
}

// An XDG base folder: the variable when it holds an absolute path, else home + fallback.
std::string xdg(const char* variable, const std::string& home, const char* fallback) {
    std::string v = env(variable);
    if (!v.empty() && v[0] == '/') return stripTrailingSlashes(v);
    return home + fallback;
}

} // namespace

std::string_view profileName(Profile p) { return p == Profile::Mac ? "mac" : "linux"; }

std::optional<Profile> parseProfile(std::string_view name) {
    if (name == "mac") return Profile::Mac;
    if (name == "linux") return Profile::Linux;
    return std::nullopt;
}

std::string Places::driveTrashFolder(std::string_view mountPoint) const {
    std::string mount = stripTrailingSlashes(std::string(mountPoint));
    std::string uid = std::to_string(getuid());
    // For example, mount "/Volumes/Disk/" and uid 501 give "/Volumes/Disk/.Trashes/501".
    if (profile == Profile::Mac) return mount + "/.Trashes/" + uid;
    return mount + "/.Trash-" + uid + "/files";
}

Places placesFor(Profile profile, std::optional<std::string> homeOverride) {
    Places p;
    p.profile = profile;
    std::string home = homeOverride ? *homeOverride : env("HOME");
    // The password entry is consulted only when both the override and $HOME are empty.
    if (home.empty())
        if (passwd* pw = getpwuid(getuid())) home = pw->pw_dir; // NOLINT(concurrency-mt-unsafe)
    p.home = stripTrailingSlashes(home);

    if (profile == Profile::Mac) {
        p.dataDir = p.home + "/Library/Application Support/Larkspin";
        p.trashDir = p.home + "/.Trash";
        std::string tmp = env("TMPDIR");
        if (tmp.empty()) tmp = "/tmp";
        p.tempDir = resolved(tmp);
        // If $TMPDIR resolves to "/p/q/T", tempArea is "/p/q" and cacheDir "/p/q/C".
        p.tempArea = parentOf(p.tempDir);
        p.cacheDir = p.tempArea + "/C";
        p.launchAgentsDir = p.home + "/Library/LaunchAgents";
        p.documentsDir = p.home + "/Documents";
        p.downloadsDir = p.home + "/Downloads";
        p.volumeRoots = {"/Volumes"};
        p.appFolders = {"/Applications", p.home + "/Applications"};
        return p;
    }

    std::string dataHome = xdg("XDG_DATA_HOME", p.home, "/.local/share");
    std::string configHome = xdg("XDG_CONFIG_HOME", p.home, "/.config");
    p.dataDir = dataHome + "/larkspin";
    p.trashDir = dataHome + "/Trash/files";
    p.trashInfoDir = dataHome + "/Trash/info";
    // Linux has no per-user temporary folder under a shared parent as a Mac does. The user's runtime
    // folder is the closest thing that is private to the user; /tmp is shared by everyone and is never
    // offered as a place to clean.
    std::string runtime = env("XDG_RUNTIME_DIR");
    // When XDG_RUNTIME_DIR is unset or relative, tempDir and tempArea stay empty.
    if (!runtime.empty() && runtime[0] == '/') {
        p.tempDir = resolved(runtime);
        p.tempArea = p.tempDir;
    }
    p.cacheDir = xdg("XDG_CACHE_HOME", p.home, "/.cache");
    p.launchAgentsDir = configHome + "/systemd/user";
    p.documentsDir = p.home + "/Documents";
    p.downloadsDir = p.home + "/Downloads";
    std::string user = userName();
    p.volumeRoots = {"/media/" + user, "/run/media/" + user};
    p.appFolders = {"/usr/share/applications", dataHome + "/applications"};
    return p;
}

} // namespace larkspin::platform
