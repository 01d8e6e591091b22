// A home folder of its own for each protect test, with the chosen profile and an in-memory keychain. The
// home lies in the build folder, not under /tmp: the malware rules treat everything in /tmp as a
// temporary folder, which would make every program of a home there look suspicious.
#pragma once

#include "platform/fake/fake_admin.hpp"
#include "platform/fake/fake_keychain.hpp"
#include "platform/services.hpp"
#include "protect/malware.hpp"
#include "protect/quarantine.hpp"
#include "store/integrity.hpp"
#include "store/registry.hpp"
#include "store/vault.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace larkspin::fixtures {

class ProtectHome : public ::testing::Test {
  protected:
    void install(platform::Profile profile) {
        std::filesystem::path base = std::filesystem::path(LARKSPIN_BIN_DIR).parent_path() / "protect-homes";
        std::filesystem::create_directories(base);
        std::string pattern = (base / "home-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home = pattern;
        keychain = std::make_shared<platform::fake::FakeKeychain>();
        platform::Platform p;
        p.places = platform::placesFor(profile, home);
        if (profile == platform::Profile::Linux) {
            // The XDG variables of whoever runs the tests must not move the places out of this home.
            p.places.launchAgentsDir = home + "/.config/systemd/user";
            p.places.dataDir = home + "/.local/share/larkspin";
        }
        p.services.keychain = keychain;
        admin = std::make_shared<platform::fake::FakeAdmin>();
        p.services.admin = admin;
        platform::install(p);
        Integrity::resetForTesting();
        Vault::resetForTesting();
        // The all-users folders and tools point into the home, so nothing of this machine is read.
        Protect::Tools tools;
        tools.codesign = home + "/tools/codesign";
        tools.spctl = home + "/tools/spctl";
        tools.crontab = home + "/tools/crontab";
        tools.proc = home + "/proc";
        tools.systemUnitFolders = {home + "/etc/systemd/system"};
        tools.systemUserUnitFolders = {home + "/etc/systemd/user"};
        tools.systemAutostartFolders = {home + "/etc/xdg/autostart"};
        tools.cronFolders = {home + "/etc/cron.d"};
        tools.launchAgents = home + "/Library-all/LaunchAgents";
        tools.launchDaemons = home + "/Library-all/LaunchDaemons";
        Protect::resetForTesting(tools);
        Protect::QuarantineTools q;
        q.launchctl = home + "/tools/launchctl";
        q.systemctl = home + "/tools/systemctl";
        q.rootQuarantine = home + "/root-quarantine/Quarantine";
        Protect::resetQuarantineForTesting(q);
        std::filesystem::create_directories(home + "/tools");
        // Tools that only log how they were called.
        for (const char* name : {"launchctl", "systemctl", "codesign", "spctl", "crontab"})
            tool(name, "exit 0");
    }

    void TearDown() override {
        Protect::resetForTesting();
        Protect::resetQuarantineForTesting();
        Integrity::resetForTesting();
        Vault::resetForTesting();
        std::error_code ignored;
        if (!home.empty()) {
            std::filesystem::permissions(home, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
            std::filesystem::remove_all(home, ignored);
        }
    }

    // A fake tool: appends its arguments to tools/NAME.log, then runs body.
    void tool(const std::string& name, const std::string& body) {
        std::string path = home + "/tools/" + name;
        write(path, "#!/bin/sh\necho \"$*\" >> '" + path + ".log'\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
    }
    std::string toolLog(const std::string& name) { return read(home + "/tools/" + name + ".log"); }

  public:
    static void write(const std::string& path, const std::string& data) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << data;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool exists(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }

  protected:
    std::string home;
    std::shared_ptr<platform::fake::FakeKeychain> keychain;
    std::shared_ptr<platform::fake::FakeAdmin> admin; // approves, running the line as this process
};

} // namespace larkspin::fixtures
