// A real racing process against the engine's moves: while a clean, a put back, an organise and its undo
// run, another process swaps the folder holding the items with a link to a folder outside the allowed
// places (renameat2 with RENAME_EXCHANGE, as fast as it can). Nothing outside may move, nothing may
// land outside, and every item must be back where it was once the race is over.
//
// The default run races for a few seconds per case; scripts/stress-race.sh sets LARKSPIN_RACE_SECONDS
// for a long run and prints the figures.
#include "platform/fake/fake_keychain.hpp"
#include "platform/fake/fake_scripts.hpp"
#include "platform/fake/fake_volumes.hpp"
#include "platform/fake/fake_workspace.hpp"
#include "platform/services.hpp"
#include "platform/trash.hpp"
#include "scan/organise.hpp"
#include "scan/system_tools.hpp"
#include "store/integrity.hpp"
#include "store/registry.hpp"
#include "store/vault.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace larkspin;
namespace fs = std::filesystem;
using platform::Profile;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int itemCount = 200;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string itemName(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    return name;
}

double raceSeconds() {
    const char* text = std::getenv("LARKSPIN_RACE_SECONDS");
    double seconds = text ? std::atof(text) : 0;
    return seconds > 0 ? seconds : 1.0;
}

// The racing process: swaps two names until stopped, then leaves them as they were.
class Swapper {
  public:
    Swapper(const std::string& a, const std::string& b) {
        const std::string program = std::string(LARKSPIN_BIN_DIR) + "/larkspin-link-swapper";
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(a.c_str()),
                                const_cast<char*>(b.c_str()), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
    }
    ~Swapper() { stop(); }
    bool running() const { return pid_ > 0; }

