// App display names from the Info.plist files of .app bundles, read from real Info.plist files (XML and
// binary) placed in app folders inside a temporary directory.
#include "platform/mac_bundles.hpp"
#include "platform/services.hpp"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace larkspin;
using namespace larkspin::platform;
namespace fs = std::filesystem;

namespace {

// The path is rooted at LARKSPIN_SOURCE_DIR, so the fixtures are found whatever the working
// directory is.
std::string fixture(const std::string& name) {
    return std::string(LARKSPIN_SOURCE_DIR) + "/tests/fixtures/infoplist/" + name;
}

// Binary mode, so a binary plist keeps every byte.
std::string readFixture(const std::string& name) {
    std::ifstream in(fixture(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Wraps a hand-written body in the XML plist header and root element, for cases no fixture file
// covers.
std::string xmlPlist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

class MacBundlesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/larkspin-bundles-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        char real[PATH_MAX];
        // realpath makes root hold the canonical path of the new directory, without any symbolic
        // links in it.
        ASSERT_NE(realpath(pattern, real), nullptr);
        root = real;
        apps = root + "/Applications";
        userApps = root + "/Users/ann/Applications";
        fs::create_directories(apps);
        fs::create_directories(userApps);
    }
    void TearDown() override {
        // Installing an empty Platform stops later tests from seeing app folders that pointed into
        // the deleted directory.
        platform::install({});
        fs::remove_all(root);
    }

    // Installs a Mac profile whose home lies under root, with its app folders replaced by the
    // given list; appName reads the installed platform.
    void installWith(std::vector<std::string> folders) {
        Platform p;
        p.places = placesFor(Profile::Mac, root + "/Users/ann");
        p.places.appFolders = std::move(folders);
        platform::install(std::move(p));
    }

    // Copies a fixture to Contents/Info.plist, the place inside a .app folder where the parser
    // looks for it.
    static void bundle(const std::string& appPath, const std::string& infoPlist) {
        fs::create_directories(appPath + "/Contents");
        fs::copy_file(fixture(infoPlist), appPath + "/Contents/Info.plist");
    }

    std::string root, apps, userApps;
};

// Names are chosen in order: CFBundleDisplayName, then CFBundleName, then the fallback name passed
// in.
TEST_F(MacBundlesTest, NamesFromRealInfoPlists) {
    struct Case {
        std::string file;
        std::string fallback;
        std::string bundleId;
        std::string name;
    };
    for (const auto& c : std::vector<Case>{
             // XML with a display name.
             {"Safari.app-Info.plist", "Safari", "com.apple.Safari", "Safari"},
             // Binary with a display name.
             {"GarageBand.app-Info.binary.plist", "GarageBand", "com.apple.garageband10", "GarageBand"},
             // Only a bundle name.
             {"DevSignedApp.app-Info-xcode14.plist", "DevSignedApp", "com.zoo.SignedApp", "SignedApp"},
             // Neither: the bundle's file name.
             {"Sparkle-Autoupdate.app-Info.plist", "Autoupdate", "org.sparkle-project.Sparkle.Autoupdate",
              "Autoupdate"},
         }) {
        auto info = mac_bundles::parseInfoPlist(readFixture(c.file), c.fallback);
        ASSERT_TRUE(info) << c.file;
        EXPECT_EQ(info->bundleId, c.bundleId) << c.file;
        EXPECT_EQ(info->name, c.name) << c.file;
    }
}

// The data is rejected when it is empty, is not a plist, is a truncated binary plist, has an array
// at the top, has no identifier, or has an identifier that is not a string.
TEST_F(MacBundlesTest, WhatIsNotAnAppsInfoPlist) {
    std::string binary = readFixture("GarageBand.app-Info.binary.plist");
    for (const auto& data : std::vector<std::string>{
             "",
             "not a property list",
             binary.substr(0, binary.size() / 2),
             xmlPlist("<array><string>com.example.app</string></array>"),
             xmlPlist("<dict><key>CFBundleName</key><string>No Identifier</string></dict>"),
             xmlPlist("<dict><key>CFBundleIdentifier</key><integer>7</integer></dict>"),
         })
        EXPECT_FALSE(mac_bundles::parseInfoPlist(data, "Fallback")) << data.substr(0, 60);
}

TEST_F(MacBundlesTest, AStringWithANulByteInsideIsNoIdentifierAndNoCrash) {
    // libplist's copying string getter asserts on such a string, which would end the whole program.
    std::string nul(1, '\0');
    EXPECT_FALSE(mac_bundles::parseInfoPlist(
        xmlPlist("<dict><key>CFBundleIdentifier</key><string>com.example" + nul + "app</string></dict>"),
        "File"));
    // A NUL byte inside the name only skips that name, so the fallback is used and the bundle is
    // still returned.
    auto info = mac_bundles::parseInfoPlist(
        xmlPlist("<dict><key>CFBundleIdentifier</key><string>com.example.app</string>"
                 "<key>CFBundleName</key><string>Bad" +
                 nul + "Name</string></dict>"),
        "File Name");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "File Name");
}

// A display name with a control character is skipped in favour of CFBundleName; an empty display
// name with no bundle name falls through to the fallback.
TEST_F(MacBundlesTest, NamesThatAreNotPlainTextArePassedOver) {
    auto info = mac_bundles::parseInfoPlist(
        xmlPlist("<dict><key>CFBundleIdentifier</key><string>com.example.app</string>"
                 "<key>CFBundleDisplayName</key><string>Bad\u0007Name</string>"
                 "<key>CFBundleName</key><string>Good Name</string></dict>"),
        "File");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "Good Name");

