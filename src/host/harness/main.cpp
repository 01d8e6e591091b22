// larkspin-harness: the real bridge and engines without a window. One JSON envelope per line on stdin,
// one JSON line per reply or event on stdout (docs/harness.md).
#include "app/bridge.hpp"
#include "host/harness/vuln_options.hpp"
#include "base/clock.hpp"
#include "base/queue.hpp"
#include "platform/admin_script.hpp"
#include "platform/fake/fake_admin.hpp"
#include "platform/fake/fake_auth.hpp"
#include "platform/fake/fake_folder_picker.hpp"
#include "platform/fake/fake_keychain.hpp"
#include "platform/fake/fake_metadata.hpp"
#include "platform/fake/fake_power.hpp"
#include "platform/fake/fake_scripts.hpp"
#include "platform/fake/fake_workspace.hpp"
#include "platform/linux/kernel.hpp"
#include "platform/linux/metadata.hpp"
#include "platform/linux/mounts.hpp"
#include "platform/places.hpp"
#include "platform/services.hpp"
#include "scan/scanner.hpp"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace larkspin;

namespace {

constexpr std::string_view usage =
    "usage: larkspin-harness [--profile mac|linux] [--auth approve|cancel|unavailable]\n"
    "                        [--keychain FILE] [--power charger|charger:PERCENT|battery:PERCENT[:low]]\n"
    "                        [--finder ok|cancel|fail]\n"
    "                        [--pick-folder PATH] [--pause-before-section tree|junk:FILE]\n"
    "                        [--metadata FILE] [--admin approve|cancel|fail] [--admin-log FILE]\n"
    "                        [--keychain-access ok|refuse]\n"
    "                        [--trust-ca FILE] [--feeds FILE]\n"
    "Reads one JSON request per line on stdin and writes replies and events as JSON lines on stdout.\n"
    "See docs/harness.md.\n";

struct Options {
    platform::Profile profile = platform::Profile::Mac;
    platform::OwnerAuth::Outcome auth = platform::OwnerAuth::Outcome::Approved;
    std::optional<std::string> keychain;
    bool keychainRefuses = false; // every keychain call is denied: no sealing key
    platform::Power::Source power;
    bool lowPower = false;
    std::optional<std::string> pickFolder; // what the folder picker answers; none: the user cancels
    std::optional<std::string> metadata;   // the usage fixture of the fake metadata index; none: no index
    platform::fake::FakeScripts::Finder finder = platform::fake::FakeScripts::Finder::Ok;
    platform::fake::FakeAdmin::Mode admin = platform::fake::FakeAdmin::Mode::Approve;
    std::optional<std::string> adminLog; // where each privileged request is appended as a JSON line
    // Test-only: every scan that runs this section waits before it until the file exists.
    std::optional<std::pair<std::string, std::string>> pauseBefore;
    harness::VulnOptions vuln; // --trust-ca, --feeds
};

// "NAME:FILE", where NAME is a section whose body the scanner has built in.
bool parsePause(std::string_view text, Options& o) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon + 1 == text.size())
        return false;
    std::string_view name = text.substr(0, colon);
    if (name != "tree" && name != "junk")
        return false;
    o.pauseBefore = std::make_pair(std::string(name), std::string(text.substr(colon + 1)));
    return true;
}

std::optional<int> percentOf(std::string_view text) {
    int value = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 100)
        return std::nullopt;
    return value;
}

// "charger", "charger:N", "battery:N" or "battery:N:low".
bool parsePower(std::string_view text, Options& o) {
    platform::Power::Source s;
    if (text == "charger") {
        o.power = s;
        return true;
    }
    bool battery = text.rfind("battery:", 0) == 0;
    bool charger = text.rfind("charger:", 0) == 0;
    if (!battery && !charger)
        return false;
    std::string_view rest = text.substr(8);
    bool low = false;
    if (battery && rest.size() > 4 && rest.substr(rest.size() - 4) == ":low") {
        low = true;
        rest.remove_suffix(4);
    }
    auto percent = percentOf(rest);
    if (!percent)
        return false;
    s.present = true;
    s.percent = *percent;
    s.onBattery = battery;
    s.charging = charger && *percent < 100;
    o.power = s;
    o.lowPower = low;
    return true;
}

