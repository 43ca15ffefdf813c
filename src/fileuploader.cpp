#include "fileuploader.h"

#include "logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <iterator>
#include <malloc.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

using Clock = std::chrono::steady_clock;
using namespace intakefs;

namespace {
// The OBEX server closes the partial file of an interrupted transfer and deletes it 3 to 10 ms
// later (measured on an emulated machine, slower than the board), so a close alone does not say
// that a document is whole. The rename into the spool waits this long after the uploader took
// the file: twenty times the longest gap seen, for a board that is busy as well as slow.
constexpr std::chrono::milliseconds kRenameMargin(200);
// Each copy waiting out the margin holds the received file and its copy open. The intake's
// budget bounds them already; this bounds the descriptors even for requests handed in by hand
// (two each, well within the default limit of 1024).
constexpr size_t kMaxHeld = 256;
// The copies whose margin is over are renamed together, at most this often: each batch costs a
// few flushes to disk, whatever its size, so a burst is spooled in batches of many.
constexpr std::chrono::milliseconds kBatchInterval(10);
// Debian 12's kernel may refuse a read lease for a moment after the writer's close has been
// reported: the writer still counts until its close is through. Measured in a VM on that
// kernel, over 10,000 closes each: up to 10 ms, and up to 26 ms with every CPU busy. A refused
// file is looked at again after 1, 2, 4, ... 256 ms, half a second in all, before it is taken
// to be really open for writing.
constexpr std::chrono::milliseconds kFirstRecheck(1);
constexpr int kRechecks = 9;
// After this many requests, once nothing is in hand, the memory freed since goes back to the
// system: a burst's allocations, spread over several threads' heaps, would otherwise stay with
// the process long after.
constexpr int kTrimAfterRequests = 256;

using uploadfailure::Afterwards;

// A single-shot timer set to fire at a moment (at once when that has passed).
void startAt(QTimer *timer, Clock::time_point when)
{
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
    timer->start(int(std::max<long long>(wait.count(), 0)));
}
} // namespace

// One request, from doWork until it ends: when it goes, it tells how it ended (requestEnded), so
// that every request ends exactly once, whichever way.
struct FileUploader::Job {
    Job(FileUploader *owner, const QString &receivedPath, bool onlyIfThere)
        : uploader(owner)
        , path(receivedPath)
        , name(QFileInfo(receivedPath).fileName())
        , localPath(toBytes(receivedPath))
        , ifThere(onlyIfThere)
    {
    }
    Job(const Job &) = delete;
    Job &operator=(const Job &) = delete;
    ~Job() { emit uploader->requestEnded(name, ending); }

    FileUploader *const uploader;
    const QString path;
    const QString name;
    const QByteArray localPath;
    // An upload if there (doWorkIfThere): a file gone or still being written is for another
    // request, or the writer's close, to bring.
    const bool ifThere;
    Ending ending = Ending::Echoed;
    int rechecks = 0;
    // Read-only, so that holding it gives no close event and takes no lease away.
    UniqueFd reader;
    // Read-write: its close is this request's close event for the name, its echo (the rules
    // for it are beside FileDispatch::fileEvent).
    UniqueFd received;
    bool opened = false;
    struct stat copied = {};
    // Nobody had the received file open for writing when it was taken.
    bool closedWhenTaken = false;
    std::optional<TemporaryFile> temporary;
    Clock::time_point due;
};

