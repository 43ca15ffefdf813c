#include "fileuploader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QTemporaryFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The received path may have been unlinked or replaced while we copied: an aborted
// transfer is closed and then deleted by the sender's side.
bool stillNames(int fd, const QByteArray &path)
{
    struct stat opened;
    struct stat named;
    return fstat(fd, &opened) == 0 && opened.st_nlink > 0 && stat(path.constData(), &named) == 0
        && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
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
    int received = -1;
    struct stat st;
    if (lstat(localPath.constData(), &st) == 0 && S_ISREG(st.st_mode))
        received = open(localPath.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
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

    QTemporaryFile temporary(templateName);
    temporary.setAutoRemove(false);
    if (!temporary.open()) {
        emit error(QStringLiteral("unable to open temp file"));
        removeReceived();
        return;
    }
    const QByteArray temporaryPath = QFile::encodeName(temporary.fileName());

    // A partial copy never becomes visible, and the received file stays for a later try.
    if (!copyContent(received, int(temporary.handle())) || fsync(int(temporary.handle())) != 0) {
        temporary.close();
        unlink(temporaryPath.constData());
        close(received);
        emit error(QStringLiteral("unable to write temp file"));
        return;
    }
    temporary.close();

    if (!stillNames(received, localPath)) {
        unlink(temporaryPath.constData());
        close(received);
        emit error(QStringLiteral("received file vanished during upload"));
        return;
    }

    const QFileInfo temporaryInfo(temporary.fileName());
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