std::optional<Options> parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h")
            return std::nullopt;
        if (i + 1 >= argc)
            return std::nullopt;
        std::string_view value = argv[++i];
        if (bool ok = true; harness::parseVulnOption(arg, value, o.vuln, ok)) {
            if (!ok)
                return std::nullopt;
        } else if (arg == "--profile") {
            auto profile = platform::parseProfile(value);
            if (!profile)
                return std::nullopt;
            o.profile = *profile;
        } else if (arg == "--auth") {
            if (value == "approve")
                o.auth = platform::OwnerAuth::Outcome::Approved;
            else if (value == "cancel")
                o.auth = platform::OwnerAuth::Outcome::Cancelled;
            else if (value == "unavailable")
                o.auth = platform::OwnerAuth::Outcome::Unavailable;
            else
                return std::nullopt;
        } else if (arg == "--keychain") {
            if (value.empty())
                return std::nullopt;
            o.keychain = std::string(value);
        } else if (arg == "--keychain-access") {
            if (value == "ok")
                o.keychainRefuses = false;
            else if (value == "refuse")
                o.keychainRefuses = true;
            else
                return std::nullopt;
        } else if (arg == "--finder") {
            if (value == "ok")
                o.finder = platform::fake::FakeScripts::Finder::Ok;
            else if (value == "cancel")
                o.finder = platform::fake::FakeScripts::Finder::Cancel;
            else if (value == "fail")
                o.finder = platform::fake::FakeScripts::Finder::Fail;
            else
                return std::nullopt;
        } else if (arg == "--admin") {
            if (value == "approve")
                o.admin = platform::fake::FakeAdmin::Mode::Approve;
            else if (value == "cancel")
                o.admin = platform::fake::FakeAdmin::Mode::Cancel;
            else if (value == "fail")
                o.admin = platform::fake::FakeAdmin::Mode::Fail;
            else
                return std::nullopt;
        } else if (arg == "--admin-log") {
            if (value.empty())
                return std::nullopt;
            o.adminLog = std::string(value);
        } else if (arg == "--pick-folder") {
            o.pickFolder = std::string(value);
        } else if (arg == "--metadata") {
            if (value.empty())
                return std::nullopt;
            o.metadata = std::string(value);
        } else if (arg == "--pause-before-section") {
            if (!parsePause(value, o))
                return std::nullopt;
        } else if (arg == "--power") {
            if (!parsePower(value, o))
                return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    return o;
}

