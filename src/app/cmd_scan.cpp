// scan and cancel, and the storage history that scans and the start-up snapshot feed.
#include "app/commands.hpp"
#include "base/clock.hpp"
#include "scan/drives.hpp"
#include "scan/guard.hpp"
#include "scan/scanner.hpp"
#include "store/store.hpp"

#include <algorithm>
#include <mutex>

namespace larkspin::commands {

namespace {

constexpr std::string_view kUnavailableMessage = "That drive or folder isn't available any more. It may have "
                                                 "been disconnected. Choose it again from the menu.";
constexpr std::string_view kDisappearedMessage =
    "The drive or folder disappeared during the scan, so it "
    "stopped. Nothing was changed. Connect it again and scan once "
    "more.";
constexpr std::string_view kCancelledMessage = "cancelled";

constexpr std::string_view kStorageHistory = "storage.json";
constexpr std::size_t kStorageKeep = 400;
constexpr long long kStorageMergeSeconds = 43'200;
constexpr std::size_t kStorageFolders = 10;

// Reading, changing and writing the history back is one step; a scan and a start-up snapshot may record
// at the same time from different queues.
std::mutex storageLock;

bool isSection(std::string_view name) {
    return std::find(Scanner::sectionOrder.begin(), Scanner::sectionOrder.end(), name) !=
           Scanner::sectionOrder.end();
}

// The known section names of the request, in the page's order, each once.
std::vector<std::string> requestedSections(const Json& args) {
    std::vector<std::string> out;
    for (const auto& value : Bridge::array(args, "sections")) {
        if (!value.is_string())
            continue;
        const auto& name = value.get_ref<const std::string&>();
        if (isSection(name) && std::find(out.begin(), out.end(), name) == out.end())
            out.push_back(name);
    }
    return out;
}

// A drive may be scanned for everything that lives on a disk of its own; a picked folder only for its
// tree and its duplicates.
bool allowedFor(const Drives::Target& target, std::string_view section) {
    if (target.kind == "drive")
        return section == "tree" || section == "junk" || section == "apps" || section == "dup";
    return section == "tree" || section == "dup";
}

std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return {};
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// The largest folders (and packages) directly inside the tree's roots, by their path with the home folder
// written "~", in megabytes.
Json largestFolders(const Json& tree, const std::string& home) {
    const Json roots = json::array(tree, "roots");
    std::vector<std::pair<std::string, double>> found;
    for (const auto& row : json::array(tree, "rows")) {
        if (!row.is_array() || row.size() != 3 || !row[0].is_string() || !row[1].is_number() ||
            !row[2].is_number_integer() || row[2].get<int>() == 0)
            continue;
        const auto& path = row[0].get_ref<const std::string&>();
        std::string parent = parentOf(path);
        if (std::find(roots.begin(), roots.end(), Json(parent)) == roots.end())
            continue;
        std::string name = path;
        if (!home.empty() && Guard::isInside(path, home))
            name = "~" + path.substr(home.size());
        found.emplace_back(std::move(name), row[1].get<double>());
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (found.size() > kStorageFolders)
        found.resize(kStorageFolders);
    Json out = Json::object();
    for (auto& [name, mb] : found)
        out[name] = mb;
    return out;
}

// The scan itself, on the scan queue.
Result<Json> runScan(Bridge& bridge, std::vector<std::string> sections, const std::string& targetId) {
    // Looked up here rather than on the main thread: finding the drives may run system tools.
    auto looked = lookUpTarget(targetId);
    if (!looked)
        return Result<Json>::failure(looked.error().message);
    std::optional<Drives::Target> target = looked.value();
    if (target)
        std::erase_if(sections, [&](const std::string& name) { return !allowedFor(*target, name); });

    Scanner& scanner = bridge.scanner();
    std::vector<std::string> sent; // scan thread only
    if (sections.size() >= 2) {
        scanner.onSection = [&bridge, &sent](const std::string& name, const Json& value) {
            bridge.emit("section", Json{{"name", name}, {"data", value}});
            sent.push_back(name);
        };
    }
    struct DropCallback {
        Scanner& scanner;
        ~DropCallback() { scanner.onSection = nullptr; }
    } drop{scanner};

    Json result;
    try {
        result = scanner.run(sections, target);
    } catch (const Cancelled&) {
        return Result<Json>::failure(std::string(kCancelledMessage));
    } catch (const TargetGone&) {
        return Result<Json>::failure(std::string(kDisappearedMessage));
    } catch (const BridgeError& error) {
        return Result<Json>::failure(error.message);
    }

    if (result.contains("tree")) {
        // A target's folders are not the startup disk's: only a whole-disk tree adds its folders.
        std::optional<Json> folders;
        if (!target)
            folders = largestFolders(result["tree"], scanner.home);
        recordStorage(json::object(result, "volume"), folders);
    }
    for (const auto& name : sent)
        result.erase(name);
    result["sent"] = sent;
    return result;
}

} // namespace

Result<std::optional<Drives::Target>> lookUpTarget(const std::string& targetId) {
    if (targetId.empty() || targetId == "mac")
        return std::optional<Drives::Target>();
    auto target = Drives::target(targetId);
    if (!target)
        return Result<std::optional<Drives::Target>>::failure(std::string(kUnavailableMessage));
    if (auto problem = Drives::readProblem(*target))
        return Result<std::optional<Drives::Target>>::failure(*problem);
    return std::optional<Drives::Target>(*target);
}

void recordStorage(const Json& volume, const std::optional<Json>& folders) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(clock::now().time_since_epoch()).count();
    std::lock_guard lock(storageLock);
    Json list = Store::history(kStorageHistory);
    bool merged = false;
    if (!list.empty()) {
        Json& last = list.back();
        auto t = last.find("t");
        if (t != last.end() && t->is_number() &&
            static_cast<double>(now) - t->get<double>() < kStorageMergeSeconds) {
            for (const char* key : {"free", "used"}) {
                auto value = volume.find(key);
                if (value != volume.end() && value->is_number())
                    last[key] = *value;
                else
                    last.erase(key);
            }
            if (folders)
                last["folders"] = *folders;
            merged = true;
        }
    }
    if (!merged) {
        Json entry = {{"t", now},
                      {"free", json::number(volume, "free")},
                      {"used", json::number(volume, "used")},
                      {"total", json::number(volume, "total")}};
        if (folders)
            entry["folders"] = *folders;
        list.push_back(std::move(entry));
    }
    if (list.size() > kStorageKeep)
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kStorageKeep));
    Store::write(kStorageHistory, list);
}

void addScan(Bridge::Table& table) {
    table["scan"] = [](Bridge& bridge, const Json& args, const Reply& done) {
        auto sections = requestedSections(args);
        std::string target = Bridge::str(args, "target");
        bridge.submit(Bridge::Queue::Scan, done, [&bridge, sections = std::move(sections), target]() {
            return runScan(bridge, sections, target);
        });
    };

    // Answers at once: the running scan stops at its next checkpoint and fails with "cancelled".
    table["cancel"] = [](Bridge& bridge, const Json&, const Reply& done) {
        bridge.scanner().cancel();
        done.ok(true);
    };
}

} // namespace larkspin::commands
