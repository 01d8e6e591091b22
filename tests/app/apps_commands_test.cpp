// appLeftovers and apps through the bridge, in a temporary Mac-shaped home whose only app folder is
// ~/Applications; the system places of the uninstaller are left out, so nothing outside the home is read.
#include "app/commands.hpp"
#include "app_world.hpp"
#include "base/crypto.hpp"
#include "scan/uninstall.hpp"

#include <filesystem>
#include <fstream>
#include <plist/plist.h>

using namespace larkspin;
using larkspin::testing::BridgeTest;
namespace fs = std::filesystem;

namespace {

// A workspace that draws every icon as the PNG bytes "icon of PATH at SIZE".
class IconWorkspace final : public platform::Workspace {
  public:
    bool openURL(const std::string&) override { return true; }
    bool openFile(const std::string&) override { return true; }
    bool reveal(const std::string&) override { return true; }
    std::vector<RunningApp> runningApps() override { return {}; }
    bool launchApp(const std::string&) override { return true; }
    bool askToQuit(int) override { return true; }
    // A path containing "No Icon" gets no icon, which the apps listing shows as an empty icon
    // string; every other path gets text that iconURL below can rebuild.
    std::optional<std::string> iconPNG(const std::string& path, int size) override {
        if (path.find("No Icon") != std::string::npos)
            return std::nullopt;
        return "icon of " + path + " at " + std::to_string(size);
    }
    std::optional<std::string> appName(const std::string&) override { return std::nullopt; }
    std::optional<std::string> accentHex() override { return std::nullopt; }
    std::string computerName() override { return "Test"; }
};

// Missing parent folders are created first, so a nested bundle path such as
// Tools/Zed.app/Contents/Info.plist can be written in one call.
void writeFile(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// Builds an XML property list whose only key is CFBundleIdentifier, which is all the bundle needs
// to carry its id here. The XML buffer and the dictionary are each freed once the text is copied
// into the returned string.
std::string infoPlist(const std::string& bid) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string(bid.c_str()));
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(dict, &xml, &length);
    std::string text(xml, length);
    plist_to_xml_free(xml);
    plist_free(dict);
    return text;
}

// Must match IconWorkspace's text for size 32, the icon size the apps command is expected to ask
// for; the Base64 of that text makes the data URL.
std::string iconURL(const std::string& path) {
    return "data:image/png;base64," + crypto::base64("icon of " + path + " at 32");
}

class AppsCommandsTest : public BridgeTest {
  protected:
    // The platform is reinstalled with ~/Applications as the only app folder and the icon-drawing
    // workspace. The uninstaller's system places are cleared, so leftover searches stay inside the
    // temporary home.
    void SetUp() override {
        BridgeTest::SetUp();
        apps = home + "/Applications";
        platform::Platform p = platform::current();
        p.places.appFolders = {apps};
        p.services.workspace = std::make_shared<IconWorkspace>();
        platform::install(p);
        auto table = Uninstall::placesFor(platform::places());
        table.system.clear();
        Uninstall::setPlacesForTesting(table);
    }
    void TearDown() override {
        // The uninstaller gets its own places back before the base teardown removes the home
        // folder.
        Uninstall::setPlacesForTesting(std::nullopt);
        BridgeTest::TearDown();
    }

    // An app here is just a bundle folder holding Contents/Info.plist with the given identifier;
    // the returned path has no trailing slash.
    std::string app(const std::string& relative, const std::string& bid) {
        std::string path = apps + "/" + relative;
        writeFile(path + "/Contents/Info.plist", infoPlist(bid));
        return path;
    }

    // When no reply arrives, the test is failed but a failed answer with id 0 and a null value is
    // still returned, so callers can keep reading its fields.
    larkspin::testing::Recorder::Answer send(const std::string& cmd, Json args = Json::object()) {
        auto answer = request(nextId++, cmd, std::move(args));
        EXPECT_TRUE(answer) << cmd;
        return answer ? *answer : larkspin::testing::Recorder::Answer{0, false, nullptr};
    }

    std::string apps;
    long long nextId = 1;
};

} // namespace

