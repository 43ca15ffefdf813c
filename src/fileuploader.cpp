#include "fileuploader.h"

#include "filemonitor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

// Received files of 2 GiB and more, and large inode numbers, need 64-bit file offsets on 32-bit
// targets too (the build defines _FILE_OFFSET_BITS=64).
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8, "64-bit file offsets and inode numbers");

namespace {
constexpr size_t kCopyChunk = 8 << 20;

// Copies in the kernel, so memory use does not grow with the file.
bool copyContent(int from, int to)
{
    for (;;) {
        const ssize_t n = sendfile(to, from, nullptr, kCopyChunk);
        if (n == 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

bool syncDirectory(const QString &dir)
{
    const int fd = open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1)
        return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

bool sameTime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// While we copied, the sending side may have deleted the received file (an aborted transfer),
// replaced it, or rewritten it in place (a second file of the same name): then what was
// copied is not a document that was received whole.
bool unchangedSince(const struct stat &opened, int fd, const QByteArray &path)
{
    struct stat now;
    struct stat named;
    return fstat(fd, &now) == 0 && now.st_nlink > 0 && now.st_size == opened.st_size
        && sameTime(now.st_mtim, opened.st_mtim) && sameTime(now.st_ctim, opened.st_ctim)
        && stat(path.constData(), &named) == 0 && named.st_dev == opened.st_dev
        && named.st_ino == opened.st_ino;
}
} // namespace

FileUploader::FileUploader()
    : mDestDir(QStringLiteral("/var/spool/lp/www"))
    , mOriginTag(QStringLiteral("\\\"bluetooth-agent\\\""))
    , mExtensions({ QStringLiteral(".pdf"), QStringLiteral(".doc"), QStringLiteral(".docx"),
          QStringLiteral(".rtf"), QStringLiteral(".txt"), QStringLiteral(".brf"),
          QStringLiteral(".brl"), QStringLiteral(".bra"), QStringLiteral(".elpp"),
          QStringLiteral(".vdk"), QStringLiteral(".template") })
{
}

void FileUploader::doWork(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    const QByteArray localPath = QFile::encodeName(path);

    // Only a regular file is taken, and never through a symbolic link: the names in the
    // receive directory come from the sending side.
    struct stat opened;
    int received = -1;
    if (lstat(localPath.constData(), &opened) == 0 && S_ISREG(opened.st_mode))
        received = open(localPath.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (received != -1 && (fstat(received, &opened) != 0 || !S_ISREG(opened.st_mode))) {
        close(received);
        received = -1;
    }
    if (received == -1) {
        emit error(QStringLiteral("unable to open file"));
        emit notOpened(name);
        return;
    }
    // Our own close of the read-write handle gives the second close event for the name.
    const auto removeReceived = [&] {
        close(received);
        unlink(localPath.constData());
    };

    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString extension = QLatin1Char('.') + (dot == -1 ? QString() : name.mid(dot + 1));
    if (!mExtensions.contains(extension)) {
        qCInfo(lcMonitor) << "type refused:" << name;
        emit error(QStringLiteral("wrong file type"));
        removeReceived();
        return;
    }

    QString templateName;
    {
        QMutexLocker locker(&mMutex);
        ++mSequence;
        templateName = mDestDir + QStringLiteral("/.") + mOriginTag + QString::number(mSequence)
            + QStringLiteral("-XXXXXX") + extension;
    }

    // Created exclusively, mode 0600; the six X before the extension become unique.
    QByteArray temporaryPath = QFile::encodeName(templateName);
    const int temporary = mkostemps(temporaryPath.data(), int(extension.size()), O_CLOEXEC);
    if (temporary == -1) {
        emit error(QStringLiteral("unable to open temp file"));
        removeReceived();
        return;
    }
    const auto discardTemporary = [&] {
        close(temporary);
        unlink(temporaryPath.constData());
    };

    // A partial copy never becomes visible, and the received file stays for a later try.
    if (!copyContent(received, temporary) || fsync(temporary) != 0) {
        discardTemporary();
        close(received);
        emit error(QStringLiteral("unable to write temp file"));
        return;
    }
    if (!unchangedSince(opened, received, localPath)) {
        discardTemporary();
        close(received);
        emit error(QStringLiteral("received file changed during upload"));
        return;
    }
    close(temporary);

    const QFileInfo temporaryInfo(QFile::decodeName(temporaryPath));
    const QString spooled
        = temporaryInfo.path() + QLatin1Char('/') + temporaryInfo.fileName().mid(1);
    const QByteArray spooledPath = QFile::encodeName(spooled);

    if (QFileInfo::exists(spooled) && unlink(spooledPath.constData()) != 0) {
        emit error(QStringLiteral("unable to remove destination file") + spooled);
        unlink(temporaryPath.constData());
        removeReceived();
        return;
    }
    if (rename(temporaryPath.constData(), spooledPath.constData()) != 0) {
        emit error(QStringLiteral("unable to rename file"));
        unlink(temporaryPath.constData());
        removeReceived();
        return;
    }
    syncDirectory(mDestDir);

    removeReceived();
    qCInfo(lcMonitor) << "spooled" << name << "as" << QFileInfo(spooled).fileName();
    emit uploadDone(name);
}

void FileUploader::removeLeftovers()
{
    // Other programs may spool here too: only hidden names with our tag are ours.
    const QString prefix = QLatin1Char('.') + mOriginTag;
    QDir spool(mDestDir);
    const QStringList names = spool.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        if (name.startsWith(prefix))
            spool.remove(name);
    }
}
