// The desktop program on Linux. The first argument picks the run mode: "--auto" is the scheduled-task
// agent started at login; anything else opens the window.
#include "host/gtk/admin_prompt.hpp"
#include "host/gtk/app_host.hpp"
#include "host/gtk/folder_picker.hpp"
#include "host/gtk/owner_auth.hpp"
#include "host/gtk/workspace.hpp"
#include "platform/linux/kernel.hpp"
#include "platform/linux/metadata.hpp"
#include "platform/linux/mounts.hpp"
#include "platform/linux/pkexec_admin.hpp"
#include "platform/linux/power.hpp"
#include "platform/linux/secret_keychain.hpp"
#include "platform/services.hpp"
#include "store/integrity.hpp"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

using namespace larkspin;

namespace {

// Finds the running binary through /proc/self/exe. One byte of the zeroed buffer is kept back, so
// the buffer stays terminated. If the read fails, exe stays empty and has no slash, so "." is
// returned and paths resolve against the working directory.
std::string executableDir() {
    char buf[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string exe = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    auto slash = exe.find_last_of('/');
    return slash == std::string::npos ? "." : exe.substr(0, slash);
}

int usage() {
    std::fprintf(stderr,
                 "usage: larkspin [--auto]\n"
                 "test-only options: --self-test FILE.js [--shots DIR] [--self-test-timeout SECONDS]\n"
#ifdef LARKSPIN_TEST_HOOKS
                 "                   [--test-auth approve|cancel|unavailable] [--test-pick FOLDER]...\n"
#endif
    );
    // 64 is the sysexits usage-error status, and every bad or missing option value returns it.
    return 64;
}

} // namespace

int main(int argc, char** argv) {
    host::HostOptions options;
    // The default path is relative to the binary: a binary in /usr/bin gives
    // /usr/bin/../share/larkspin/page. A later --resources replaces it.
    options.resourcesDir = executableDir() + "/../share/larkspin/page";
    std::optional<platform::OwnerAuth::Outcome> scriptedAuth;
    std::optional<std::vector<std::string>> scriptedPicks;
    bool agent = false;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // value() moves i past the argument it reads, so the loop never treats an option's value
        // as an option. At the end of argv it returns nullopt, and each caller turns that into
        // usage().
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--auto") {
            agent = true;
        } else if (arg == "--self-test") {
            options.selfTest = value();
            if (!options.selfTest) return usage();
        } else if (arg == "--shots") {
            options.shotsDir = value();
            if (!options.shotsDir) return usage();
        } else if (arg == "--self-test-timeout") {
            auto v = value();
            if (!v) return usage();
            // The timeout is clamped to at least one second: "0", "-5" and non-numeric text, which
            // atoi reads as 0, all become 1.
            options.selfTestTimeoutSeconds = std::max(1, std::atoi(v->c_str()));
#ifdef LARKSPIN_TEST_HOOKS
        } else if (arg == "--test-auth") {
            auto v = value();
            // A missing value leaves v empty. An empty optional compares unequal to each of the
            // three words, so it falls through to usage().
            if (v == "approve")
                scriptedAuth = platform::OwnerAuth::Outcome::Approved;
            else if (v == "cancel")
                scriptedAuth = platform::OwnerAuth::Outcome::Cancelled;
            else if (v == "unavailable")
                scriptedAuth = platform::OwnerAuth::Outcome::Unavailable;
            else
                return usage();
        } else if (arg == "--test-pick") {
            auto v = value();
            if (!v) return usage();
            // Each --test-pick appends to the list, so repeated flags queue paths in the order
            // given, and the picker answers with them one per call.
            if (!scriptedPicks) scriptedPicks.emplace();
            scriptedPicks->push_back(*v);
#endif
        } else if (arg == "--resources") {
            auto v = value();
            if (!v) return usage();
            options.resourcesDir = *v;
        } else {
            return usage();
        }
    }

    // Every service is installed before the mode is chosen, so the agent and the window share the
    // same platform. install takes the whole Platform by move.
    platform::Platform p;
    p.places = platform::placesFor(platform::Profile::Linux);
    p.services.keychain = std::make_shared<platform::linux_os::SecretServiceKeychain>();
    p.services.ownerAuth = std::make_shared<host::PamOwnerAuth>(scriptedAuth);
    p.services.kernel = std::make_shared<platform::linux_os::ProcKernelFigures>();
    p.services.power = std::make_shared<platform::linux_os::SysfsPower>();
    p.services.workspace = std::make_shared<host::GioWorkspace>();
    // The scripted picker is used only when at least one --test-pick was given. Otherwise the
    // picker shows the native chooser.
    p.services.folderPicker = scriptedPicks ? std::make_shared<host::GtkFolderPicker>(std::move(*scriptedPicks))
                                            : std::make_shared<host::GtkFolderPicker>();
    p.services.metadata = std::make_shared<platform::linux_os::NoMetadataIndex>();
    platform::linux_os::PkexecAdmin::Options admin;
    admin.confirm = host::confirmAdminStep;
    admin.runAside = host::runBesideLoop;
    p.services.admin = std::make_shared<platform::linux_os::PkexecAdmin>(std::move(admin));
    // Only where drives are mounted, so a hanging network mount elsewhere is never asked for its size.
    platform::linux_os::MountTableOptions mounts;
    mounts.within = p.places.volumeRoots;
    p.services.volumes = std::make_shared<platform::linux_os::MountTable>(std::move(mounts));
    platform::install(std::move(p));

    if (agent) {
        // The agent never shows a keyring prompt; without the sealing key it has nothing it may do.
        Integrity::setAllowPrompts(false);
        if (Integrity::unavailable()) return 0;
        // The scheduled tasks arrive with the automation features; until then the agent has no work.
        return 0;
    }
    // The full argc and argv are passed on, including the options already handled above.
    return host::runWindowed(argc, argv, options);
}
