// The host disk loses power: at each of a vault's syncs in turn, the disk that holds its bundle
// (tests/support/lossyfs) keeps only what fsync and a folder's fsync promised, and the vault is
// opened from what is left. It must open, check clean, and hold whatever it acknowledged: a file
// synced inside it, and everything once a lock said the vault was locked.
#include "LossyHost.h"
#include "ToolHarness.h"

#include <csignal>
#include <fcntl.h>
#include <set>

using namespace tooltest;

namespace {

// The power goes: the host answers nothing more, and what the vault's service and its loop device
// held is let go of as after a crash.
void cut(larkhold::test::LossyHost& host) {
    host.cut();
    const QString plist = hdiutil({"info", "-plist"}).out;
    const QRegularExpression mount(QStringLiteral("<key>mount-point</key>\\s*<string>([^<]*)</string>"));
    for (const QString& entry : plist.split(QStringLiteral("<key>image-path</key>")).mid(1)) {
        const QString image = entry.section(QStringLiteral("<string>"), 1).section('<', 0, 0);
        if (image.startsWith(host.path() + "/")) {
            if (const int pid = servicePid(image)) {
                ::kill(pid, SIGKILL);
            }
            hdiutil({"detach", mount.match(entry).captured(1), "-force"});
        }
    }
}

bool syncedWrite(const QString& path, const QByteArray& bytes) {
    const int fd = ::open(path.toUtf8().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const bool done = fd >= 0 && ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size() &&
                      ::fsync(fd) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return done;
}

class PowerCut : public ::testing::Test {
protected:
    Scratch s;
};

} // namespace

TEST_F(PowerCut, AVaultOpensAfterACutAtAnyOfItsSyncsAndHoldsWhatItAcknowledged) {
    SKIP_WITHOUT_MOUNTS();
    if (!QFile::exists("/dev/fuse")) {
        GTEST_SKIP() << "no /dev/fuse";
    }
    // The vault and one file in it, made on the plain disk: they are there before any cut.
    const QString original = s.path("original");
    QDir().mkpath(original + "/live");
    createImage(original + "/live/Cut.sparsebundle", "Cut", "128m");
    {
        const QString mountPoint = attach(original + "/live/Cut.sparsebundle");
        ASSERT_FALSE(mountPoint.isEmpty());
        ASSERT_TRUE(syncedWrite(mountPoint + "/before.bin", "there before the power went"));
        detach(mountPoint);
    }
    const QByteArray synced = randomBytes(3 << 20);
    const QByteArray unsynced = randomBytes(5 << 20);

    struct Acknowledged {
        bool synced = false;
        bool locked = false;
    };
    // Unlock, sync a file, leave another unsynced, free some room, lock; then grow the vault, give
    // back its free room, and unlock and lock it again: each step as far as the host lets it go.
    auto workload = [&](const QString& image) {
        Acknowledged told;
        Outcome r = hdiutil({"attach", "-plist", "-stdinpass", image}, kPassword);
        QString mountPoint = mountPointIn(r.out);
        if (r.status != 0 || mountPoint.isEmpty()) {
            return told;
        }
        told.synced = syncedWrite(mountPoint + "/synced.bin", synced);
        QFile loose(mountPoint + "/unsynced.bin");
        if (loose.open(QIODevice::WriteOnly)) {
            loose.write(unsynced);
            loose.close();
        }
        syncedWrite(mountPoint + "/scratch.bin", unsynced);
        QFile::remove(mountPoint + "/scratch.bin");
        told.locked = hdiutil({"detach", mountPoint}).status == 0;
        if (told.locked && hdiutil({"resize", "-size", "192m", "-stdinpass", image}, kPassword).status == 0 &&
            hdiutil({"compact", "-stdinpass", image}, kPassword).status == 0) {
            r = hdiutil({"attach", "-plist", "-stdinpass", image}, kPassword);
            if (r.status == 0) {
                hdiutil({"detach", mountPointIn(r.out)});
            }
        }
        return told;
    };
    auto copyOfOriginal = [&](const QString& state) {
        QProcess cp;
        cp.start(QStringLiteral("cp"), {"-a", "--sparse=always", original, state});
        cp.waitForFinished(-1);
        return cp.exitCode() == 0;
    };

    // A first run without a cut counts the syncs there are to cut at.
    long syncs = 0;
    {
        const QString state = s.path("whole");
        ASSERT_TRUE(copyOfOriginal(state));
        larkhold::test::LossyHost host(state, 0);
        ASSERT_TRUE(host.serving());
        const Acknowledged told = workload(host.path() + "/Cut.sparsebundle");
        syncs = host.syncs();
        cut(host);
        ASSERT_TRUE(told.synced && told.locked);
    }
    ASSERT_GT(syncs, 4);

    // Every sync near the edges of the work, and a spread of those between.
    std::set<long> cuts{1, 2, 3, syncs - 2, syncs - 1, syncs};
    for (long n = 4; n < syncs - 2; n += std::max(1L, syncs / 16)) {
        cuts.insert(n);
    }
    for (const long n : cuts) {
        SCOPED_TRACE("power cut at sync " + std::to_string(n) + " of " + std::to_string(syncs));
        const QString state = s.path("cut-" + QString::number(n));
        ASSERT_TRUE(copyOfOriginal(state));
        Acknowledged told;
        QString after;
        {
            larkhold::test::LossyHost host(state, n);
            ASSERT_TRUE(host.serving());
            told = workload(host.path() + "/Cut.sparsebundle");
            cut(host);
            after = host.rebuilt();
        }
        const QString mountPoint = attach(after + "/Cut.sparsebundle");
        ASSERT_FALSE(mountPoint.isEmpty());
        EXPECT_EQ(readFile(mountPoint + "/before.bin"), "there before the power went");
        if (told.synced) {
            EXPECT_EQ(readFile(mountPoint + "/synced.bin"), synced);
        }
        if (told.locked) {
            EXPECT_EQ(readFile(mountPoint + "/unsynced.bin"), unsynced);
        }
        Outcome v = runTool("diskutil", {"verifyVolume", mountPoint});
        EXPECT_TRUE(v.out.contains("exit code is 0")) << v.out.toStdString() << v.err.toStdString();
        detach(mountPoint);
        QDir(state).removeRecursively();
    }
}
