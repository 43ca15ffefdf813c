#include "fileuploader.h"

#include "intakefs.h"
#include "logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

// Received files of 2 GiB and more, and large inode numbers, need 64-bit file offsets on 32-bit
// targets too (the build defines _FILE_OFFSET_BITS=64).
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8, "64-bit file offsets and inode numbers");

using Clock = std::chrono::steady_clock;

namespace {
constexpr size_t kCopyChunk = 8 << 20;

// The OBEX server closes the partial file of an interrupted transfer and deletes it 3 to 10 ms
// later (measured on an emulated machine, slower than the board), so a close alone does not say
// that a document is whole. The rename into the spool waits this long after the uploader took
// the file: twenty times the longest gap seen, for a board that is busy as well as slow.
constexpr std::chrono::milliseconds kRenameMargin(200);
// Each copy waiting out the margin holds the received file open. Bounding them bounds the
// descriptors in use; it still lets more than a thousand documents a second through.
constexpr size_t kMaxHeld = 256;

// One owner for a descriptor: closed when the owner goes, so no exit path leaves one open.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : mFd(fd)
    {
    }
    UniqueFd(UniqueFd &&other) noexcept
        : mFd(std::exchange(other.mFd, -1))
    {
    }
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        reset(std::exchange(other.mFd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return mFd; }
    bool valid() const { return mFd != -1; }
    void reset(int fd = -1)
    {
        if (mFd != -1)
            close(mFd);
        mFd = fd;
    }

private:
    int mFd = -1;
};

// The hidden spool file being written: removed when its owner goes, unless it was renamed
// into the spool.
class TemporaryFile {
public:
    TemporaryFile(QByteArray path, int fd)
        : mPath(std::move(path))
        , mFd(fd)
    {
    }
    TemporaryFile(TemporaryFile &&other) noexcept
        : mPath(std::move(other.mPath))
        , mFd(std::move(other.mFd))
        , mSpooled(std::exchange(other.mSpooled, true))
    {
    }
    TemporaryFile &operator=(TemporaryFile &&) = delete;
    ~TemporaryFile() { discard(); }

    // Removes the file now, unless it was spooled.
    void discard()
    {
        mFd.reset();
        if (!std::exchange(mSpooled, true))
            unlink(mPath.constData());
    }

    const QByteArray &path() const { return mPath; }
    UniqueFd &fd() { return mFd; }
    void spooled() { mSpooled = true; }

private:
    QByteArray mPath;
    UniqueFd mFd;
    bool mSpooled = false;
};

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
    const UniqueFd fd(open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() && fsync(fd.get()) == 0;
}

// Another descriptor of the very file behind fd, even when its name now points elsewhere or
// nowhere.
UniqueFd reopen(int fd, int flags)
{
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    return UniqueFd(open(self.constData(), flags | O_CLOEXEC));
}

bool sameTime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool sameContent(const struct stat &a, const struct stat &b)
{
    return a.st_size == b.st_size && sameTime(a.st_mtim, b.st_mtim)
        && sameTime(a.st_ctim, b.st_ctim);
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool namesFile(const QByteArray &path, const struct stat &file)
{
    struct stat named;
    return lstat(path.constData(), &named) == 0 && sameFile(named, file);
}

// While we copied, the sending side may have deleted the received file (an aborted transfer),
// replaced it, or rewritten it in place (a second file of the same name): then what was
// copied is not a document that was received whole.
bool unchangedSince(const struct stat &opened, int fd, const QByteArray &path)
{
    struct stat now;
    return fstat(fd, &now) == 0 && now.st_nlink > 0 && sameContent(now, opened)
        && namesFile(path, opened);
}

// Removes the received name only while it still is the file we copied, unchanged: a document
// of the same name rewritten in place after the copy is the next one, not ours to remove.
// reader is our read-only descriptor of the copied file. Under a read lease, a writer that
// opens the file from now on waits until we are done, and a writer who has it open already
// makes us leave it; where no lease can be had, only the checks remain.
void removeReceived(int reader, const struct stat &copied, const QByteArray &path)
{
    const intakefs::Writers writers = intakefs::leaseRead(reader);
    if (writers == intakefs::Writers::Present)
        return;
    struct stat now;
    const bool ours = fstat(reader, &now) == 0 && now.st_nlink == 1 && sameContent(now, copied)
        && namesFile(path, copied)
        // A writer that came in since the lease was granted has broken it.
        && (writers == intakefs::Writers::Unknown || fcntl(reader, F_GETLEASE) == F_RDLCK);
    if (ours)
        unlink(path.constData());
    if (writers == intakefs::Writers::None)
        intakefs::dropLease(reader);
}
} // namespace

// A document copied into a hidden spool file, waiting out the margin before its rename.
struct FileUploader::Held {
    QString path;
    QString name;
    QByteArray localPath;
    // Read-only, so that holding it gives no close event and takes no lease away.
    UniqueFd reader;
    struct stat copied;
    // Nobody had the received file open for writing when it was taken.
    bool closedWhenTaken;
    TemporaryFile temporary;
    Clock::time_point deadline;

