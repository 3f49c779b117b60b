// The decrypted disk as the ext4 tools see it: a file served through FUSE.
#include "base/Util.h"
#include "service/DiskServer.h"

#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QThread>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <optional>
#include <random>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace larkhold;
using namespace larkhold::diskimage;

namespace {

bool fuseAvailable() {
    return ::access("/dev/fuse", R_OK | W_OK) == 0 && ::access("/usr/bin/fusermount3", X_OK) == 0;
}

// A store's bands and the folder its disk is served in.
struct Folders {
    QTemporaryDir dir;
    const std::string bands = dir.path().toStdString() + "/bands";
    const std::string served = dir.path().toStdString() + "/served";
    Folders() {
        EXPECT_EQ(::mkdir(bands.c_str(), 0700), 0);
        EXPECT_EQ(::mkdir(served.c_str(), 0700), 0);
    }
};

} // namespace

// e2fsck -E discard frees blocks by punching holes in the disk file. Pieces of sectors at either
// end of a range are zeroed by writing, whole sectors are discarded; nothing outside the range
// may change, however short the range or wherever it starts.
TEST(DiskServer, PunchingAHoleZeroesExactlyTheRange) {
    if (!fuseAvailable()) {
        GTEST_SKIP() << "FUSE is not available";
    }
    const Folders folders;
    const std::string& bands = folders.bands;
    const std::string& served = folders.served;
    BandStore store(bands, 2 * kBandSize, MasterKey::generate());
    std::vector<std::uint8_t> data(6 * kSectorSize);
    std::mt19937 gen(8);
    for (auto& b : data) {
        b = static_cast<std::uint8_t>(gen() | 1);
    }
    ASSERT_EQ(store.write(data.data(), data.size(), 0), long(data.size()));

    struct Range {
        std::uint64_t offset, length;
    };
    const Range ranges[] = {
        {100, 2 * kSectorSize - 200},             // across a sector boundary, no whole sector
        {3 * kSectorSize - 10, kSectorSize + 20}, // a whole sector with a piece on each side
        {2 * kBandSize - 50, 1000},               // running past the end of the disk
    };
    {
        DiskServer server(store);
        server.start(served);
        const int fd = ::open(server.diskPath().c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        for (const Range& r : ranges) {
            EXPECT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(r.offset), off_t(r.length)), 0)
                << r.offset;
        }
        ::close(fd);
        server.stop();
    }
    std::vector<std::uint8_t> expected = data;
    for (const Range& r : ranges) {
        for (std::uint64_t i = r.offset; i < r.offset + r.length && i < expected.size(); ++i) {
            expected[i] = 0;
        }
    }
    std::vector<std::uint8_t> back(data.size());
    ASSERT_EQ(store.read(back.data(), back.size(), 0), long(back.size()));
    EXPECT_EQ(back, expected);
}

// A lock unmounts the disk folder lazily while the loop device still holds the disk: the close
// that lets it go may then never reach the server, and the end of the connection tells instead.
TEST(DiskServer, ALazilyUnmountedFolderIsIdleOnceItsLastFileCloses) {
    if (!fuseAvailable()) {
        GTEST_SKIP() << "FUSE is not available";
    }
    const Folders folders;
    const std::string& bands = folders.bands;
    const std::string& served = folders.served;
    BandStore store(bands, kBandSize, MasterKey::generate());
    DiskServer server(store);
    server.start(served);
    const int fd = ::open(server.diskPath().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fuseUnmount(served, true), std::nullopt);
    EXPECT_FALSE(server.waitUntilIdle(std::chrono::milliseconds(0)));
    const std::uint8_t sector[kSectorSize] = {1};
    EXPECT_EQ(::pwrite(fd, sector, sizeof sector, 0), long(sizeof sector)); // still served
    ::close(fd);
    EXPECT_TRUE(server.waitUntilIdle(std::chrono::seconds(60)));
    server.stop();
}

// A write the full host disk turns away is held, not failed: it is answered once room is made,
// with its data on the disk, and a read of what it covers waits behind it. A stop that cannot wait
// for room fails what is held, and the store knows it as unwritten.
TEST(DiskServer, AWriteWithoutRoomWaitsForRoomOrFailsAtAStop) {
    if (!fuseAvailable()) {
        GTEST_SKIP() << "FUSE is not available";
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a full disk takes a tmpfs of its own";
    }
    QTemporaryDir dir;
    const std::string host = dir.path().toStdString() + "/host";
    const std::string served = dir.path().toStdString() + "/served";
    ASSERT_EQ(::mkdir(host.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(served.c_str(), 0700), 0);
    if (::mount("tmpfs", host.c_str(), "tmpfs", 0, "size=2m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    ASSERT_EQ(::mkdir((host + "/bands").c_str(), 0700), 0);
    auto fill = [&] {
        std::ofstream ballast(host + "/ballast");
        const std::string chunk(64 << 10, 'b');
        while (ballast.write(chunk.data(), std::streamsize(chunk.size())) && ballast.flush()) {
        }
    };
    auto waitUntilHeld = [](DiskServer& server) {
        for (QDeadlineTimer ceiling(60000); !server.holdsRequests() && !ceiling.hasExpired();) {
            QThread::msleep(10);
        }
        return server.holdsRequests();
    };
    std::vector<std::uint8_t> data(256 << 10);
    std::mt19937 gen(9);
    for (auto& b : data) {
        b = static_cast<std::uint8_t>(gen() | 1);
    }
    {
        BandStore store(host + "/bands", 4 * kBandSize, MasterKey::generate());
        DiskServer server(store);
        server.start(served);
        server.holdWritesWithoutRoom(true);
        const int fd = ::open(server.diskPath().c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        fill();
        auto written = std::async(std::launch::async, [&] { return ::pwrite(fd, data.data(), data.size(), 0); });
        ASSERT_TRUE(waitUntilHeld(server));
        std::vector<std::uint8_t> back(data.size());
        auto read = std::async(std::launch::async, [&] { return ::pread(fd, back.data(), back.size(), 0); });
        EXPECT_TRUE(server.heldWithoutRoom());
        std::filesystem::remove(host + "/ballast");
        EXPECT_EQ(written.get(), ssize_t(data.size()));
        EXPECT_EQ(read.get(), ssize_t(back.size()));
        EXPECT_EQ(back, data);
        EXPECT_FALSE(store.holdsUnwrittenData());

        fill();
        written = std::async(std::launch::async, [&] { return ::pwrite(fd, data.data(), data.size(), kBandSize); });
        ASSERT_TRUE(waitUntilHeld(server));
        server.holdWritesWithoutRoom(false);
        EXPECT_EQ(written.get(), -1);
        EXPECT_TRUE(store.holdsUnwrittenData());
        EXPECT_EQ(store.failures().noSpace, 1u);
        ::close(fd);
        server.stop();
    }
    ::umount2(host.c_str(), MNT_DETACH);
}