TEST_F(AppsCommandsTest, AppLeftoversOnlyForAnAppAScanReported) {
    const std::string notebook = app("Notebook.app", "com.example.Notebook");
    // The cache folder carries the app's bundle id as its name, which is what lets the leftover
    // search match it to Notebook.app.
    const std::string folder = home + "/Library/Caches/com.example.Notebook";
    // The 4096-byte file still shows as mb 0.0 in the expected item below.
    writeFile(folder + "/Cache.db", std::string(4096, 'x'));
    const std::string refusal = "Not an app Larkspin found. Scan again.";

    // Never reported, reported but not an app, no id at all, an id that is not text.
    registry.addPaths({folder, apps + "/Notebook.app/"});
    for (const Json& args : {Json{{"id", notebook}}, Json{{"id", folder}}, Json::object(), Json{{"id", 7}},
                             Json{{"id", apps + "/Notebook.app/"}}}) {
        auto a = send("appLeftovers", args);
        EXPECT_FALSE(a.ok) << args;
        EXPECT_EQ(a.value, refusal) << args;
    }

    // Registering the exact app path is what lets the same request succeed.
    registry.addPaths({notebook});
    auto a = send("appLeftovers", {{"id", notebook}});
    ASSERT_TRUE(a.ok) << a.value;
    ASSERT_EQ(a.value["items"].size(), 1u) << a.value;
    EXPECT_EQ(a.value["items"][0],
              Json({{"path", folder}, {"mb", 0.0}, {"where", "Cache"}, {"exact", true}, {"admin", false}}));
    EXPECT_FALSE(a.value.contains("note"));
    // Answering with leftovers also puts each reported folder into the registry.
    EXPECT_TRUE(registry.hasPath(folder));
}

TEST_F(AppsCommandsTest, AppLeftoversOfAnAppItCannotIdentifyAnswersTheNote) {
    // The bundle has a Contents folder but no Info.plist, so no bundle id can be read from it.
    const std::string broken = apps + "/Broken.app";
    fs::create_directories(broken + "/Contents");
    registry.addPaths({broken});
    auto a = send("appLeftovers", {{"id", broken}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, Json({{"items", Json::array()},
                             {"note", "Larkspin can't tell which files belong to this app, so only the app "
                                      "itself is removed."}}));
}

TEST_F(AppsCommandsTest, AppsListsEachNameOnceSortedWithItsIcon) {
    app("notebook.app", "com.example.notebook");
    app("Archive.app", "com.example.Archive");
    app("\xC3\x89mile.app", "com.example.Emile");
    app("Zed.app", "com.example.Zed");
    app("Tools/Zed.app", "com.example.OtherZed"); // listed before ~/Applications/Zed.app, so it names "Zed"
    app("Utilities/Console.app", "com.apple.Console");
    app("No Icon.app", "com.example.NoIcon");
    // The expected order ignores case and accents: Émile falls between Archive and No Icon, and
    // lower-case notebook comes after No Icon. Utilities/Console.app does not appear, and the
    // single Zed entry carries the icon of Tools/Zed.app.
    auto a = send("apps");
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, Json::array({
                           Json{{"name", "Archive"}, {"icon", iconURL(apps + "/Archive.app")}},
                           Json{{"name", "\xC3\x89mile"}, {"icon", iconURL(apps + "/\xC3\x89mile.app")}},
                           Json{{"name", "No Icon"}, {"icon", ""}},
                           Json{{"name", "notebook"}, {"icon", iconURL(apps + "/notebook.app")}},
                           Json{{"name", "Zed"}, {"icon", iconURL(apps + "/Tools/Zed.app")}},
                       }));
}

// Desktop entries exist under the Linux profile's app folder, one of them in a subfolder, and the
// apps command still answers an empty list.
TEST_F(AppsCommandsTest, TheLinuxProfileHasNoAppsToList) {
    platform::Platform p = platform::current();
    p.places = platform::placesFor(platform::Profile::Linux, home);
    p.places.dataDir = home + "/.local/share/larkspin";
    p.places.appFolders = {home + "/.local/share/applications"};
    platform::install(p);
    writeFile(home + "/.local/share/applications/org.example.Notebook.desktop", "[Desktop Entry]\n");
    writeFile(home + "/.local/share/applications/wine/Programs/Notebook.desktop", "[Desktop Entry]\n");
    auto a = send("apps");
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, Json::array());
}
