/*
 * Tests the Linux mount-table reading, first as pure string functions (octal field decoding, udev
 * name decoding and mountinfo line parsing), then through MountTable against a fake tree.
 * MountTableTest builds that tree in a private temporary folder: real mount-point folders, empty
 * device files, by-uuid and by-label links, and sysfs block links with removable flags. Each
 * fixture test calls writeTable, then builds a MountTable from options(), so every path MountTable
 * reads points inside that tree. TheMachinesOwnTableParses alone reads the running system's table.
 */
#include "platform/linux/mounts.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace larkspin::platform;
using namespace larkspin::platform::linux_os;
namespace fs = std::filesystem;

namespace {

// A valid escape is a backslash plus three octal digits worth at most 0377: \040 is 32 (space),
// \011 is 9 (tab), \012 is 10 (newline) and \134 is 92 (backslash). Two digits, a non-octal 8, a
// value of 0477 (319) and a trailing backslash all stay as written.
TEST(MountInfo, DecodesTheKernelsOctalEscapes) {
    struct Case {
        std::string field, decoded;
    };
    for (const auto& c : std::vector<Case>{{"/media/ann/My\\040Disk", "/media/ann/My Disk"},
                                           {"/a\\011b\\012c", "/a\tb\nc"},
                                           {"/back\\134slash", "/back\\slash"},
                                           {"/x\\040\\040y", "/x  y"},
                                           {"/short\\04", "/short\\04"},
                                           {"/notoctal\\089", "/notoctal\\089"},
                                           {"/toolarge\\477", "/toolarge\\477"},
                                           {"/end\\", "/end\\"},
                                           {"/plain", "/plain"}})
        EXPECT_EQ(decodeMountField(c.field), c.decoded) << c.field;
}

// Udev escapes are \x plus two hex digits, so \x20 is a space and \x2f is a slash. A bad digit or
// only one digit leaves the text unchanged.
TEST(MountInfo, DecodesUdevNames) {
    EXPECT_EQ(decodeUdevName("My\\x20Disk"), "My Disk");
    EXPECT_EQ(decodeUdevName("a\\x2fb"), "a/b");
    EXPECT_EQ(decodeUdevName("bad\\xZZ"), "bad\\xZZ");
    EXPECT_EQ(decodeUdevName("cut\\x2"), "cut\\x2");
    EXPECT_EQ(decodeUdevName("1234-ABCD"), "1234-ABCD");
}

// The optional fields (shared:1, master:2) vary in number, so the filesystem type must be the
// first field after the lone "-", not one at a fixed position.
TEST(MountInfo, ParsesLinesWithAndWithoutOptionalFields) {
    const std::string table =
        "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro\n"
        "80 22 8:17 / /media/ann/My\\040Disk rw,nosuid,nodev shared:40 master:2 - vfat /dev/sdb1 "
        "rw,fmask=0022,uid=1000\n"
        "81 22 0:50 /sub /run/media/ann/Share ro,relatime - cifs //server/share\\040one rw,vers=3.1.1\n"
        "garbage line\n"
        "82 22 x:y / /bad rw - ext4 /dev/sdc1 rw\n"
        "83 22 8:33 / relative rw - ext4 /dev/sdc1 rw\n"
        "84 22 8:33 / /no-dash rw shared:3 ext4 /dev/sdc1 rw\n"
        "\n"
        "85 22 8:49 / /last rw - xfs /dev/sdd1 rw"; // no newline at the end
    auto entries = parseMountInfo(table);
    // Four of the eight non-empty lines are rejected: the garbage line, the non-numeric device
    // "x:y", the relative mount point and the line with no "-" separator. The blank line is
    // skipped, and the last line counts even without a closing newline.
    ASSERT_EQ(entries.size(), 4u);

    EXPECT_EQ(entries[0].mountPoint, "/");
    EXPECT_EQ(entries[0].fsType, "ext4");
    EXPECT_EQ(entries[0].source, "/dev/sda2");
    EXPECT_EQ(entries[0].superOptions, "rw,errors=remount-ro");

    EXPECT_EQ(entries[1].major, 8u);
    EXPECT_EQ(entries[1].minor, 17u);
    EXPECT_EQ(entries[1].mountPoint, "/media/ann/My Disk");
    EXPECT_EQ(entries[1].mountOptions, "rw,nosuid,nodev");
    EXPECT_EQ(entries[1].fsType, "vfat");
    EXPECT_EQ(entries[1].source, "/dev/sdb1");

    EXPECT_EQ(entries[2].root, "/sub");
    // The source field is decoded as well as the mount point: \040 becomes a space.
    EXPECT_EQ(entries[2].source, "//server/share one");
    EXPECT_EQ(entries[2].mountOptions, "ro,relatime");

    EXPECT_EQ(entries[3].mountPoint, "/last");
}

// Every mount point must start with '/', which matches the rejection of relative points above.
TEST(MountInfo, TheMachinesOwnTableParses) {
    std::ifstream in("/proc/self/mountinfo");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto entries = parseMountInfo(text);
    ASSERT_FALSE(entries.empty());
    EXPECT_TRUE(
        std::any_of(entries.begin(), entries.end(), [](const MountEntry& e) { return e.mountPoint == "/"; }));
    for (const auto& e : entries)
        EXPECT_EQ(e.mountPoint.front(), '/');
}

// A copy of what the service reads, inside a private folder: a mount table whose mount points are real
// folders there (so statvfs answers), udev's by-uuid and by-label links to stand-in device files, and
// sysfs's device-number links with a removable flag.
class MountTableTest : public ::testing::Test {
  protected:
    // realpath puts the resolved form of the temporary folder in root, and every path below is
    // built from it.
    void SetUp() override {
        char pattern[] = "/tmp/larkspin-mounts-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        char real[PATH_MAX];
        ASSERT_NE(realpath(pattern, real), nullptr);
        root = real;
        for (const char* dir :
             {"/dev/disk/by-uuid", "/dev/disk/by-label", "/media/ann/My Disk", "/media/ann/Stick",
              "/media/ann/CD", "/sys/dev/block", "/sys/devices/sdb/sdb1", "/sys/devices/sdc/sdc1", "/other"})
            fs::create_directories(root + dir);
        // Empty files stand in for device nodes; they only give the udev links something to
        // resolve to.
        for (const char* device : {"/dev/sdb1", "/dev/sdc1", "/dev/sr0"})
            std::ofstream(root + device) << "";
        // These relative targets resolve from dev/disk/by-uuid to root/dev/sdb1, the same text as
        // that mount's source in writeTable.
        fs::create_symlink("../../sdb1", root + "/dev/disk/by-uuid/1234-ABCD");
        // The link's own name carries udev's \x20 escape, and the test expects it to read back as
        // "My Disk".
        fs::create_symlink("../../sdb1", root + "/dev/disk/by-label/My\\x20Disk");
        fs::create_symlink(root + "/dev/sr0", root + "/dev/disk/by-uuid/2019-10-01-12-00-00-00");
        // Links are named major:minor as in the table (8:17, 8:33). The removable files sit one
        // folder above the partition the link reaches, in sdb and sdc rather than sdb1 and sdc1.
        fs::create_symlink("../../devices/sdb/sdb1", root + "/sys/dev/block/8:17");
        fs::create_symlink("../../devices/sdc/sdc1", root + "/sys/dev/block/8:33");
        std::ofstream(root + "/sys/devices/sdb/removable") << "1\n";
        std::ofstream(root + "/sys/devices/sdc/removable") << "0\n";
    }
    void TearDown() override { fs::remove_all(root); }