FileUploader::FileUploader(const Dirs &dirs, int retryIntervalMs)
    : mDirs(dirs)
    , mDestDir(dirs.spoolDir)
    , mOriginTag(QStringLiteral("\\\"bluetooth-agent\\\""))
    , mRecord(QFile::encodeName(dirs.stateDir))
    , mRecheckTimer(new QTimer(this))
    , mMarginTimer(new QTimer(this))
    , mRetryTimer(new QTimer(this))
{
    // requestEnded is queued to the main thread.
    qRegisterMetaType<FileDispatch::Ending>();
    for (QTimer *timer : { mRecheckTimer, mMarginTimer }) {
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
    }
    connect(mRecheckTimer, &QTimer::timeout, this, &FileUploader::recheckDue);
    connect(mMarginTimer, &QTimer::timeout, this, &FileUploader::finishDue);
    mRetryTimer->setSingleShot(true);
    mRetryTimer->setInterval(retryIntervalMs);
    connect(mRetryTimer, &QTimer::timeout, this, [this] {
        mKept = false;
        emit rescanDue();
    });
}

FileUploader::~FileUploader() = default;

void FileUploader::doWork(const QString &path)
{
    ++mRequestsSinceTrim;
    take(JobPtr(new Job(this, path, false)));
}

void FileUploader::doWorkIfThere(const QString &path)
{
    ++mRequestsSinceTrim;
    take(JobPtr(new Job(this, path, true)));
}