    // Closes the received file and removes the copy, before a failure is answered.
    void discard()
    {
        reader.reset();
        temporary.discard();
    }
};

FileUploader::FileUploader(int retryIntervalMs)
    : mDestDir(QStringLiteral("/var/spool/lp/www"))
    , mOriginTag(QStringLiteral("\\\"bluetooth-agent\\\""))
    , mExtensions({ QStringLiteral(".pdf"), QStringLiteral(".doc"), QStringLiteral(".docx"),
          QStringLiteral(".rtf"), QStringLiteral(".txt"), QStringLiteral(".brf"),
          QStringLiteral(".brl"), QStringLiteral(".bra"), QStringLiteral(".elpp"),
          QStringLiteral(".vdk"), QStringLiteral(".template") })
    , mMarginTimer(new QTimer(this))
    , mRetryTimer(new QTimer(this))
{
    mMarginTimer->setSingleShot(true);
    mMarginTimer->setTimerType(Qt::PreciseTimer);
    connect(mMarginTimer, &QTimer::timeout, this, &FileUploader::finishDue);
    mRetryTimer->setSingleShot(true);
    mRetryTimer->setInterval(retryIntervalMs);
    connect(mRetryTimer, &QTimer::timeout, this, &FileUploader::retryKept);
}

FileUploader::~FileUploader() = default;

void FileUploader::doWork(const QString &path)
{
    const Clock::time_point taken = Clock::now();
    const QString name = QFileInfo(path).fileName();
    const QByteArray localPath = intakefs::toBytes(path);

    // Only a regular file with no other name is taken, never through a symbolic link: the names
    // in the receive directory come from the sending side, and a root service must not copy a
    // file that a link made elsewhere also points at.
    struct stat opened;
    UniqueFd reader;
    if (lstat(localPath.constData(), &opened) == 0 && S_ISREG(opened.st_mode)
        && opened.st_nlink == 1)
        reader.reset(open(localPath.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (reader.valid()
        && (fstat(reader.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1))
        reader.reset();
    const intakefs::Writers writers
        = reader.valid() ? intakefs::writersOf(reader.get()) : intakefs::Writers::Unknown;
    if (writers == intakefs::Writers::Present) {
        // Its writer's close will bring it again, whole.
        emit error(QStringLiteral("received file still open for writing"));
        emit notOpened(name);
        return;
    }
    // Read-write, so that our close gives the second close event for the name. It is closed as
    // soon as the copy is made: a close of ours at the end of the margin could come right after
    // the sender's close of a next document of the name, and the kernel merges two identical
    // events that follow each other unread.
    UniqueFd received = reader.valid() ? reopen(reader.get(), O_RDWR) : UniqueFd();
    if (!received.valid()) {
        emit error(QStringLiteral("unable to open file"));
        emit notOpened(name);
        return;
    }

    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString extension = QLatin1Char('.') + (dot == -1 ? QString() : name.mid(dot + 1));
    if (!mExtensions.contains(extension)) {
        qCInfo(lcMonitor) << "type refused:" << name;
        emit error(QStringLiteral("wrong file type"));
        received.reset();
        removeReceived(reader.get(), opened, localPath);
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
    const int temporaryFd = mkostemps(temporaryPath.data(), int(extension.size()), O_CLOEXEC);
    // Every failure closes the received file before it answers: the close event for the name
    // is then queued ahead of whatever the sender does after the answer.
    if (temporaryFd == -1) {
        received.reset();
        emit error(QStringLiteral("unable to open temp file"));
        keep(path);
        return;
    }
    TemporaryFile temporary(temporaryPath, temporaryFd);

    // A partial copy never becomes visible, and the received file stays for a later try.
    if (!copyContent(reader.get(), temporary.fd().get()) || fsync(temporary.fd().get()) != 0) {
        received.reset();
        temporary.discard();
        emit error(QStringLiteral("unable to write temp file"));
        keep(path);
        return;
    }
    const bool unchanged = unchangedSince(opened, reader.get(), localPath);
    received.reset();
    if (!unchanged) {
        temporary.discard();
        emit error(QStringLiteral("received file changed during upload"));
        return;
    }
    temporary.fd().reset();

    // Copied at once, before a second document of the same name can overwrite it; only the
    // rename waits.
    mHeld.push_back(std::unique_ptr<Held>(new Held { path, name, localPath, std::move(reader),
        opened, writers == intakefs::Writers::None, std::move(temporary), taken + kRenameMargin }));
    if (mHeld.size() > kMaxHeld) {
        std::this_thread::sleep_until(mHeld.front()->deadline);
        finish(*mHeld.front());
        mHeld.pop_front();
    }
    finishDue();
}

// Renames every copy whose margin is over, oldest first, and sets the timer for the next.
void FileUploader::finishDue()
{
    const Clock::time_point now = Clock::now();
    while (!mHeld.empty() && mHeld.front()->deadline <= now) {
        const std::unique_ptr<Held> held = std::move(mHeld.front());
        mHeld.pop_front();
        finish(*held);
    }
    if (mHeld.empty()) {
        mMarginTimer->stop();
        return;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(mHeld.front()->deadline - now);
    mMarginTimer->start(int(wait.count()));
}

void FileUploader::finish(Held &held)
{
    struct stat now;
    if (fstat(held.reader.get(), &now) != 0 || now.st_nlink == 0) {
        // Deleted by the sender within the margin: an interrupted transfer.
        held.discard();
        emit error(QStringLiteral("received file changed during upload"));
        return;
    }
    // Changed in place since the copy: the sender rewrote the name with the next document. The
    // copy is whole if the file was closed when taken (a partial file is deleted, never
    // rewritten); without that knowledge it may be half a document still being written.
    const bool rewritten = !sameContent(now, held.copied);
    if (rewritten && !held.closedWhenTaken) {
        held.discard();
        emit error(QStringLiteral("received file changed during upload"));
        return;
    }

    const QFileInfo temporaryInfo(QFile::decodeName(held.temporary.path()));
    const QString spooled
        = temporaryInfo.path() + QLatin1Char('/') + temporaryInfo.fileName().mid(1);
    const QByteArray spooledPath = QFile::encodeName(spooled);

    if (QFileInfo::exists(spooled) && unlink(spooledPath.constData()) != 0) {
        held.discard();
        emit error(QStringLiteral("unable to remove destination file") + spooled);
        keep(held.path);
        return;
    }
    if (rename(held.temporary.path().constData(), spooledPath.constData()) != 0) {
        held.discard();
        emit error(QStringLiteral("unable to rename file"));
        keep(held.path);
        return;
    }
    held.temporary.spooled();
    syncDirectory(mDestDir);

    if (!rewritten)
        removeReceived(held.reader.get(), held.copied, held.localPath);
    held.reader.reset();
    qCInfo(lcMonitor) << "spooled" << held.name << "as" << QFileInfo(spooled).fileName();
    emit uploadDone(held.name);
    // The name holds the next document now. Its writer's close normally starts its upload, but
    // that close and our own of the name may have reached the queue back to back and been
    // merged into one event by the kernel.
    if (rewritten)
        emit retryDue(held.name);
}

void FileUploader::keep(const QString &path)
{
    if (!mKept.contains(path))
        mKept.append(path);
    if (!mRetryTimer->isActive())
        mRetryTimer->start();
}

void FileUploader::retryKept()
{
    const QStringList kept = std::exchange(mKept, {});
    for (const QString &path : kept) {
        struct stat st;
        if (lstat(intakefs::toBytes(path).constData(), &st) == 0 && S_ISREG(st.st_mode))
            emit retryDue(QFileInfo(path).fileName());
    }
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