    // Stops it and answers how many swaps it made; -1 when it failed.
    long long stop() {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        std::string text;
        char buffer[64];
        for (ssize_t n; (n = read(out_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        close(out_);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
        return std::atoll(text.c_str());
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
};

struct Figures {
    long long moveAttempts = 0; // moves asked of the engine while the swapper ran
    long long moved = 0;        // of those, done
    long long refused = 0;      // of those, refused or failed
    long long swaps = 0;
    long long caughtAtMove = 0; // refused by the move itself: the swap came after the guard's check
    int rounds = 0;
};

class Race : public ::testing::TestWithParam<Profile> {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/larkspin-race-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        char real[PATH_MAX];
        ASSERT_NE(realpath(pattern, real), nullptr);
        root = real;
        home = root + "/home";
        fs::create_directories(home);
        places = platform::placesFor(GetParam(), home);
        if (GetParam() == Profile::Linux) {
            places.dataDir = home + "/.local/share/larkspin";
            places.trashDir = home + "/.local/share/Trash/files";
            places.trashInfoDir = home + "/.local/share/Trash/info";
            places.cacheDir = home + "/.cache";
            places.tempDir = places.tempArea = root + "/run/user/1000";
            places.volumeRoots = {root + "/media"};
        } else {
            places.tempArea = root + "/private/var/folders/xy/abc123";
            places.tempDir = places.tempArea + "/T";
            places.cacheDir = places.tempArea + "/C";
            places.volumeRoots = {root + "/Volumes"};
        }
        platform::Platform p;
        p.places = places;
        p.services.keychain = std::make_shared<platform::fake::FakeKeychain>();
        p.services.scripts = std::make_shared<platform::fake::FakeScripts>();
        p.services.volumes = std::make_shared<platform::fake::FakeVolumes>();
        p.services.workspace = std::make_shared<platform::fake::FakeWorkspace>();
        platform::install(p);
        Integrity::resetForTesting();
        Vault::resetForTesting();
        outside = root + "/outside/box";
        link = root + "/outside/link";
    }

    void TearDown() override {
        platform::install({});
        Integrity::resetForTesting();
        Vault::resetForTesting();
        fs::remove_all(root);
    }

    // box (inside an allowed place) holds every item; the folder outside holds the even-numbered names
    // too, so that a move redirected through the link finds a file of the same name to take, and the
    // odd ones are free, so that a move back redirected through it would land there.
    void arrange(const std::string& folder) {
        box = folder;
        for (int i = 0; i < itemCount; ++i) {
            writeFile(box + "/" + itemName(i), "inside " + itemName(i));
            if (i % 2 == 0) writeFile(outside + "/" + itemName(i), "outside " + itemName(i));
        }
        fs::create_directory_symlink(outside, link);
    }

    std::vector<std::string> items() const {
        std::vector<std::string> out;
        for (int i = 0; i < itemCount; ++i) out.push_back(box + "/" + itemName(i));
        return out;
    }

    // The folder outside is exactly as arranged: nothing taken, nothing added, nothing changed.
    void expectOutsideUntouched(const std::string& when) {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(outside)) names.insert(entry.path().filename().string());
        std::set<std::string> expected;
        for (int i = 0; i < itemCount; i += 2) expected.insert(itemName(i));
        EXPECT_EQ(names, expected) << when;
        for (int i = 0; i < itemCount; i += 2)
            EXPECT_EQ(readFile(outside + "/" + itemName(i)), "outside " + itemName(i)) << when;
    }

    // Nothing that came from outside is anywhere below folder.
    void expectNothingFromOutsideIn(const std::string& folder, const std::string& when) {
        if (!fs::exists(folder)) return;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            EXPECT_NE(readFile(entry.path().string()).rfind("outside", 0), 0u) << entry.path() << " " << when;
        }
    }

    // Every item back in box with its own content.
    void expectAllBack(const std::string& when) {
        for (int i = 0; i < itemCount; ++i)
            EXPECT_EQ(readFile(box + "/" + itemName(i)), "inside " + itemName(i)) << when;
    }

    SystemTools::Found found() {
        return {[this](const std::string& p) { return registry.hasPath(p); },
                [this](const std::vector<std::string>& paths) { registry.forgetPaths(paths); }};
    }

    void report(const char* what, const Figures& f) {
        std::cout << "[ race    ] " << (GetParam() == Profile::Linux ? "linux " : "mac ") << what << ": "
                  << f.rounds << " rounds, " << f.moveAttempts << " moves under the race (" << f.moved
                  << " done, " << f.refused << " refused";
        if (f.caughtAtMove > 0) std::cout << ", " << f.caughtAtMove << " of them by the move after the guard had passed";
        std::cout << "), " << f.swaps << " swaps\n";
    }

    std::string root, home, outside, link, box;
    platform::Places places;
    Registry registry;
};

INSTANTIATE_TEST_SUITE_P(Profiles, Race, ::testing::Values(Profile::Linux, Profile::Mac),
                         [](const auto& p) { return p.param == Profile::Linux ? "Linux" : "Mac"; });

TEST_P(Race, CleanAndPutBackNeverReachOutside) {
    arrange(home + "/Library/Caches/box");
    Figures figures;
    const auto deadline = Clock::now() + std::chrono::duration<double>(raceSeconds());
    while (Clock::now() < deadline || figures.rounds == 0) {
        const std::string batch = "round" + std::to_string(100000 + ++figures.rounds);
        registry.addPaths(items());
        Swapper swapper(box, link);
        ASSERT_TRUE(swapper.running());
        Json cleaned = SystemTools::trash(items(), true, batch, found());
        Json back = SystemTools::putBack(batch);
        long long swaps = swapper.stop();
        ASSERT_GE(swaps, 0) << "the swapper failed";
        figures.swaps += swaps;
        figures.moveAttempts += itemCount + cleaned["moved"].size();
        figures.moved += static_cast<long long>(cleaned["moved"].size()) + back.value("restored", 0LL);
        figures.refused += static_cast<long long>(cleaned["failed"].size()) + back.value("failed", 0LL) +
                           back.value("taken", 0LL) + back.value("gone", 0LL);
        for (const auto& f : cleaned["failed"]) {
            const std::string error = f["error"].get<std::string>();
            figures.caughtAtMove += error.find("a link stands on the way") != std::string::npos ||
                                    error.find("swapped for another") != std::string::npos;
        }

        const std::string when = "round " + std::to_string(figures.rounds);
        expectOutsideUntouched(when);
        expectNothingFromOutsideIn(places.trashDir, when);
        // With the swapper stopped, what put back could not bring is brought now (its failed items form
        // a clean of their own), and every item must be back.
        for (int tries = 0; tries < 5; ++tries) {
            Json last = SystemTools::lastClean();
            if (!last.contains("batch")) break;
            SystemTools::putBack(last["batch"].get<std::string>());
        }
        expectAllBack(when);
        if (HasFailure()) break;
    }
    report("clean and put back", figures);
    EXPECT_GT(figures.swaps, 0);
}

TEST_P(Race, OrganiseAndUndoNeverReachOutside) {
    arrange(home + "/Documents/box");
    const std::string sorted = home + "/Documents/Sorted";
    fs::create_directories(sorted);
    Figures figures;
    const auto deadline = Clock::now() + std::chrono::duration<double>(raceSeconds());
    while (Clock::now() < deadline || figures.rounds == 0) {
        ++figures.rounds;
        Json ops = Json::array();
        for (const auto& item : items()) ops.push_back(Json{{"src", item}, {"dstDir", sorted}});
        registry.setPlan("nested", Json{{"ops", ops}});
        Swapper swapper(box, link);
        ASSERT_TRUE(swapper.running());
        auto result = SystemTools::organise(registry, "nested");
        ASSERT_TRUE(result.ok()) << result.message();
        Json undone = SystemTools::undoLastOrganise();
        long long swaps = swapper.stop();
        ASSERT_GE(swaps, 0) << "the swapper failed";
        figures.swaps += swaps;
        const Json& moved = result.value()["moved"];
        figures.moveAttempts += itemCount + static_cast<long long>(moved.size());
        figures.moved += static_cast<long long>(moved.size()) + undone.value("restored", 0LL);
        figures.refused += static_cast<long long>(result.value()["failed"].size() + undone["failed"].size());

        const std::string when = "round " + std::to_string(figures.rounds);
        expectOutsideUntouched(when);
        expectNothingFromOutsideIn(sorted, when);
        // What undo could not bring back meanwhile lies in Sorted under its own name; the swapper is
        // stopped, so it goes back by hand before the next round.
        for (const auto& entry : fs::directory_iterator(sorted))
            fs::rename(entry.path(), box + "/" + entry.path().filename().string());
        expectAllBack(when);
        if (HasFailure()) break;
    }
    report("organise and undo", figures);
    EXPECT_GT(figures.swaps, 0);
}

TEST_P(Race, ThePrimitivesHoldWhereARenameByPathIsRedirected) {
    // The moves themselves, without the guard's check in front that catches most swaps first: a rename by
    // path (what the engine did before) must be caught taking files from outside, or the race proves
    // nothing; moveToTrash and moveItem, both ways, must never be.
    arrange(home + "/Library/Caches/box");
    const std::string landing = root + "/landing";
    fs::create_directories(landing);
    const auto seconds = std::chrono::duration<double>(raceSeconds());
    const bool longRun = std::getenv("LARKSPIN_RACE_SECONDS") != nullptr;
    auto fromOutside = [](const std::string& path) { return readFile(path).rfind("outside", 0) == 0; };
    // With the swapper stopped: every item back in box, every outside file back outside, by content.
    auto restore = [&](const std::string& folder) {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            std::string text = readFile(entry.path().string());
            std::string name = text.substr(text.find(' ') + 1);
            fs::rename(entry.path(), (text.rfind("outside", 0) == 0 ? outside : box) + "/" + name);
        }
    };

