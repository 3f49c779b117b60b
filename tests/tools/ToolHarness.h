#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

// Runs the built stand-in tools as the application does: by path, password on standard input.
namespace tooltest {

struct Outcome {
    int status = -1;
    QString out;
    QString err;
};

inline QString toolsDir() {
    return QStringLiteral(LARKHOLD_TEST_TOOLS_DIR);
}

inline Outcome runTool(const QString& tool, const QStringList& args, const QByteArray& input = {}) {
    QProcess p;
    p.start(toolsDir() + QLatin1Char('/') + tool, args);
    p.waitForStarted(-1);
    if (!input.isEmpty()) {
        p.write(input);
    }
    p.closeWriteChannel();
    p.waitForFinished(-1);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : 128, QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

inline Outcome hdiutil(const QStringList& args, const QByteArray& input = {}) {
    return runTool(QStringLiteral("hdiutil"), args, input);
}

inline QString mountPointIn(const QString& plist) {
    QRegularExpression re(QStringLiteral("<key>mount-point</key>\\s*<string>([^<]*)</string>"));
    auto m = re.match(plist);
    return m.hasMatch() ? m.captured(1).replace(QLatin1String("&amp;"), QLatin1String("&")) : QString();
}

// Volumes made, attached and used as the application would.
inline const QByteArray kPassword = "correct horse";

inline void createImage(const QString& path, const QString& volume, const QString& size = QStringLiteral("64m"),
                        const QByteArray& password = kPassword) {
    Outcome r = hdiutil({"create", "-encryption", "AES-256", "-stdinpass", "-type", "SPARSEBUNDLE", "-fs", "APFS",
                         "-size", size, "-volname", volume, path},
                        password);
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
}

inline QString attach(const QString& path, const QByteArray& password = kPassword, bool hidden = false) {
    QStringList args{"attach", "-plist", "-stdinpass"};
    if (hidden) {
        args << "-nobrowse";
    }
    Outcome r = hdiutil(args << path, password);
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    return mountPointIn(r.out);
}

inline void detach(const QString& mountPoint, bool force = false) {
    QStringList args{"detach", mountPoint};
    if (force) {
        args << "-force";
    }
    Outcome r = hdiutil(args);
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
}

inline QByteArray randomBytes(qsizetype n) {
    QByteArray bytes(n, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), n / 4);
    return bytes;
}

inline void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
    f.flush();
    ::fsync(f.handle());
}

inline QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Every file of a bundle, names and contents, in one digest.
inline QByteArray bundleDigest(const QString& bundle) {
    QStringList files;
    for (QDirIterator it(bundle, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
        files << it.next();
    }
    files.sort();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const QString& file : files) {
        hash.addData(file.toUtf8());
        hash.addData(readFile(file));
    }
    return hash.result();
}

// The attached image's service: the process that forked from "hdiutil attach … <image>".
// The processes other than this one whose command line (its arguments, each ended by a zero byte)
// `matches` says.
template <typename Matches> inline QList<int> processesWhere(Matches matches) {
    QList<int> found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const int pid = entry.toInt(&number);
        if (number && pid != ::getpid() && matches(readFile("/proc/" + entry + "/cmdline"))) {
            found << pid;
        }
    }
    return found;
}

inline int servicePid(const QString& image) {
    const QList<int> found =
        processesWhere([&](const QByteArray& cmd) { return cmd.contains("attach") && cmd.contains(image.toUtf8()); });
    return found.isEmpty() ? 0 : found.first();
}

inline bool listed(const QString& mountPoint) {
    return hdiutil({"info", "-plist"}).out.contains("<string>" + mountPoint + "</string>");
}

// Fills the host disk at `folder` with a ballast file, then gives back `room` bytes of it.
inline void fillLeaving(const QString& folder, qint64 room) {
    QFile ballast(folder + "/ballast");
    ASSERT_TRUE(ballast.open(QIODevice::WriteOnly));
    const QByteArray chunk(1 << 20, 'b');
    while (ballast.write(chunk) == chunk.size() && ballast.flush()) {
    }
    ballast.close();
    ASSERT_TRUE(ballast.resize(std::max<qint64>(0, ballast.size() - room)));
}

