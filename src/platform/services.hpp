// The platform services the engines need, each a small interface. Real implementations live in
// platform/linux (and, on a Mac, platform/mac); fakes for tests and the harness live in platform/fake.
// Engines reach them only through platform::current().
#pragma once

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/places.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace larkspin::platform {

// One secret item per (service, account). "Not found" and "refused" stay apart: only the first means
// there is no item yet.
class KeychainStore {
  public:
    enum class Status { Ok, NotFound, Refused };
    struct Read {
        Status status = Status::NotFound;
        std::string data;
    };
    virtual ~KeychainStore() = default;
    // allowPrompt false: a locked store or an access prompt makes the call fail (Refused) instead of
    // asking the user.
    virtual Read read(const std::string& service, const std::string& account, bool allowPrompt) = 0;
    virtual Status add(const std::string& service, const std::string& account, const std::string& label,
                       const std::string& description, const std::string& data, bool allowPrompt) = 0;
    virtual Status update(const std::string& service, const std::string& account, const std::string& data,
                          bool allowPrompt) = 0;
    virtual Status remove(const std::string& service, const std::string& account) = 0;
};

// Asks the owner of the machine to prove it is them (fingerprint or password), showing reason.
class OwnerAuth {
  public:
    enum class Outcome { Approved, Cancelled, Unavailable };
    virtual ~OwnerAuth() = default;
    virtual Outcome authenticate(const std::string& reason) = 0;
};

// Runs one shell command line as the administrator after the system's own prompt.
class AdminRunner {
  public:
    struct Outcome {
        enum class Kind { Ok, Cancelled, Failed } kind = Kind::Failed;
        std::string output; // the command's output, or the failure's message
    };
    virtual ~AdminRunner() = default;
    virtual Outcome run(const std::string& commandLine, const std::string& prompt) = 0;
};

// What the desktop's scripting host does for us: the file manager's trash and empty, notifications,
// reminders, login items.
class ScriptHost {
  public:
    struct Outcome {
        enum class Kind { Ok, Cancelled, Failed } kind = Kind::Failed;
        std::string message;
    };
    virtual ~ScriptHost() = default;
    virtual Outcome finderTrash(const std::vector<std::string>& paths) = 0;
    virtual Outcome finderEmptyTrash() = 0;
    virtual Outcome notify(const std::string& title, const std::string& text) = 0;
    virtual Outcome addReminder(const std::string& list, const std::string& title, const std::string& notes) = 0;
    virtual Json loginItems() = 0;
    virtual Outcome removeLoginItem(const std::string& name) = 0;
};

class Workspace {
  public:
    struct RunningApp {
        int pid = 0;
        std::string name;
        std::string bundleId;
        std::string path;
    };
    virtual ~Workspace() = default;
    virtual bool openURL(const std::string& url) = 0;
    virtual bool openFile(const std::string& path) = 0;
    virtual bool reveal(const std::string& path) = 0;
    virtual std::vector<RunningApp> runningApps() = 0;
    virtual bool launchApp(const std::string& path) = 0;
    virtual bool askToQuit(int pid) = 0;
    // PNG bytes of the file's icon at size × size pixels.
    virtual std::optional<std::string> iconPNG(const std::string& path, int size) = 0;
    // Display name of an installed app by its bundle identifier.
    virtual std::optional<std::string> appName(const std::string& bundleId) = 0;
    // The system's accent colour as "#RRGGBB", when the desktop reports one.
    virtual std::optional<std::string> accentHex() = 0;
    // The computer's name.
    virtual std::string computerName() = 0;
};

// The file metadata index (usage dates of apps and documents).
class MetadataIndex {
  public:
    struct Usage {
        std::optional<std::chrono::system_clock::time_point> lastUsed;
        long long useCount = 0;
        std::optional<std::chrono::system_clock::time_point> dateAdded;
    };
    virtual ~MetadataIndex() = default;
    virtual bool available() = 0; // false: usage is not reliable on this system
    virtual std::optional<Usage> usage(const std::string& path) = 0;
};

class Power {
  public:
    struct Source {
        bool present = false;      // a battery exists
        bool onBattery = false;
        int percent = -1;          // -1 when unknown
        bool charging = false;
        int cycles = -1;
        int healthPercent = -1;    // full-charge capacity against design capacity
        std::string condition;     // the system's word for the battery's state, when it has one
    };
    virtual ~Power() = default;
    virtual Source read() = 0;
    virtual bool lowPowerMode() = 0;
};

class WiFi {
  public:
    virtual ~WiFi() = default;
    virtual Json read() = 0; // {"ssid", "band", "ch", "sig", ...} or an empty dictionary
};

class Thermal {
  public:
    virtual ~Thermal() = default;
    virtual int level() = 0; // 0 nominal … 3 critical
};

class Volumes {
  public:
    struct Volume {
        std::string mountPoint;
        std::string device;
        std::string fsType;
        std::string name;
        std::string uuid;
        bool readOnly = false;
        bool removable = false;
        std::uint64_t totalBytes = 0;
        std::uint64_t freeBytes = 0;
    };
    virtual ~Volumes() = default;
    virtual std::vector<Volume> mounted() = 0;
};

class KernelFigures {
  public:
    struct Ticks {
        std::uint64_t user = 0, system = 0, idle = 0, nice = 0;
    };
    struct Memory {
        std::uint64_t total = 0, used = 0, available = 0;
    };
    struct Swap {
        std::uint64_t total = 0, used = 0;
    };
    virtual ~KernelFigures() = default;
    virtual std::vector<Ticks> processorTicks() = 0;
    virtual Memory memory() = 0;
    virtual Swap swap() = 0;
    virtual std::optional<std::chrono::system_clock::time_point> bootTime() = 0;
    virtual int activeProcessors() = 0;
};

class Thumbnails {
  public:
    virtual ~Thumbnails() = default;
    virtual std::optional<std::string> png(const std::string& path, int size) = 0;
};

class FolderPicker {
  public:
    virtual ~FolderPicker() = default;
    // The chosen folder, or nothing when the user cancelled.
    virtual std::optional<std::string> pick(const std::string& prompt) = 0;
};

class Alerts {
  public:
    virtual ~Alerts() = default;
    // Shows a message with buttons; returns the index of the button pressed.
    virtual int show(const std::string& title, const std::string& text, const std::vector<std::string>& buttons) = 0;
};

struct Services {
    std::shared_ptr<KeychainStore> keychain;
    std::shared_ptr<OwnerAuth> ownerAuth;
    std::shared_ptr<AdminRunner> admin;
    std::shared_ptr<ScriptHost> scripts;
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<MetadataIndex> metadata;
    std::shared_ptr<Power> power;
    std::shared_ptr<WiFi> wifi;
    std::shared_ptr<Thermal> thermal;
    std::shared_ptr<Volumes> volumes;
    std::shared_ptr<KernelFigures> kernel;
    std::shared_ptr<Thumbnails> thumbnails;
    std::shared_ptr<FolderPicker> folderPicker;
    std::shared_ptr<Alerts> alerts;
};

struct Platform {
    Places places;
    Services services;
};

// The host installs the platform once at start; tests install their own. Each install raises the
// generation, so engines that cache what they derive from the places know to rebuild it.
void install(Platform p);
const Platform& current();
const Places& places();
const Services& services();
unsigned generation();

} // namespace larkspin::platform