    info = mac_bundles::parseInfoPlist(
        xmlPlist("<dict><key>CFBundleIdentifier</key><string>com.example.app</string>"
                 "<key>CFBundleDisplayName</key><string></string></dict>"),
        "File Name");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "File Name");
}

// Expected result: a bundle directly in a folder, one a folder below and one reached through a
// symlink are found, while one two levels down is not. The broken plist is skipped, the missing
// folder is no error, and the second Safari loses to the first.
TEST_F(MacBundlesTest, BundlesInTheAppFoldersAndOneLevelDown) {
    bundle(apps + "/Safari.app", "Safari.app-Info.plist");
    bundle(apps + "/Utilities/GarageBand.app", "GarageBand.app-Info.binary.plist");
    bundle(apps + "/Utilities/Deeper/SignedApp.app", "DevSignedApp.app-Info-xcode14.plist");
    bundle(root + "/elsewhere/Autoupdate.app", "Sparkle-Autoupdate.app-Info.plist");
    fs::create_directory_symlink(root + "/elsewhere/Autoupdate.app", apps + "/Autoupdate.app");
    // The same identifier again in the second folder: the first one found wins.
    bundle(userApps + "/Other Safari.app", "Safari.app-Info.plist");
    fs::create_directories(apps + "/Broken.app/Contents");
    std::ofstream(apps + "/Broken.app/Contents/Info.plist") << "garbage";

    auto names = mac_bundles::namesIn({apps, userApps, root + "/missing"});
    EXPECT_EQ(names, (std::map<std::string, std::string>{
                         {"com.apple.Safari", "Safari"},
                         {"com.apple.garageband10", "GarageBand"},
                         {"org.sparkle-project.Sparkle.Autoupdate", "Autoupdate"},
                     }));
}

// Bundles added or removed after install show up in appName without installing again.
TEST_F(MacBundlesTest, AppNameFollowsChangesToTheAppFolders) {
    bundle(apps + "/GarageBand.app", "GarageBand.app-Info.binary.plist");
    installWith({apps, userApps});
    EXPECT_EQ(mac_bundles::appName("com.apple.garageband10"), "GarageBand");
    EXPECT_EQ(mac_bundles::appName("com.zoo.SignedApp"), std::nullopt);

    bundle(userApps + "/SignedApp.app", "DevSignedApp.app-Info-xcode14.plist");
    EXPECT_EQ(mac_bundles::appName("com.zoo.SignedApp"), "SignedApp");

    fs::remove_all(apps + "/GarageBand.app");
    EXPECT_EQ(mac_bundles::appName("com.apple.garageband10"), std::nullopt);

    // Another platform's app folders.
    installWith({root + "/missing"});
    EXPECT_EQ(mac_bundles::appName("com.zoo.SignedApp"), std::nullopt);
}

} // namespace
