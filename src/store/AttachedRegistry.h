#pragma once

#include <QMap>
#include <QSet>
#include <QString>
#include <optional>

namespace larkhold {

// The attached images as the disk-image tools list them (image path → mount point), read from the
// tools' own registry in this process instead of running `hdiutil info`: the same entries, kept
// only while their disk service runs and their volume is mounted. nullopt when the registry cannot
// be read, where the tool would have failed. Reads only the per-user runtime folder and /proc,
// never a volume, but still belongs off the GUI thread.
std::optional<QMap<QString, QString>> readAttachedRegistry();
// The mount points of the attached volumes whose disk service finds the disk that holds the image
// full (the tools mark the entry meanwhile). Off the GUI thread too.
QSet<QString> mountPointsOnFullDisks();
// Watches the tools' registry folder with `inotifyFd` for entries made and removed: a mark of a
// full disk comes and goes there. False when it cannot be watched (yet). Off the GUI thread too.
bool watchAttachedRegistry(int inotifyFd);

} // namespace larkhold
