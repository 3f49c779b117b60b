// The registry of attached images as the tools write it and the application reads it.
#include "base/Registry.h"

#include "HangingShare.h"
#include "base/ProcessIdentity.h"

#include <QFile>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A disk service that was killed while one of its calls waited in a file system that does not
// answer stays in the process list until it does; its volume must not be reported attached then.
TEST(Registry, AServiceKilledButNotYetEndedIsNoLongerAtWork) {
    test::HangingShare share;
    if (!share.isMounted()) {
        GTEST_SKIP() << "FUSE is not available";
    }
    QFile file(share.backing() + QStringLiteral("/held"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    share.hangOpens();
    const QByteArray path = QFile::encodeName(share.path() + QStringLiteral("/held"));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::open(path.constData(), O_RDONLY);
        _exit(0);
    }
    const std::uint64_t start = processStartTime(pid);
    ASSERT_TRUE(share.waitStalled());
    EXPECT_TRUE(processAtWork(pid, start));

    ::kill(pid, SIGKILL);
    EXPECT_TRUE(processAlive(pid, start)); // its open waits for the share's answer
    EXPECT_FALSE(processAtWork(pid, start));

    share.answer();
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    EXPECT_FALSE(processAlive(pid, start));
}

} // namespace
} // namespace larkhold::diskimage::registry