// The request's way from the receive directory to a copy waiting out the margin; every way out
// but that one is a failure, or a request for a file already in hand.
void FileUploader::take(JobPtr job)
{
    const Clock::time_point taken = Clock::now();
    Received file = openReceived(job->localPath);
    struct stat st;
    if (!file.reader.valid() && job->ifThere && lstat(job->localPath.constData(), &st) != 0
        && errno == ENOENT) {
        job->ending = Ending::NotOpened;
        return;
    }
    if (!file.reader.valid())
        return fail(std::move(job), UploadFailure::Unopenable);
    if (inHand(file, *job))
        return;
    if (file.writers == Writers::Present) {
        if (job->rechecks < kRechecks)
            return recheckLater(std::move(job));
        // Its writer's close will bring it again, whole; should the kernel have refused for
        // longer still, the next look at the directory does.
        if (job->ifThere) {
            keep();
            job->ending = Ending::NotOpened;
            return;
        }
        return fail(std::move(job), UploadFailure::StillWritten);
    }
    job->reader = std::move(file.reader);
    job->copied = file.st;
    job->closedWhenTaken = file.writers == Writers::None;
    // Read-write, so that our close gives the request's echo (FileDispatch::fileEvent). It is
    // closed as soon as the copy is checked: a close of ours at the end of the margin could come
    // right after the sender's close of a next document of the name, and the kernel merges two
    // identical events that follow each other unread.
    job->received = reopen(job->reader.get(), O_RDWR);
    job->opened = job->received.valid();
    if (!job->opened)
        return fail(std::move(job), UploadFailure::Unopenable);

    const QString extension = mTypePolicy.spooledExtension(job->name);
    if (extension.isEmpty()) {
        qCInfo(lcMonitor) << "type refused:" << job->name;
        return fail(std::move(job), UploadFailure::WrongType);
    }

    QString templateName;
    {
        QMutexLocker locker(&mMutex);
        ++mSequence;
        templateName = mDestDir + QStringLiteral("/.") + mOriginTag + QString::number(mSequence)
            + QStringLiteral("-XXXXXX") + extension;
    }
    job->temporary.emplace(QFile::encodeName(templateName), int(extension.size()));
    if (!job->temporary->valid())
        return fail(std::move(job), UploadFailure::NoTemporary);
    // A partial copy never becomes visible, and the received file stays for a later try.
    if (!copyContent(job->reader.get(), job->temporary->fd(), job->copied.st_size))
        return fail(std::move(job), UploadFailure::NotCopied);
    // While we copied, the sending side may have deleted the received file (an aborted
    // transfer), replaced it, or rewritten it in place (a second file of the same name): then
    // what was copied is not a document that was received whole.
    if (!unchangedSince(job->copied, job->reader.get(), job->localPath))
        return fail(std::move(job), UploadFailure::Changed);
    job->received.reset();
    // Copied at once, before a second document of the same name can overwrite it; only the
    // rename waits. The copy is flushed to disk with the others of its batch (spool), through
    // its own descriptor, which alone is told of an error writing it back; its writing starts
    // now, so that a large one is on disk by the end of the margin.
    sync_file_range(job->temporary->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    job->due = taken + kRenameMargin;
    hold(std::move(job));
}

// A request for the very file of an earlier one still at work (a scan or a retry found what a
// close event had brought already) gives its close event and nothing else: the earlier request
// reports the document.
bool FileUploader::inHand(const Received &file, Job &job)
{
    const bool held = std::any_of(mHeld.begin(), mHeld.end(), [&](const JobPtr &other) {
        return sameFile(other->copied, file.st) && sameContent(other->copied, file.st);
    });
    const bool rechecked = std::any_of(mRechecks.begin(), mRechecks.end(),
        [&](const JobPtr &other) { return other->localPath == job.localPath; });
    if (!held && !rechecked)
        return false;
    // Opened and closed at once; when that cannot be done, NotOpened stands for the close.
    if (!held || !reopen(file.reader.get(), O_RDWR).valid())
        job.ending = Ending::NotOpened;
    return true;
}

void FileUploader::recheckLater(JobPtr job)
{
    job->due = Clock::now() + kFirstRecheck * (1 << job->rechecks);
    ++job->rechecks;
    const auto later = std::upper_bound(mRechecks.begin(), mRechecks.end(), job->due,
        [](Clock::time_point due, const JobPtr &other) { return due < other->due; });
    mRechecks.insert(later, std::move(job));
    startAt(mRecheckTimer, mRechecks.front()->due);
}

void FileUploader::recheckDue()
{
    const Clock::time_point now = Clock::now();
    std::vector<JobPtr> due;
    while (!mRechecks.empty() && mRechecks.front()->due <= now) {
        due.push_back(std::move(mRechecks.front()));
        mRechecks.pop_front();
    }
    for (JobPtr &job : due)
        take(std::move(job));
    if (!mRechecks.empty() && !mRecheckTimer->isActive())
        startAt(mRecheckTimer, mRechecks.front()->due);
}

void FileUploader::hold(JobPtr job)
{
    mHeld.push_back(std::move(job));
    if (mHeld.size() > kMaxHeld)
        std::this_thread::sleep_until(mHeld.front()->due);
    finishDue();
}

// Renames every copy whose margin is over, oldest first, and sets the timer for the next.
void FileUploader::finishDue()
{
    const Clock::time_point now = Clock::now();
    std::vector<JobPtr> batch;
    std::vector<bool> rewritten;
    while (!mHeld.empty() && mHeld.front()->due <= now) {
        JobPtr job = std::move(mHeld.front());
        mHeld.pop_front();
        struct stat st;
        if (fstat(job->reader.get(), &st) != 0 || st.st_nlink == 0) {
            // Deleted by the sender within the margin: an interrupted transfer.
            fail(std::move(job), UploadFailure::Changed);
            continue;
        }
        // Changed in place since the copy: the sender rewrote the name with the next document.
        // The copy is whole if the file was closed when taken (a partial file is deleted, never
        // rewritten); without that knowledge it may be half a document still being written.
        const bool changed = !sameContent(st, job->copied);
        if (changed && !job->closedWhenTaken) {
            fail(std::move(job), UploadFailure::Changed);
            continue;
        }
        batch.push_back(std::move(job));
        rewritten.push_back(changed);
    }
    if (!batch.empty()) {
        mLastBatch = now;
        spool(batch, rewritten);
    }
    if (mHeld.empty()) {
        mMarginTimer->stop();
        if (mRechecks.empty() && mRequestsSinceTrim >= kTrimAfterRequests) {
            mRequestsSinceTrim = 0;
            malloc_trim(0);
        }
        return;
    }
    startAt(mMarginTimer, std::max(mHeld.front()->due, mLastBatch + kBatchInterval));
}

QByteArray FileUploader::spooledPath(const Job &job) const
{
    const QByteArray &hidden = job.temporary->path();
    const int slash = hidden.lastIndexOf('/');
    return hidden.left(slash + 1) + hidden.mid(slash + 2);
}

// The renames of one batch, between the writing of the move record and its removal.
void FileUploader::spool(std::vector<JobPtr> &batch, const std::vector<bool> &rewritten)
{
    // The copies on disk before anything names them: one flush of the spool's file system for
    // all, then each copy's own, which costs nothing more but tells whether it was written.
    syncfs(batch.front()->temporary->fd());
    for (JobPtr &job : batch) {
        if (fdatasync(job->temporary->fd()) != 0) {
            fail(std::move(job), UploadFailure::NotCopied);
            continue;
        }
        // Closed under its hidden name: a close after the rename would give the spooler a
        // close event for a file it has taken already.
        job->temporary->close();
    }
    std::vector<bool> flags;
    std::vector<JobPtr> copied;
    for (size_t i = 0; i < batch.size(); ++i) {
        if (batch[i]) {
            copied.push_back(std::move(batch[i]));
            flags.push_back(rewritten[i]);
        }
    }
    if (!copied.empty())
        moveIntoSpool(copied, flags);
}

void FileUploader::moveIntoSpool(std::vector<JobPtr> &batch, const std::vector<bool> &rewritten)
{
    std::vector<MoveRecord::Entry> entries;
    for (const JobPtr &job : batch) {
        const QByteArray &hidden = job->temporary->path();
        entries.push_back(
            { hidden.mid(hidden.lastIndexOf('/') + 1), toBytes(job->name), job->copied });
    }
    if (!mRecord.write(entries)) {
        for (JobPtr &job : batch)
            fail(std::move(job), UploadFailure::NotRecorded);
        return;
    }

    std::vector<std::optional<UploadFailure>> failures(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
        Job &job = *batch[i];
        const QByteArray spooled = spooledPath(job);
        struct stat st;
        if (lstat(spooled.constData(), &st) == 0 && unlink(spooled.constData()) != 0)
            failures[i] = UploadFailure::DestinationTaken;
        else if (::rename(job.temporary->path().constData(), spooled.constData()) != 0)
            failures[i] = UploadFailure::NotRenamed;
        else
            job.temporary->spooled();
    }
    syncDirectory(QFile::encodeName(mDestDir));

    bool removed = false;
    for (size_t i = 0; i < batch.size(); ++i) {
        // A rewritten name holds the next document: not ours to remove.
        if (!failures[i] && !rewritten[i])
            removed
                |= removeIfUnchanged(batch[i]->reader.get(), batch[i]->copied, batch[i]->localPath);
    }
    if (removed)
        syncDirectory(QFile::encodeName(mDirs.receiveDir));
    // Gone for good before the batch is reported: a record that a power cut brought back would
    // have the next start report the batch a second time, and would count the failed moves,
    // whose hidden files go next, as renamed.
    mRecord.remove();

    for (size_t i = 0; i < batch.size(); ++i) {
        JobPtr job = std::move(batch[i]);
        if (failures[i]) {
            // The spooled file's name, for the message that needs it.
            const QString spooled = QFile::decodeName(spooledPath(*job));
            fail(std::move(job), *failures[i], spooled);
            continue;
        }
        qCInfo(lcMonitor) << "spooled" << job->name << "as"
                          << QFileInfo(QFile::decodeName(spooledPath(*job))).fileName();
        emit uploadDone(job->name);
        // The name holds the next document now. Its writer's close normally starts its
        // upload, but that close and our own of the name may have reached the queue back to
        // back and been merged into one event by the kernel.
        if (rewritten[i])
            job->ending = Ending::RetryDue;
    }
}

// The one ending of a failed request. The received file is closed before the failure is
// answered: our close event for the name is then queued ahead of whatever the sender does after
// the answer.
void FileUploader::fail(JobPtr job, UploadFailure failure, const QString &path)
{
    job->received.reset();
    if (job->temporary)
        job->temporary->discard();
    const uploadfailure::Rule &rule = uploadfailure::ruleOf(failure);
    if (rule.received == Afterwards::Removed)
        removeIfUnchanged(job->reader.get(), job->copied, job->localPath);
    else if (rule.received == Afterwards::Kept)
        keep();
    emit error(uploadfailure::message(failure, path));
    if (!job->opened)
        job->ending = Ending::NotOpened;
    // Changed under us and still there: the name holds the next document, whose writer's close
    // may have reached the queue right before ours and been merged with it by the kernel.
    struct stat st;
    if (failure == UploadFailure::Changed && lstat(job->localPath.constData(), &st) == 0)
        job->ending = Ending::RetryDue;
}

void FileUploader::keep()
{
    mKept = true;
    if (!mRetryTimer->isActive())
        mRetryTimer->start();
}

bool FileUploader::lock(bool wait)
{
    const QByteArray stateDir = QFile::encodeName(mDirs.stateDir);
    // Made here when systemd has not made it (a start by hand); the service's own.
    mkdir(stateDir.constData(), 0700);
    mLock.reset(open((stateDir + "/lock").constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // Without a lock file (the state directory cannot be written) there is no record either,
    // and nothing is renamed until there is.
    if (!mLock.valid())
        return true;
    while (flock(mLock.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
        const int error = errno;
        if (error != EINTR) {
            mLock.reset();
            return error != EWOULDBLOCK;
        }
    }
    return true;
}

// The recorded moves whose hidden file is gone were renamed into the spool: each received file
// still the one copied has been spooled, and is removed so that it is not spooled again.
std::vector<MoveRecord::Entry> FileUploader::finishRenamedMoves(
    const std::vector<MoveRecord::Entry> &moves)
{
    const QByteArray receiveDir = QFile::encodeName(mDirs.receiveDir);
    const QByteArray spoolDir = QFile::encodeName(mDestDir);
    std::vector<MoveRecord::Entry> renamed;
    bool removed = false;
    for (const MoveRecord::Entry &move : moves) {
        struct stat hidden;
        if (lstat((spoolDir + '/' + move.hidden).constData(), &hidden) == 0)
            continue;
        renamed.push_back(move);
        const QByteArray path = receiveDir + '/' + move.received;
        const Received file = openReceived(path);
        struct stat copied = move.copied;
        copied.st_dev = file.st.st_dev;
        if (file.reader.valid() && file.st.st_ino == copied.st_ino && sameContent(file.st, copied))
            removed |= removeIfUnchanged(file.reader.get(), file.st, path);
    }
    if (removed)
        syncDirectory(receiveDir);
    return renamed;
}

void FileUploader::removeHiddenFiles()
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

void FileUploader::removeLeftovers()
{
    lock(true);
    const std::vector<MoveRecord::Entry> renamed = finishRenamedMoves(mRecord.read());
    // Before the hidden files go: a record naming a removed one would count it as renamed.
    mRecord.remove();
    removeHiddenFiles();
    // Spooled before the stop, not yet reported.
    for (const MoveRecord::Entry &move : renamed)
        emit uploadDone(fromBytes(move.received));
}

bool FileUploader::removeLeftoversAfterStop()
{
    if (!lock(false))
        return false;
    const std::vector<MoveRecord::Entry> moves = mRecord.read();
    const std::vector<MoveRecord::Entry> renamed = finishRenamedMoves(moves);
    // Only the renamed stay recorded, before the hidden files of the others go.
    if (renamed.empty())
        mRecord.remove();
    else if (renamed.size() != moves.size() && !mRecord.write(renamed))
        return true; // the record still names them: the next start sees to them
    removeHiddenFiles();
    return true;
}