    // Only spaces are escaped, which covers the one mount point below that has a space.
    std::string escaped(const std::string& path) const {
        std::string out;
        for (char c : path)
            out += c == ' ' ? std::string("\\040") : std::string(1, c);
        return out;
    }

    // The within filter is left at its default, and with that default all mounts are listed.
    MountTableOptions options() const {
        MountTableOptions o;
        o.mountInfo = root + "/mountinfo";
        o.byUuid = root + "/dev/disk/by-uuid";
        o.byLabel = root + "/dev/disk/by-label";
        o.sysBlock = root + "/sys/dev/block";
        return o;
    }

    // The table has five lines but four places. Mount 83 sits on Stick, the same point as mount
    // 81, with 81 as its parent. The /other mount's /dev/sda2 has no link in the tree, so it gets
    // no uuid or name.
    void writeTable() const {
        std::ofstream(root + "/mountinfo")
            << "22 1 8:2 / " << root << "/other rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
            << "80 22 8:17 / " << escaped(root + "/media/ann/My Disk") << " rw,nosuid shared:40 - vfat "
            << root << "/dev/sdb1 rw,uid=1000\n"
            << "81 22 8:33 / " << root << "/media/ann/Stick rw,nosuid - ext4 " << root << "/dev/sdc1 rw\n"
            << "82 22 11:0 / " << root << "/media/ann/CD ro,nosuid - iso9660 " << root << "/dev/sr0 ro\n"
            << "83 81 8:33 / " << root << "/media/ann/Stick rw,nosuid - exfat " << root << "/dev/sdc1 ro\n";
    }

