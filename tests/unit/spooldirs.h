#pragma once

// Helpers for the tests of the intake. Every test works in directories of its own (Area), in a
// new temporary directory, so that any user may run it and nothing outside is touched. The few
// test functions that mount file systems run in a user and mount namespace of their own
// (isolated.sh).

#include "intakefs.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <ftw.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace spool {

inline QByteArray local(const QString &path)
{
    return QFile::encodeName(path);
}

// The intake's directories of one test, laid out as the shipped ones are under /var/spool/lp:
// the receive directory, the spool and the state directory side by side in lp, a new
// temporary directory, which also holds what a test puts beside them. All of it is removed
// with the Area, after whatever a test mounted over the directories.
class Area {
    QTemporaryDir mRoot;

public:
    const QString lp = mRoot.path();
    const QString receiveDir = lp + QStringLiteral("/obex");
    const QString spoolDir = lp + QStringLiteral("/www");
    const QString stateDir = lp + QStringLiteral("/state");

    Area()
        : mMade(mRoot.isValid() && QDir().mkpath(receiveDir) && QDir().mkpath(spoolDir)
            && QDir().mkpath(stateDir))
    {
        mRoot.setAutoRemove(false);
    }
    // Removed by the bytes of the names: QDir cannot name those that are not in the locale's
    // encoding, and the tests make such names.
    ~Area()
    {
        unmount();
        nftw(
            local(lp).constData(),
            [](const char *path, const struct stat *, int, struct FTW *) {
                (void)remove(path);
                return 0;
            },
            16, FTW_DEPTH | FTW_PHYS);
    }
    Area(const Area &) = delete;
    Area &operator=(const Area &) = delete;

    bool isValid() const { return mMade; }
    intakefs::Dirs dirs() const { return { receiveDir, spoolDir, stateDir }; }
    QString received(const QString &name) const { return receiveDir + QLatin1Char('/') + name; }

    // Unmounts whatever a test mounted over the directories (a mount point cannot be
    // removed). Outside a mount namespace of the test's own there is nothing to unmount, and
    // the calls fail.
    void unmount() const
    {
        for (const QString &dir : { spoolDir, receiveDir })
            while (umount2(local(dir).constData(), MNT_DETACH) == 0) { }
    }

private:
    const bool mMade;
};

// True only in a mount namespace of the test's own, made by isolated.sh, which names the one
// it was started in: a test mounts file systems only there, so that no mount of it reaches the
// rest of the system or outlives it.
inline bool ownMountNamespace(QString *why)
{
    const QByteArray outer = qgetenv("SOTREL_OUTER_MOUNT_NS");
    if (outer.isEmpty()) {
        *why = QStringLiteral("not in a mount namespace of its own: run it through "
                              "tests/unit/isolated.sh");
        return false;
    }
    char self[64] = {};
    if (readlink("/proc/self/ns/mnt", self, sizeof self - 1) < 0) {
        *why = QStringLiteral("/proc/self/ns/mnt: %1").arg(qt_error_string(errno));
        return false;
    }
    if (outer == self) {
        *why = QStringLiteral("in the mount namespace that isolated.sh was started in");
        return false;
    }
    return true;
}

// Every entry, hidden ones included, sorted.
inline QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

inline bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(content) == content.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Bytes of every value, so that a copy that drops, repeats or reorders a block is seen.
inline QByteArray pattern(int size, int seed = 0)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = 2654435761u * quint32(seed + 1);
    for (int i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        bytes[i] = char(x >> 24);
    }
    return bytes;
}

// The inotify descriptors of this process with a watch on the inode of dir: a watcher started
// in another thread is ready once the count has grown.
inline QList<int> inotifyFds(const QString &dir)
{
    struct stat st;
    if (stat(local(dir).constData(), &st) != 0)
        return {};
    // The kernel's own device number: an inode number is unique only within its file system.
    const qulonglong device = (qulonglong(major(st.st_dev)) << 20) | minor(st.st_dev);
    const QByteArray inode = "ino:" + QByteArray::number(qulonglong(st.st_ino), 16)
        + " sdev:" + QByteArray::number(device, 16) + ' ';
    QList<int> found;
    const QStringList fds = QDir(QStringLiteral("/proc/self/fdinfo")).entryList(QDir::Files);
    for (const QString &fd : fds) {
        QFile info(QStringLiteral("/proc/self/fdinfo/") + fd);
        if (!info.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = info.readAll().split('\n');
        for (const QByteArray &line : lines)
            if (line.startsWith("inotify wd:") && line.contains(inode))
                found << fd.toInt();
    }
    return found;
}

inline int inotifyWatches(const QString &dir)
{
    return QFileInfo::exists(dir) ? inotifyFds(dir).size() : -1;
}

struct LogLine {
    QtMsgType type;
    QString category;
    QString message;
};

// Records every log line of the process, from any thread, for as long as it exists.
class LogCapture {
public:
    LogCapture()
    {
        sCurrent = this;
        mPrevious = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(mPrevious);
        sCurrent = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QList<LogLine> lines() const
    {
        QMutexLocker locker(&mMutex);
        return mLines;
    }
    int count(QtMsgType type, const QString &category, const QString &message) const
    {
        int n = 0;
        const QList<LogLine> all = lines();
        for (const LogLine &line : all)
            n += line.type == type && line.category == category && line.message == message;
        return n;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        LogCapture *capture = sCurrent;
        if (!capture)
            return;
        {
            QMutexLocker locker(&capture->mMutex);
            capture->mLines.append(
                { type, QString::fromLatin1(context.category ? context.category : ""), message });
        }
        if (capture->mPrevious)
            capture->mPrevious(type, context, message);
    }

    static inline LogCapture *sCurrent = nullptr;
    QtMessageHandler mPrevious = nullptr;
    mutable QMutex mMutex;
    QList<LogLine> mLines;
};

} // namespace spool