// Writes `bytes` as a file manager copies (no fsync) and returns what the volume accepted: all of
// it, or, where the host disk filled while a busy machine wrote part of it back, what came before
// the volume refused the rest (ENOSPC, which the copier hears).
inline QByteArray copyWithoutSync(const QString& path, QByteArray bytes) {
    const int fd = ::open(path.toUtf8().constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path.toStdString();
    qsizetype accepted = 0;
    while (fd >= 0 && accepted < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + accepted, size_t(bytes.size() - accepted));
        if (n <= 0) {
            EXPECT_TRUE(n < 0 && errno == ENOSPC) << errno;
            break;
        }
        accepted += n;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    bytes.truncate(accepted);
    return bytes;
}

// A file copied into an open vault as a file manager copies (no fsync), larger than the room left
// on the host disk, then the lock. "Locked" must mean written: the lock is refused as a full host
// disk, the volume stays and the file reads whole; once room is made the lock goes ahead with
// nothing left unwritten, and the file is whole when the vault is attached again.
inline void expectALockToKeepAnUnsyncedCopy(const QString& image, const QString& mountPoint, const QString& host,
                                            qint64 room, qint64 copied) {
    fillLeaving(host, room);
    const QByteArray bytes = copyWithoutSync(mountPoint + "/copied.bin", randomBytes(copied));
    ASSERT_FALSE(bytes.isEmpty());
    const Outcome refused = hdiutil({"detach", mountPoint});
    EXPECT_EQ(refused.status, 81) << refused.err.toStdString();
    EXPECT_TRUE(listed(mountPoint));
    EXPECT_TRUE(readFile(mountPoint + "/copied.bin") == bytes);

    ASSERT_TRUE(QFile::remove(host + "/ballast"));
    const Outcome locked = hdiutil({"detach", mountPoint});
    ASSERT_EQ(locked.status, 0) << locked.err.toStdString();
    EXPECT_EQ(locked.err, "") << "nothing was lost, and nothing may be said to be";
    EXPECT_FALSE(listed(mountPoint));
    const QString again = attach(image);
    ASSERT_FALSE(again.isEmpty());
    EXPECT_TRUE(readFile(again + "/copied.bin") == bytes) << "locked, but the copy is not on disk";
    detach(again);
}

// The tools' check of a mounted volume (diskutil verifyVolume); whether it found the volume clean.
inline bool checksClean(const QString& mountPoint) {
    Outcome v = runTool("diskutil", {"verifyVolume", mountPoint});
    EXPECT_TRUE(v.out.contains("exit code is 0")) << v.out.toStdString() << v.err.toStdString();
    return v.status == 0;
}

// Writes `mebibytes` of random data into a file on a thread of its own, with an fsync after every
// `every` MiB, and stops at the first write or fsync that fails. An fsync on a full host disk waits
// for room or a forced lock; what one acknowledged must be on the disk.
class SyncedWriter {
public:
    SyncedWriter(const QString& path, int mebibytes, int every)
        : data_(randomBytes(qsizetype(mebibytes) << 20)), thread_([this, path, every] { run(path, every); }) {}
    ~SyncedWriter() { join(); }
    SyncedWriter(const SyncedWriter&) = delete;
    SyncedWriter& operator=(const SyncedWriter&) = delete;
    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool claimsAll() const { return acknowledged_ == data_.size(); }
    // The acknowledged part of the file, and what it must read.
    QByteArray acknowledged(const QByteArray& file) const { return file.left(acknowledged_); }
    QByteArray expected() const { return data_.left(acknowledged_); }

private:
    void run(const QString& path, int every) {
        const int fd = ::open(path.toUtf8().constData(), O_WRONLY | O_CREAT, 0600);
        const qsizetype step = qsizetype(every) << 20;
        for (qsizetype at = 0; fd >= 0 && at < data_.size(); at += step) {
            const auto n = size_t(std::min(step, data_.size() - at));
            if (::pwrite(fd, data_.constData() + at, n, off_t(at)) != ssize_t(n) || ::fsync(fd) != 0) {
                break;
            }
            acknowledged_ = at + qsizetype(n);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }

    const QByteArray data_;
    std::atomic<qsizetype> acknowledged_ = 0;
    std::thread thread_;
};

// A vault attached from the small host disk at `host`, which is then filled: a write that needs
// room fails at once instead of going into memory to be held (or the volume has already turned
// read-only), the volume shows no room, and the tools say what is wrong in words the user
// understands. Room made is seen within seconds, and what waited for it is written. Filled again,
// a forced lock does not wait for room; at the next attach every write an fsync acknowledged is
// there, and the volume checks clean.
inline void expectAFullHostDiskToRefuseWritesAtOnceAndLoseNothing(const QString& image, QString mountPoint,
                                                                  const QString& host) {
    const QByteArray synced = randomBytes(4 << 20);
    writeFile(mountPoint + "/synced.bin", synced);
    auto roomShown = [&] {
        struct statvfs fs {};
        return ::statvfs(mountPoint.toUtf8().constData(), &fs) == 0 && fs.f_bavail > 0;
    };
    auto waitUntil = [](const auto& condition) {
        for (QDeadlineTimer ceiling(60000); !condition() && !ceiling.hasExpired();) {
            QThread::msleep(20);
        }
        return condition();
    };
    // A test that fails half-way makes room before it waits for its writers, whose fsync waits for it.
    struct RoomMade {
        QString host;
        ~RoomMade() { QFile::remove(host + "/ballast"); }
    };

    // Ballast beside the vault leaves it a few megabytes to grow into. Writing more than fits
    // does not claim to be stored: its fsync waits for room.
    fillLeaving(host, 6 << 20);
    SyncedWriter big(mountPoint + "/big.bin", 64, 4);
    const RoomMade madeForBig{host};
    // From then on a write that needs room fails at once instead of going into memory to be held
    // (or the volume has already turned read-only), and the volume shows no room.
    ASSERT_TRUE(waitUntil([&] { return !roomShown(); })) << "the volume still shows room";
    EXPECT_FALSE(big.claimsAll());
    const QByteArray chunk = randomBytes(1 << 20);
    int fd = ::open((mountPoint + "/more.bin").toUtf8().constData(), O_WRONLY | O_CREAT, 0600);
    int refused = fd < 0 ? errno : 0;
    for (int i = 0; i < 4 && refused == 0; ++i) {
        if (::write(fd, chunk.constData(), size_t(chunk.size())) < 0) {
            refused = errno;
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
    EXPECT_TRUE(refused == ENOSPC || refused == EROFS) << refused;

    // The tools say what is wrong in words the user understands.
    Outcome another = hdiutil({"create", "-encryption", "AES-256", "-stdinpass", "-size", "64m", "-volname", "More",
                               host + "/More.sparsebundle"},
                              kPassword);
    EXPECT_NE(another.status, 0);
    EXPECT_TRUE(another.err.contains("There is not enough space on the disk that holds this vault."))
        << another.err.toStdString();
    // Room made is seen within seconds, and what waited for it is written.
    ASSERT_TRUE(QFile::remove(host + "/ballast"));
    EXPECT_TRUE(waitUntil(roomShown));
    big.join();

    // The disk filled again, a forced lock does not wait for room: what it held fails.
    fillLeaving(host, 0);
    SyncedWriter late(mountPoint + "/late.bin", 8, 8);
    const RoomMade madeForLate{host};
    ASSERT_TRUE(waitUntil([&] { return !roomShown(); })) << "the volume still shows room";
    EXPECT_EQ(hdiutil({"detach", mountPoint, "-force"}).status, 0);
    late.join();

    ASSERT_TRUE(QFile::remove(host + "/ballast"));
    mountPoint = attach(image);
    ASSERT_FALSE(mountPoint.isEmpty());
    EXPECT_EQ(readFile(mountPoint + "/synced.bin"), synced);
    EXPECT_TRUE(big.acknowledged(readFile(mountPoint + "/big.bin")) == big.expected());
    EXPECT_TRUE(late.acknowledged(readFile(mountPoint + "/late.bin")) == late.expected());
    EXPECT_TRUE(checksClean(mountPoint));
    detach(mountPoint);
}

// Why a test that mounts cannot run here, or empty when it can.
inline QString mountUnavailableReason() {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        return QStringLiteral("/dev/fuse is not available");
    }
    for (const char* tool : {"/usr/bin/fusermount3", "/usr/sbin/mkfs.ext4", "/usr/sbin/resize2fs"}) {
        if (::access(tool, X_OK) != 0) {
            return QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
        }
    }
    // Volumes are mounted with the kernel's ext4 on loop devices, which takes root here (a
    // desktop user goes through udisks, tested against a stand-in of its own).
    if (::geteuid() != 0 || ::access("/dev/loop-control", R_OK | W_OK) != 0) {
        return QStringLiteral("loop devices need root and /dev/loop-control");
    }
    return {};
}

// Held by a test that depends on what every run on the machine shares (the settings of the kernel's
// free loop devices): another run of the same test waits, saying so, instead of changing them under it.
class MachineLock {
public:
    explicit MachineLock(const QString& name) {
        const QByteArray path = QStringLiteral("/run/lock/larkhold-%1.lock").arg(name).toUtf8();
        fd_ = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            std::printf("Waiting for another test run on this machine to let go of %s.\n", path.constData());
            std::fflush(stdout);
            ::flock(fd_, LOCK_EX);
        }
    }
    ~MachineLock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

private:
    int fd_ = -1;
};

// The mount points at or below `folder`, as the kernel lists them.
inline QStringList mountsUnder(const QString& folder) {
    QStringList found;
    for (const QByteArray& line : readFile(QStringLiteral("/proc/self/mountinfo")).split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5) {
            continue;
        }
        QByteArray point;
        for (qsizetype i = 0; i < fields[4].size(); ++i) {
            if (fields[4][i] == '\\' && i + 3 < fields[4].size()) {
                point += char(fields[4].mid(i + 1, 3).toInt(nullptr, 8));
                i += 3;
            } else {
                point += fields[4][i];
            }
        }
        const QString path = QFile::decodeName(point);
        if (path == folder || path.startsWith(folder + QLatin1Char('/'))) {
            found << path;
        }
    }
    return found;
}

// Whether a disk service of an image in `folder` still runs: the process that forked from
// "hdiutil attach … <image>", as servicePid() finds it.
inline bool serviceRunsIn(const QString& folder) {
    const QByteArray prefix = QFile::encodeName(folder) + '/';
    return !processesWhere([&](const QByteArray& cmd) {
                const QList<QByteArray> args = cmd.split('\0');
                return args.contains("attach") && std::any_of(args.begin(), args.end(), [&](const QByteArray& arg) {
                           return arg.startsWith(prefix);
                       });
            }).isEmpty();
}

// A scratch folder whose volumes are mounted inside it, with the tools' state in a runtime folder
// of its own, so tests running side by side never see each other's volumes. Every volume still
// attached from it is detached by force before it is removed, so a failing test leaves no mount
// behind; a mount left there all the same fails the test.
class Scratch {
public:
    // The tools report mount points with symbolic links resolved, so the root is kept that way.
    Scratch() : root_(QFileInfo(dir_.path()).canonicalFilePath() + QStringLiteral("/volumes")) {
        QDir().mkpath(root_);
        qputenv("LARKHOLD_MOUNT_ROOT", root_.toUtf8());
        qputenv("XDG_RUNTIME_DIR", runtime_.path().toUtf8());
    }
    ~Scratch() {
        QString plist = hdiutil({QStringLiteral("info"), QStringLiteral("-plist")}).out;
        QRegularExpression re(QStringLiteral("<key>mount-point</key>\\s*<string>([^<]*)</string>"));
        for (auto it = re.globalMatch(plist); it.hasNext();) {
            QString mountPoint = it.next().captured(1);
            if (mountPoint.startsWith(root_)) {
                hdiutil({QStringLiteral("detach"), mountPoint, QStringLiteral("-force")});
            }
        }
        // A service whose attach failed clears its mounts after the attach has returned.
        for (QDeadlineTimer ceiling(120000); serviceRunsIn(dir_.path()) && !ceiling.hasExpired();) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // What is still mounted here is this test's own, left by a service that ended without
        // clearing up and that nothing listed any more: a fault of the run, and gone after it.
        QStringList left = mountsUnder(QFileInfo(runtime_.path()).canonicalFilePath()) + mountsUnder(root_);
        std::sort(left.begin(), left.end(), std::greater<>()); // what is mounted inside another first
        for (const QString& mountPoint : left) {
            ADD_FAILURE() << "left mounted: " << mountPoint.toStdString();
            ::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH | UMOUNT_NOFOLLOW);
        }
    }
    QString path(const QString& name) const { return dir_.path() + QLatin1Char('/') + name; }
    const QString& mountRoot() const { return root_; }

private:
    QTemporaryDir runtime_;
    QTemporaryDir dir_;
    QString root_;
};

} // namespace tooltest

#define SKIP_WITHOUT_MOUNTS()                                                                                          \
    do {                                                                                                               \
        if (QString reason = tooltest::mountUnavailableReason(); !reason.isEmpty()) {                                  \
            GTEST_SKIP() << reason.toStdString();                                                                      \
        }                                                                                                              \
    } while (0)