    std::string root;
};

TEST_F(MountTableTest, ReadsLabelsUuidsSizesAndFlags) {
    writeTable();
    MountTable table(options());
    auto volumes = table.mounted();
    // There are five lines but four volumes, because the two Stick mounts fold into one.
    ASSERT_EQ(volumes.size(), 4u);

    EXPECT_EQ(volumes[0].mountPoint, root + "/other");
    EXPECT_EQ(volumes[0].uuid, "");
    EXPECT_EQ(volumes[0].name, "");

    const auto& disk = volumes[1];
    EXPECT_EQ(disk.mountPoint, root + "/media/ann/My Disk");
    EXPECT_EQ(disk.device, root + "/dev/sdb1");
    EXPECT_EQ(disk.fsType, "vfat");
    EXPECT_EQ(disk.uuid, "1234-ABCD");
    EXPECT_EQ(disk.name, "My Disk");
    EXPECT_FALSE(disk.readOnly);
    EXPECT_TRUE(disk.removable);
    // The sizes come from statvfs on the real temporary folder, so only their bounds can be
    // checked.
    EXPECT_GT(disk.totalBytes, 0u);
    EXPECT_LE(disk.freeBytes, disk.totalBytes);

    // Mounted over: the first place, the mount on top (its file-system type and read-only options).
    const auto& stick = volumes[2];
    EXPECT_EQ(stick.mountPoint, root + "/media/ann/Stick");
    EXPECT_EQ(stick.fsType, "exfat");
    EXPECT_TRUE(stick.readOnly);
    // The flag file under sdc holds 0.
    EXPECT_FALSE(stick.removable);

    const auto& cd = volumes[3];
    EXPECT_EQ(cd.uuid, "2019-10-01-12-00-00-00"); // an absolute link target matches too
    EXPECT_TRUE(cd.readOnly);
}

TEST_F(MountTableTest, ListsOnlyMountsWithinTheGivenFolders) {
    writeTable();
    auto o = options();
    // The second folder does not exist; it simply matches nothing.
    o.within = {root + "/media/ann", root + "/run/media/ann"};
    auto volumes = MountTable(o).mounted();
    std::vector<std::string> points;
    points.reserve(volumes.size());
    for (const auto& v : volumes)
        points.push_back(v.mountPoint);
    EXPECT_EQ(points, (std::vector<std::string>{root + "/media/ann/My Disk", root + "/media/ann/Stick",
                                                root + "/media/ann/CD"}));

    // Matching goes by whole path component, so "an" does not hold "ann/...".
    o.within = {root + "/media/an"}; // a folder that merely shares a prefix holds nothing
    EXPECT_TRUE(MountTable(o).mounted().empty());
}

// Missing link folders leave fields empty rather than failing; only a missing table empties the
// whole result.
TEST_F(MountTableTest, MissingSourcesLeaveTheFieldsEmpty) {
    writeTable();
    auto o = options();
    o.byUuid = root + "/nowhere";
    o.byLabel = root + "/nowhere";
    o.sysBlock = root + "/nowhere";
    auto volumes = MountTable(o).mounted();
    ASSERT_EQ(volumes.size(), 4u);
    for (const auto& v : volumes) {
        EXPECT_EQ(v.uuid, "");
        EXPECT_EQ(v.name, "");
        EXPECT_FALSE(v.removable);
    }
    o.mountInfo = root + "/no-table";
    EXPECT_TRUE(MountTable(o).mounted().empty());
}

} // namespace
