// Helpers for the security checks' tests: a scratch folder, stand-in tools that print a recorded output
// (run for real through the guard's process runner), and the sources pointed at them.
#pragma once

#include "app/app_world.hpp"
#include "base/json.hpp"
#include "protect/checks.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace larkspin::testing {

inline std::string worldFixture(const std::string& name) {
    return std::string(LARKSPIN_SOURCE_DIR) + "/tests/world/fixtures/" + name;
}
inline std::string protectFixture(const std::string& name) {
    return std::string(LARKSPIN_SOURCE_DIR) + "/tests/fixtures/protect/" + name;
}

class ChecksTest : public AppTest {
  protected:
    void TearDown() override {
        Protect::setSourcesForTesting(std::nullopt);
        AppTest::TearDown();
    }

    void writeFile(const std::string& path, const std::string& text, bool run = false) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
        if (run)
            ::chmod(path.c_str(), 0755);
    }

    // A tool that prints the file for arguments matching a sh case pattern and exits with status;
    // several (pattern, file, status) rows, first match wins; no match: exit 64.
    struct Answer {
        std::string pattern, file;
        int status = 0;
    };
    std::string tool(const std::string& name, const std::vector<Answer>& answers) {
        std::string script = "#!/bin/sh\ncase \"$*\" in\n";
        for (const auto& a : answers)
            script += a.pattern + ") cat '" + a.file + "'; exit " + std::to_string(a.status) + " ;;\n";
        script += "esac\nexit 64\n";
        std::string path = home + "/tools/" + name;
        writeFile(path, script, true);
        return path;
    }
    std::string tool(const std::string& name, const std::string& file, int status = 0) {
        return tool(name, {{"*", file, status}});
    }

    static const Json* row(const Json& rows, const std::string& id) {
        for (const auto& r : rows)
            if (r.value("id", "") == id)
                return &r;
        return nullptr;
    }
};

} // namespace larkspin::testing
