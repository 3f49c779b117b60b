#pragma once

#include <QProcess>
#include <QString>

namespace larkhold::test {

// A host disk that loses power (lossyfs/LossyFs.cpp), served over <state>/live and mounted at
// <state>/host: what is in <state>/live when it starts counts as on the disk. With cutAt > 0 the
// power goes at its cutAt-th sync, before that sync is kept. Needs /dev/fuse and the right to
// mount: without them serving() is false.
class LossyHost {
public:
    LossyHost(const QString& state, long cutAt);
    ~LossyHost();
    LossyHost(const LossyHost&) = delete;
    LossyHost& operator=(const LossyHost&) = delete;

    bool serving() const;
    QString path() const { return state_ + QStringLiteral("/host"); }
    // The power goes, if it has not: from then on the host answers nothing, and its folder is
    // unmounted once nothing holds it (a lazy unmount).
    void cut();
    // How many syncs the host was asked for.
    long syncs() const;
    // The tree the disk shows after the cut, made in <state>/after.
    QString rebuilt() const;

private:
    QString state_;
    QProcess process_;
};

} // namespace larkhold::test
