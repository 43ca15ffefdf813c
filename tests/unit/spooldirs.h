#pragma once

// Helpers for the tests that work on the real receive and spool directories. They run through
// isolated.sh: a private mount namespace with a tmpfs over /var/spool, so the host is untouched.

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

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace spool {

inline const QString kLpDir = QStringLiteral("/var/spool/lp");
inline const QString kReceiveDir = QStringLiteral("/var/spool/lp/obex");
inline const QString kSpoolDir = QStringLiteral("/var/spool/lp/www");
inline const QString kStateDir = QStringLiteral("/var/spool/lp/state");

// The intake's directories, all under the tmpfs.
inline intakefs::Dirs dirs()
{
    return { kReceiveDir, kSpoolDir, kStateDir };
}

inline QByteArray local(const QString &path)
{
    return QFile::encodeName(path);
}

inline QString receivedPath(const QString &name)
{
    return kReceiveDir + QLatin1Char('/') + name;
}

// True only inside a mount namespace of our own with a tmpfs over /var/spool: the tests remove,
// mount and unmount things there.
inline bool isolated(QString *why)
{
    char self[64] = {};
    char parent[64] = {};
    const QByteArray parentNs = "/proc/" + QByteArray::number(getppid()) + "/ns/mnt";
    if (readlink("/proc/self/ns/mnt", self, sizeof self - 1) < 0
        || readlink(parentNs.constData(), parent, sizeof parent - 1) < 0
        || qstrcmp(self, parent) == 0) {
        *why = QStringLiteral("not in a private mount namespace; run through isolated.sh");
        return false;
    }
    struct statfs fs;
    if (statfs("/var/spool", &fs) != 0 || fs.f_type != TMPFS_MAGIC) {
        *why = QStringLiteral("/var/spool is not a tmpfs; run through isolated.sh");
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

// Empties /var/spool/lp and lays out the two directories again, unmounting whatever an
// earlier test left mounted over them.
inline void reset()
{
    for (const QString &dir : { kSpoolDir, kReceiveDir })
        while (umount2(local(dir).constData(), MNT_DETACH) == 0) { }
    QDir lp(kLpDir);
    lp.removeRecursively();
    QDir().mkpath(kReceiveDir);
    QDir().mkpath(kSpoolDir);
    QDir().mkpath(kStateDir);
}

// A new, empty /var/spool/lp mounted over the old one. A watcher of an earlier test follows
// the receive directory by name whenever the one it watches goes away; the old directories
// stay untouched under the new mount, so it never looks again and sees none of this test's
// files.
inline void freshLp()
{
    for (const QString &dir : { kSpoolDir, kReceiveDir })
        while (umount2(local(dir).constData(), MNT_DETACH) == 0) { }
    mount("tmpfs", local(kLpDir).constData(), "tmpfs", 0, nullptr);
    QDir().mkpath(kReceiveDir);
    QDir().mkpath(kSpoolDir);
    QDir().mkpath(kStateDir);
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
    // The kernel's own device number: each test's tmpfs numbers its inodes from the start.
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