// The harness's main loop: jobs posted to the main thread wait here until the main thread runs them.
class MainLoop {
  public:
    void push(Job job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }
    Job pop() {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        return job;
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_; // guarded by mutex_
};

// Test-only: the section's body first waits until the file exists, so that a test can act between two
// sections (unplug the scanned drive, say) while the scan reliably stands still. The section before it
// has finished and its "section" event has been sent by then. The body is plugged in through the
// scanner's section table, in place of the built-in one, which it then runs unchanged.
void pauseBeforeSection(Scanner& scanner, const std::string& section, const std::string& file) {
    Scanner::SectionBody builtIn = [section](Scanner& s) -> std::optional<Json> {
        return section == "tree" ? scanTree(s) : scanJunk(s);
    };
    scanner.setSection(section, [section, file, builtIn](Scanner& s) -> std::optional<Json> {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) {
            (void)std::fprintf(stderr, "larkspin-harness: the scan waits before section %s until %s exists\n",
                               section.c_str(), file.c_str());
            while (::stat(file.c_str(), &st) != 0) {
                s.checkCancelled(); // a cancel while waiting ends the scan as at any checkpoint
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return builtIn(s);
    });
}

// A reader that has gone away cannot be told anything; the line is lost and the harness carries on.
void writeLine(const std::string& line) {
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
    (void)std::fputc('\n', stdout);
    (void)std::fflush(stdout);
}

// How much input the harness holds. The reader stops reading while the main thread has more than
// aheadLimit bytes of lines still to take in, or while the requests taken in and not yet answered hold
// more than heldLimit bytes or number more than inFlightLimit; a single line always goes ahead when
// nothing is held. So a flood of input waits in the pipe instead of in memory, and a request never waits
// for another one that cannot be read.
class Backlog {
  public:
    static constexpr std::size_t aheadLimit = 4u << 20;
    static constexpr std::size_t heldLimit = 16u << 20;
    static constexpr long long inFlightLimit = 1024;

    // Reader: waits until a line of this many bytes may be handed over.
    void admit(std::size_t bytes) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] {
            bool ahead = ahead_ == 0 || ahead_ + bytes <= aheadLimit;
            bool held = held_ == 0 || (held_ + bytes <= heldLimit && inFlight_ < inFlightLimit);
            return ahead && held;
        });
        ahead_ += bytes;
    }
    // Main thread: a line was taken in; answered says a reply will follow, holding its bytes till then.
    void taken(std::size_t bytes, bool answered) {
        {
            std::lock_guard lock(mutex_);
            ahead_ -= bytes;
            if (answered) {
                held_ += bytes;
                ++inFlight_;
            }
        }
        room_.notify_all();
    }
    // Main thread: a request was answered.
    void answered(std::size_t bytes) {
        {
            std::lock_guard lock(mutex_);
            held_ -= bytes;
            --inFlight_;
        }
        room_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable room_;
    std::size_t ahead_ = 0;     // guarded by mutex_
    std::size_t held_ = 0;      // guarded by mutex_
    long long inFlight_ = 0;    // guarded by mutex_
};

// Cuts stdin into lines, read in blocks. A line longer than the bridge's request limit is not kept: only
// its start, enough to read its id and command, goes on, marked as cut short, and the rest is skipped
// as it arrives.
template <typename Deliver>
void readLines(Backlog& backlog, Deliver deliver) {
    std::string line;
    bool cut = false;
    auto finish = [&] {
        backlog.admit(line.size());
        deliver(std::move(line), !cut);
        line = std::string();
        cut = false;
    };
    std::vector<char> block(64u << 10);
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view rest(block.data(), static_cast<std::size_t>(n));
        while (!rest.empty()) {
            auto end = rest.find('\n');
            std::string_view piece = rest.substr(0, end);
            if (!cut) {
                if (line.size() + piece.size() > Bridge::maxRequestBytes) {
                    std::size_t keep = std::min(Bridge::headBytes, line.size() + piece.size());
                    if (line.size() < keep) line.append(piece.substr(0, keep - line.size()));
                    line.resize(keep);
                    line.shrink_to_fit();
                    cut = true;
                } else {
                    line.append(piece);
                }
            }
            if (end == std::string_view::npos) break;
            finish();
            rest.remove_prefix(end + 1);
        }
    }
    if (!line.empty() || cut) finish();
}

} // namespace

