/*
 * Starts the lossyfs tool as a child process serving <state>/live at <state>/host, and tells
 * whether that folder is mounted by looking it up in this process's mount table. The constructor
 * waits up to 60 seconds for the mount, or less if the tool exits first. cut(), also run by the
 * destructor, kills the tool and then lazily unmounts. syncs() and rebuilt() read what the tool
 * leaves in the state folder.
 */
#include "LossyHost.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>
#include <sys/mount.h>

namespace larkhold::test {

namespace {

bool mountedAt(const QString& folder) {
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    return table.open(QIODevice::ReadOnly) && table.readAll().contains(" " + QFile::encodeName(folder) + " ");
}

} // namespace

LossyHost::LossyHost(const QString& state, long cutAt) : state_(state) {
    QDir().mkpath(path());
    QStringList args{state_, path()};
    if (cutAt > 0) {
        args << QStringLiteral("--cut-at") << QString::number(cutAt);
    }
    process_.setProcessChannelMode(QProcess::ForwardedChannels);
    process_.start(QStringLiteral(LARKHOLD_LOSSYFS_PATH), args);
    // The loop ends early if the tool exits, for example when it cannot mount; serving() then
    // stays false.
    for (QDeadlineTimer ceiling(60000); !mountedAt(path()) && !ceiling.hasExpired();) {
        if (process_.state() == QProcess::NotRunning) {
            break;
        }
        QThread::msleep(10);
    }
}

LossyHost::~LossyHost() { cut(); }

bool LossyHost::serving() const { return mountedAt(path()); }

void LossyHost::cut() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        // Waits with no limit, so the unmount below runs only after the tool is gone.
        process_.waitForFinished(-1);
    }
    if (mountedAt(path())) {
        ::umount2(QFile::encodeName(path()).constData(), MNT_DETACH);
    }
}

long LossyHost::syncs() const {
    QFile count(state_ + QStringLiteral("/syncs"));
    // A missing or unreadable count reads as 0.
    return count.open(QIODevice::ReadOnly) ? count.readAll().trimmed().toLong() : 0;
}

QString LossyHost::rebuilt() const {
    const QString folder = state_ + QStringLiteral("/after");
    QProcess rebuild;
    rebuild.start(QStringLiteral(LARKHOLD_LOSSYFS_PATH), {QStringLiteral("--rebuild"), state_, folder});
    // Waits with no limit; the folder is returned whether or not the rebuild succeeded.
    rebuild.waitForFinished(-1);
    return folder;
}

} // namespace larkhold::test
