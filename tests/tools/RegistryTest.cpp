// The registry of attached images as the tools write it and the application reads it.
#include "base/Registry.h"

#include <gtest/gtest.h>

namespace larkhold::diskimage::registry {
namespace {

TEST(Registry, AnEntryReadsBackAsWrittenWhateverItsPathsHold) {
    Entry written;
    written.imagePath = "/home/a/Tom & Jerry <old>.sparsebundle";
    written.daemonPid = 4242;
    written.daemonStart = 123456789012ull;
    written.mountPoint = "/media/a/A \"quoted\" & <marked> name";
    written.diskFolder = "/run/user/1000/larkhold/disks/0a1b";
    written.volumeName = "A &amp; B"; // already looks escaped: must come back as it was
    written.device = "/dev/loop7";
    written.deviceObject = "/org/freedesktop/UDisks2/block_devices/loop7";
    written.hidden = true;
    const Entry read = decode(encode(written));
    EXPECT_EQ(read.imagePath, written.imagePath);
    EXPECT_EQ(read.daemonPid, written.daemonPid);
    EXPECT_EQ(read.daemonStart, written.daemonStart);
    EXPECT_EQ(read.mountPoint, written.mountPoint);
    EXPECT_EQ(read.diskFolder, written.diskFolder);
    EXPECT_EQ(read.volumeName, written.volumeName);
    EXPECT_EQ(read.device, written.device);
    EXPECT_EQ(read.deviceObject, written.deviceObject);
    EXPECT_TRUE(read.hidden);
    written.hidden = false;
    EXPECT_FALSE(decode(encode(written)).hidden);
    EXPECT_TRUE(decode("not an entry").imagePath.empty());
}

TEST(Registry, OnlyEntriesAndMarksNameAnImage) {
    EXPECT_EQ(idOfEntry(entryFileName("0a1b2c")), "0a1b2c");
    EXPECT_EQ(idOfFullMark(fullMarkFileName("0a1b2c")), "0a1b2c");
    EXPECT_FALSE(idOfEntry(fullMarkFileName("0a1b2c")));
    EXPECT_FALSE(idOfFullMark(entryFileName("0a1b2c")));
    EXPECT_FALSE(idOfEntry(".plist"));
    EXPECT_FALSE(idOfEntry(".0a1b2c.plist")); // a file being written, or anyone's hidden one
    EXPECT_FALSE(idOfEntry("0a1b2c.plist.tmp"));
}

} // namespace
} // namespace larkhold::diskimage::registry