int main(int argc, char** argv) {
    auto options = parseOptions(argc, argv);
    if (!options) {
        (void)std::fputs(std::string(usage).c_str(), stderr);
        return 2;
    }
    const char* homeVar = std::getenv("HOME"); // NOLINT(concurrency-mt-unsafe): read before any thread starts
    if (!homeVar || homeVar[0] != '/') {
        (void)std::fputs("larkspin-harness: HOME must be an absolute path\n", stderr);
        return 2;
    }
    std::string home = homeVar;
    // The keychain file stays outside the data folder, so erasing or replacing that folder keeps the
    // sealing key, as a real keychain would.
    std::string keychainFile =
        options->keychain ? *options->keychain : home + "/.larkspin-harness-keychain.json";

    // Read once at start, so the fixture's relative dates ("daysAgo") count from this run.
    std::shared_ptr<platform::MetadataIndex> metadata =
        std::make_shared<platform::linux_os::NoMetadataIndex>();
    if (options->metadata) {
        auto index = platform::fake::FakeMetadataIndex::fromFile(*options->metadata, clock::now());
        if (!index) {
            (void)std::fprintf(stderr, "larkspin-harness: %s\n", index.message().c_str());
            return 2;
        }
        metadata = index.value();
    }

    platform::Platform p;
    p.places = platform::placesFor(options->profile, home);
    p.services.metadata = std::move(metadata);
    auto keychain = std::make_shared<platform::fake::FakeKeychain>(keychainFile);
    keychain->setRefusing(options->keychainRefuses);
    p.services.keychain = std::move(keychain);
    p.services.ownerAuth = std::make_shared<platform::fake::FakeAuth>(options->auth);
    p.services.workspace = std::make_shared<platform::fake::FakeWorkspace>();
    p.services.power = std::make_shared<platform::fake::FakePower>(options->power, options->lowPower);
    p.services.kernel = std::make_shared<platform::linux_os::ProcKernelFigures>();
    // The machine's real mount table, read only where drives are mounted (the test world mounts its drive
    // under /Volumes).
    platform::linux_os::MountTableOptions mounts;
    mounts.within = p.places.volumeRoots;
    p.services.volumes = std::make_shared<platform::linux_os::MountTable>(std::move(mounts));
    p.services.folderPicker = std::make_shared<platform::fake::FakeFolderPicker>(options->pickFolder);
    p.services.scripts = std::make_shared<platform::fake::FakeScripts>(options->finder);
    // The mac profile goes through the scripting host's "do shell script" source, read back by the fake
    // host; the linux profile hands command and prompt over as they are, as its real step does.
    auto admin = std::make_shared<platform::fake::FakeAdmin>(options->admin, options->adminLog);
    if (options->profile == platform::Profile::Mac)
        p.services.admin =
            std::make_shared<platform::ScriptedAdmin>(std::make_shared<platform::fake::FakeAppleScript>(admin));
    else
        p.services.admin = admin;
    platform::install(std::move(p));
    if (!harness::installVulnOptions(options->vuln))
        return 2;

    MainLoop loop;
    MainThread::install([&loop](Job job) { loop.push(std::move(job)); });

    // Main thread only: the size of each request dispatched and not yet answered, by id (the same id may
    // be used more than once), how many there are, and whether stdin has ended.
    std::map<long long, std::deque<std::size_t>> held;
    long long pending = 0;
    bool inputEnded = false;
    Backlog backlog;

    BridgeSink sink;
    sink.reply = [&held, &pending, &backlog](long long id, bool ok, const Json& value) {
        writeLine("{\"reply\":" + std::to_string(id) + ",\"ok\":" + (ok ? "true" : "false") +
                  ",\"value\":" + Bridge::valueText(value) + "}");
        std::size_t bytes = 0;
        if (auto it = held.find(id); it != held.end()) {
            bytes = it->second.front();
            it->second.pop_front();
            if (it->second.empty()) held.erase(it);
        }
        backlog.answered(bytes);
        --pending;
    };
    sink.event = [](const std::string& name, const Json& payload) {
        writeLine("{\"event\":\"" + name + "\",\"payload\":" + Bridge::valueText(payload) + "}");
    };
    auto bridge = std::make_unique<Bridge>(std::move(sink));
    if (options->pauseBefore)
        pauseBeforeSection(bridge->scanner(), options->pauseBefore->first, options->pauseBefore->second);

    std::thread reader([&loop, &bridge, &held, &pending, &inputEnded, &backlog] {
        readLines(backlog, [&](std::string line, bool whole) {
            loop.push([&bridge, &held, &pending, &backlog, line = std::move(line), whole] {
                auto id = bridge->intakeText(line, Bridge::SenderCheck::Passed, whole);
                if (id) {
                    held[*id].push_back(line.size());
                    ++pending;
                }
                backlog.taken(line.size(), id.has_value());
            });
        });
        loop.push([&inputEnded] { inputEnded = true; });
    });

    while (!(inputEnded && pending <= 0))
        loop.pop()();

    reader.join();
    bridge.reset();
    return 0;
}
