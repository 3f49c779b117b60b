#include "PocketStorage.h"

#include "AtomicFile.h"
#include "PocketErrorCase.h"
#include "PocketVaultError.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace larkhold;
using test::errorOf;

namespace {

// The file systems of USB sticks and memory cards, where a file's number changes from one look to
// the next and its change time is not the kernel's own.
enum class StickFormat { fatKernel, exfatKernel, exfatFuse };

std::string nameOf(StickFormat format) {
    switch (format) {
    case StickFormat::fatKernel:
        return "FatThroughTheKernel";
    case StickFormat::exfatKernel:
        return "ExfatThroughTheKernel";
    case StickFormat::exfatFuse:
        return "ExfatThroughFuse";
    }
    return {};
}

QString tool(const QString& name) {
    const QString found = QStandardPaths::findExecutable(name);
    return found.isEmpty()
               ? QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
               : found;
}

// Runs a tool to its end; its standard output, or nothing when it could not run or failed. Nothing it
// leaves running (a FUSE daemon) holds a pipe of ours.
std::optional<QString> run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForFinished(120'000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

// A small file system of its own in an image file, mounted for one test; unmounted and its loop
// device let go whatever happens in the test.
class ScratchStick {
public:
    ScratchStick(const QString& folder, StickFormat format) : mountPoint_(folder + QStringLiteral("/stick")) {
        if (::geteuid() != 0) {
            skip_ = "mounting a scratch file system needs root";
            return;
        }
        const bool fat = format == StickFormat::fatKernel;
        const QString mkfs = tool(fat ? QStringLiteral("mkfs.vfat") : QStringLiteral("mkfs.exfat"));
        const QString image = folder + QStringLiteral("/stick.img");
        QFile file(image);
        if (mkfs.isEmpty() || !file.open(QIODevice::WriteOnly) || !file.resize(32 * 1'048'576)) {
            skip_ = "no mkfs for it (dosfstools, exfatprogs)";
            return;
        }
        file.close();
        if (!run(mkfs, {image}) || !QDir().mkpath(mountPoint_)) {
            skip_ = "could not make the file system";
            return;
        }
        if (format == StickFormat::exfatFuse) {
            const QString fuse = tool(QStringLiteral("mount.exfat-fuse"));
            if (fuse.isEmpty()) {
                skip_ = "no mount.exfat-fuse (exfat-fuse)";
                return;
            }
            // The FUSE daemon wants a block device.
            const std::optional<QString> loop = run(QStringLiteral("losetup"), {"--find", "--show", image});
            if (!loop) {
                skip_ = "no loop device";
                return;
            }
            loop_ = *loop;
            mounted_ = run(fuse, {loop_, mountPoint_}).has_value();
        } else {
            mounted_ = run(QStringLiteral("mount"), {"-t", fat ? "vfat" : "exfat", "-o", "loop", image, mountPoint_})
                           .has_value();
        }
        if (!mounted_)
            skip_ = "the kernel cannot mount it here";
    }
    ~ScratchStick() {
        if (mounted_) {
            const QByteArray target = QFile::encodeName(mountPoint_);
            if (::umount2(target.constData(), 0) != 0)
                ::umount2(target.constData(), MNT_DETACH);
        }
        // A loop device still held by a daemon on its way out is let go as that daemon ends.
        if (!loop_.isEmpty())
            run(QStringLiteral("losetup"), {"--detach", loop_});
    }
    ScratchStick(const ScratchStick&) = delete;
    ScratchStick& operator=(const ScratchStick&) = delete;

    const std::string& skipReason() const { return skip_; }
    QString path(const QString& name) const { return mountPoint_ + QLatin1Char('/') + name; }

private:
    QString mountPoint_;
    QString loop_;
    bool mounted_ = false;
    std::string skip_;
};

PocketItems note(int k) {
    PocketItem item;
    item.id = QUuid::fromString(QStringLiteral("11111111-2222-4333-8444-%1").arg(k, 12, 10, QChar('0')));
    item.name = QStringLiteral("note %1").arg(k);
    item.kind = PocketItem::Kind::note;
    const QByteArray text = QStringLiteral("text %1").arg(k).toUtf8();
    item.data.assign(text.begin(), text.end());
    return {item};
}

// Another program, in a process of its own: writes `bytes` over the file in place, and with `keepTime`
// puts its modification time back as it was (what some sync clients do).
void rewriteInPlace(const QString& path, const std::vector<std::uint8_t>& bytes, bool keepTime) {
    const QByteArray name = QFile::encodeName(path);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct stat before {};
        const int fd = ::open(name.constData(), O_WRONLY | O_CLOEXEC);
        bool ok = fd >= 0 && ::fstat(fd, &before) == 0 &&
                  ::pwrite(fd, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size()) && ::fsync(fd) == 0;
        const timespec back[2] = {{0, UTIME_OMIT}, before.st_mtim};
        ok = ok && (!keepTime || ::futimens(fd, back) == 0) && ::close(fd) == 0;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other program could not write the file";
}

class PocketStorageOnStick : public ::testing::TestWithParam<StickFormat> {
protected:
    // Another state of the vault at `path`, as another computer would have saved it: same size, same
    // password, other items.
    std::vector<std::uint8_t> otherVersionOf(const QString& path, int k) {
        const QString elsewhere = dir.filePath(QStringLiteral("elsewhere-%1.pocketvault").arg(k));
        EXPECT_TRUE(QFile::copy(path, elsewhere));
        PocketStorage::open(elsewhere, QStringLiteral("pw"), false).storage->save(note(k), 1);
        return readWholeFile(elsewhere);
    }
    QTemporaryDir dir;
};

// Ten saves in a row raise no false alarm and each leaves a whole vault; another program's version,
// written in place (with its time put back or not) or put in place by a rename, is never saved over.
TEST_P(PocketStorageOnStick, SavesWithoutFalseAlarmsAndNeverOverAnotherVersion) {
    const ScratchStick stick(dir.path(), GetParam());
    if (!stick.skipReason().empty())
        GTEST_SKIP() << nameOf(GetParam()) << ": " << stick.skipReason();
    const QString path = stick.path(QStringLiteral("Ledger.pocketvault"));
    std::shared_ptr<PocketStorage> storage = PocketStorage::create(path, 1, QStringLiteral("pw"), false).storage;
    for (int k = 1; k <= 10; ++k) {
        ASSERT_NO_THROW(storage->save(note(k), k)) << "save " << k;
        EXPECT_EQ(PocketStorage::open(path, QStringLiteral("pw"), false).items, note(k));
    }
    EXPECT_EQ(QDir(stick.path({})).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("Ledger.pocketvault")});

    const std::vector<std::uint8_t> rewritten = otherVersionOf(path, 20);
    rewriteInPlace(path, rewritten, true);
    EXPECT_EQ(errorOf([&] { storage->save(note(11), 11); }), PocketVaultError::Case::changedElsewhere);
    EXPECT_TRUE(readWholeFile(path) == rewritten) << "their version is kept";
    const QString copy = stick.path(QStringLiteral("Ledger copy.pocketvault"));
    storage->saveCopy(copy, note(11));
    EXPECT_EQ(PocketStorage::open(copy, QStringLiteral("pw"), false).items, note(11));

    storage = PocketStorage::open(path, QStringLiteral("pw"), false).storage;
    const std::vector<std::uint8_t> copied = otherVersionOf(path, 30);
    const QString staged = dir.filePath(QStringLiteral("staged"));
    {
        QFile file(staged);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char*>(copied.data()), qint64(copied.size()));
    }
    ASSERT_TRUE(run(QStringLiteral("cp"), {staged, path})) << "cp over the file";
    EXPECT_EQ(errorOf([&] { storage->save(note(21), 21); }), PocketVaultError::Case::changedElsewhere);
    EXPECT_TRUE(readWholeFile(path) == copied) << "their version is kept";

    storage = PocketStorage::open(path, QStringLiteral("pw"), false).storage;
    const std::vector<std::uint8_t> renamed = otherVersionOf(path, 40);
    ASSERT_TRUE(QFile::copy(dir.filePath(QStringLiteral("elsewhere-40.pocketvault")), stick.path("theirs")));
    ASSERT_TRUE(run(QStringLiteral("mv"), {stick.path("theirs"), path})) << "a rename over the file";
    EXPECT_EQ(errorOf([&] { storage->save(note(31), 31); }), PocketVaultError::Case::changedElsewhere);
    EXPECT_TRUE(readWholeFile(path) == renamed) << "their version is kept";
    EXPECT_EQ(PocketStorage::open(path, QStringLiteral("pw"), false).items, note(40));
}

INSTANTIATE_TEST_SUITE_P(Sticks, PocketStorageOnStick,
                         ::testing::Values(StickFormat::fatKernel, StickFormat::exfatKernel, StickFormat::exfatFuse),
                         [](const auto& info) { return nameOf(info.param); });

} // namespace
