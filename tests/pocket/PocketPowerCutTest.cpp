// The disk that holds a Pocket Vault loses power at each of the syncs of a round of work in turn
// (saves, a copy, a new password): the file left behind must open, with the state of the last
// step that said it was done or of a later one, never damaged and never older.
#include "LossyHost.h"
#include "PocketStorage.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

using namespace larkhold;

namespace {

PocketItems note(int k) {
    PocketItem item;
    item.id = QUuid::fromString(QStringLiteral("11111111-2222-4333-8444-%1").arg(k, 12, 10, QChar('0')));
    item.name = QStringLiteral("note %1").arg(k);
    item.kind = PocketItem::Kind::note;
    const QByteArray text = QStringLiteral("text %1").arg(k).toUtf8().repeated(k * 1000);
    item.data.assign(text.begin(), text.end());
    return {item};
}

// Which note the vault at `path` holds, and with which password it opened; nothing when it does not open.
std::optional<std::pair<int, QString>> stateOf(const QString& path) {
    for (const QString& password : {QStringLiteral("new pw"), QStringLiteral("pw")}) {
        try {
            const PocketItems items = PocketStorage::open(path, password, false).items;
            for (int k = 1; k <= 3; ++k) {
                if (items == note(k)) {
                    return std::pair{k, password};
                }
            }
            return std::pair{0, password};
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

struct Told {
    int saved = 1; // the note of the last save that returned
    bool copied = false;
    bool newPassword = false;
};

// Saves note 2, saves a copy, gives the vault a new password and saves note 3; stops at the first
// step the disk does not let finish.
Told work(const QString& path) {
    Told told;
    try {
        std::shared_ptr<PocketStorage> storage = PocketStorage::open(path, QStringLiteral("pw"), false).storage;
        storage->save(note(2), 2);
        told.saved = 2;
        storage->saveCopy(QFileInfo(path).dir().filePath(QStringLiteral("Ledger copy.pocketvault")), note(2));
        told.copied = true;
        PocketStorage::changePassword(path, QStringLiteral("pw"), QStringLiteral("new pw"), false);
        told.newPassword = true;
        storage = PocketStorage::open(path, QStringLiteral("new pw"), false).storage;
        storage->save(note(3), 3);
        told.saved = 3;
    } catch (const std::exception&) {
    }
    return told;
}

} // namespace

TEST(PocketPowerCut, TheFileLeftAfterACutAtAnySyncOpensWithWhatWasLastSaidDone) {
    if (::geteuid() != 0 || !QFile::exists(QStringLiteral("/dev/fuse"))) {
        GTEST_SKIP() << "mounting the host disk needs root and /dev/fuse";
    }
    QTemporaryDir dir;
    const QString original = dir.filePath(QStringLiteral("original"));
    ASSERT_TRUE(QDir().mkpath(original + QStringLiteral("/live")));
    PocketStorage::create(original + QStringLiteral("/live/Ledger.pocketvault"), 1, QStringLiteral("pw"), false)
        .storage->save(note(1), 1);
    auto copyOfOriginal = [&](const QString& state) {
        QProcess cp;
        cp.start(QStringLiteral("cp"), {QStringLiteral("-a"), original, state});
        cp.waitForFinished(-1);
        return cp.exitCode() == 0;
    };

    long syncs = 0;
    {
        const QString state = dir.filePath(QStringLiteral("whole"));
        ASSERT_TRUE(copyOfOriginal(state));
        test::LossyHost host(state, 0);
        if (!host.serving()) {
            GTEST_SKIP() << "the host disk could not be mounted";
        }
        const Told told = work(host.path() + QStringLiteral("/Ledger.pocketvault"));
        ASSERT_EQ(told.saved, 3);
        syncs = host.syncs();
    }
    ASSERT_GT(syncs, 2);

    for (long n = 1; n <= syncs; ++n) {
        SCOPED_TRACE("power cut at sync " + std::to_string(n) + " of " + std::to_string(syncs));
        const QString state = dir.filePath(QStringLiteral("cut-%1").arg(n));
        ASSERT_TRUE(copyOfOriginal(state));
        Told told;
        QString after;
        {
            test::LossyHost host(state, n);
            ASSERT_TRUE(host.serving());
            told = work(host.path() + QStringLiteral("/Ledger.pocketvault"));
            host.cut();
            after = host.rebuilt();
        }
        const auto left = stateOf(after + QStringLiteral("/Ledger.pocketvault"));
        ASSERT_TRUE(left.has_value()) << "the vault does not open";
        EXPECT_GE(left->first, told.saved);
        if (told.newPassword) {
            EXPECT_EQ(left->second, QStringLiteral("new pw"));
        }
        if (told.copied) {
            const auto copy = stateOf(after + QStringLiteral("/Ledger copy.pocketvault"));
            ASSERT_TRUE(copy.has_value()) << "the copy does not open";
            EXPECT_EQ(copy->first, 2);
        }
        QDir(state).removeRecursively();
    }
}