    long long attempts = 0, redirected = 0;
    {
        Swapper swapper(box, link);
        ASSERT_TRUE(swapper.running());
        const auto deadline = Clock::now() + seconds;
        while (Clock::now() < deadline && (redirected < 100 || longRun)) {
            for (int i = 0; i < itemCount; i += 2) {
                const std::string to = landing + "/" + std::to_string(attempts++);
                if (platform::renameNoReplace(box + "/" + itemName(i), to) != 0) continue;
                if (fromOutside(to)) {
                    ++redirected;
                    fs::rename(to, outside + "/" + itemName(i)); // outside's own path is never swapped
                }
            }
        }
        ASSERT_GE(swapper.stop(), 0);
    }
    restore(landing);
    std::cout << "[ race    ] control, rename by path: " << redirected << " of " << attempts
              << " moves took a file from outside\n";
    EXPECT_GT(redirected, 0);
    expectOutsideUntouched("after the control");
    expectAllBack("after the control");

    // Each item goes into the Trash (odd passes: into landing with moveItem) and back with moveItem, all
    // under the race; one that could not come back is tried again on the next pass.
    Figures toTrash, moved;
    std::map<int, std::string> away;
    {
        Swapper swapper(box, link);
        ASSERT_TRUE(swapper.running());
        const auto deadline = Clock::now() + seconds;
        for (int pass = 0; Clock::now() < deadline && !HasFailure(); ++pass) {
            for (int i = 0; i < itemCount; ++i) {
                const std::string item = box + "/" + itemName(i);
                if (auto it = away.find(i); it != away.end()) {
                    ++moved.moveAttempts;
                    if (platform::moveItem(it->second, item) == 0) {
                        ++moved.moved;
                        away.erase(it);
                    } else {
                        ++moved.refused;
                    }
                    continue;
                }
                std::string landed;
                if (pass % 2 == 0) {
                    ++toTrash.moveAttempts;
                    auto r = platform::moveToTrash(places, item);
                    (r.ok() ? toTrash.moved : toTrash.refused) += 1;
                    if (r.ok()) landed = r.value();
                } else {
                    ++moved.moveAttempts;
                    std::string to = landing + "/" + std::to_string(moved.moveAttempts);
                    bool ok = platform::moveItem(item, to) == 0;
                    (ok ? moved.moved : moved.refused) += 1;
                    if (ok) landed = to;
                }
                if (landed.empty()) continue;
                if (fromOutside(landed)) ADD_FAILURE() << "taken from outside: " << landed;
                away[i] = landed;
            }
        }
        toTrash.swaps = swapper.stop();
        ASSERT_GE(toTrash.swaps, 0);
    }
    expectOutsideUntouched("after the moves");
    restore(landing);
    restore(places.trashDir);
    expectAllBack("after the moves");
    std::cout << "[ race    ] " << (GetParam() == Profile::Linux ? "linux" : "mac") << " primitives alone: moveToTrash "
              << toTrash.moveAttempts << " (" << toTrash.moved << " done), moveItem " << moved.moveAttempts << " ("
              << moved.moved << " done), " << toTrash.swaps << " swaps\n";
}

} // namespace
