#include "fileuploader.h"

#include "logging.h"

#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <malloc.h>
#include <optional>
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
// A file is made a moment after its transfer is reported; the report's time is taken a moment
// after the server's.
constexpr qint64 kBornSlackMs = 1000;
// How many files that may be half a document are kept aside: the newest.
constexpr size_t kKeptAside = 32;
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
        , name(QFileInfo(receivedPath).fileName())
        , localPath(toBytes(receivedPath))
        , ifThere(onlyIfThere)
    {
    }
    Job(const Job &) = delete;
    Job &operator=(const Job &) = delete;
    ~Job()
    {
        uploader->mLedger.fileDone(id, spooled);
        // Its note goes as soon as it is no longer needed, not at the next word of the server.
        uploader->settleNotes();
        emit uploader->requestEnded(name, ending);
    }

    // The received name as the file system has it.
    QByteArray localName() const { return localPath.mid(localPath.lastIndexOf('/') + 1); }

    FileUploader *const uploader;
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
    // Since the copy, the received name has been rewritten with the next document.
    bool rewritten = false;
    std::optional<TemporaryFile> temporary;
    Clock::time_point taken;
    Clock::time_point due;
    // The copy, as the ledger of the OBEX server's transfers knows it.
    TransferLedger::Id id = 0;
    bool spooled = false;
};

FileUploader::FileUploader(const Dirs &dirs, int retryIntervalMs)
    : mReceiveDir(QFile::encodeName(dirs.receiveDir))
    , mDestDir(dirs.spoolDir)
    , mOriginTag(SpoolCommit::originTag())
    , mCommit(dirs)
    , mRecheckTimer(new QTimer(this))
    , mMarginTimer(new QTimer(this))
    , mWordTimer(new QTimer(this))
    , mRetryTimer(new QTimer(this))
{
    // Without a watcher of the OBEX server, there is none: every file takes the margin.
    mLedger.serverSettled(QString());
    // requestEnded is queued to the main thread.
    qRegisterMetaType<FileDispatch::Ending>();
    for (QTimer *timer : { mRecheckTimer, mMarginTimer, mWordTimer }) {
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
    }
    connect(mRecheckTimer, &QTimer::timeout, this, &FileUploader::recheckDue);
    connect(mMarginTimer, &QTimer::timeout, this, &FileUploader::finishDue);
    connect(mWordTimer, &QTimer::timeout, this, &FileUploader::actOnWord);
    mRetryTimer->setSingleShot(true);
    mRetryTimer->setInterval(retryIntervalMs);
    connect(mRetryTimer, &QTimer::timeout, this, [this] {
        reportSpooled(mCommit.finishPending());
        if (mCommit.pending())
            keep();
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
    // rename waits. The copy is flushed to disk with the others of its batch (SpoolCommit), through
    // its own descriptor, which alone is told of an error writing it back; its writing starts
    // now, so that a large one is on disk by the end of the margin.
    sync_file_range(job->temporary->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    job->taken = taken;
    job->id = ++mLastCopy;
    placeCopy(std::move(job));
}

// A copy waits for the OBEX server's word on its file, when the file may be a transfer's; one of
// no transfer waits out the margin instead.
void FileUploader::placeCopy(JobPtr job)
{
    const TransferLedger::Fate fate
        = mLedger.fileClosed(job->id, job->localName(), job->copied.st_size, Clock::now());
    if (fate != TransferLedger::Fate::Wait) {
        settleCopy(std::move(job), fate);
        finishDue();
        settleNotes();
        return;
    }
    mAwaiting.push_back(std::move(job));
    // The verdict may have come before the close.
    actOnWord();
}

void FileUploader::settleCopy(JobPtr job, TransferLedger::Fate fate)
{
    using Fate = TransferLedger::Fate;
    const QString name = job->name;
    switch (fate) {
    case Fate::Wait:
        mAwaiting.push_back(std::move(job));
        return;
    case Fate::Incomplete: {
        // Deleted by the server already, as it does with an aborted transfer: nothing to remove.
        struct stat st;
        const bool gone = fstat(job->reader.get(), &st) != 0 || st.st_nlink == 0;
        return fail(
            std::move(job), gone ? UploadFailure::Changed : UploadFailure::Incomplete, name);
    }
    case Fate::Unsure:
        return fail(std::move(job), UploadFailure::KeptAside,
            QLatin1String(uploadfailure::kAsideDir) + QLatin1Char('/') + name);
    case Fate::Whole:
        job->due = Clock::now();
        break;
    case Fate::NoTransfer:
        job->due = job->taken + kRenameMargin;
        break;
    }
    queueForRename(std::move(job));
}

// Every decision of the ledger reached since, acted on: the copies the server's word speaks for
// are renamed at once, or dropped.
void FileUploader::actOnWord()
{
    for (const TransferLedger::Decision &decision : mLedger.decide(Clock::now())) {
        const auto it = std::find_if(mAwaiting.begin(), mAwaiting.end(),
            [&decision](const JobPtr &job) { return job->id == decision.file; });
        if (it == mAwaiting.end())
            continue;
        JobPtr job = std::move(*it);
        mAwaiting.erase(it);
        settleCopy(std::move(job), decision.fate);
    }
    finishDue();
    settleNotes();
    if (const std::optional<Clock::time_point> next = mLedger.nextDeadline())
        startAt(mWordTimer, *next);
    else
        mWordTimer->stop();
}

void FileUploader::settleNotes()
{
    for (const TransferLedger::Note &note : mLedger.takeSettled())
        emit noteSettled(note.instance, note.path);
}

void FileUploader::notesFound(const std::vector<TransferLedger::Note> &notes, qint64 boot)
{
    mLedger.restore(notes, boot);
}

void FileUploader::lookingForServer()
{
    mLedger.lookingForServer();
}

void FileUploader::serverSettled(const QString &instance)
{
    mLedger.serverSettled(instance);
    nameFilesOfNamelessNotes();
    mLedger.dropNameless();
    // A note of a stop whose file is gone cannot speak for a later document of that name.
    for (const QByteArray &name : mLedger.judgedNames()) {
        struct stat st;
        if (lstat((mReceiveDir + '/' + name).constData(), &st) != 0 && errno == ENOENT)
            mLedger.dropJudged(name);
    }
    actOnWord();
}

// A transfer of before a power cut whose file was not found, and the server's own note from when
// it was first followed, take the files made since with no note of their own. Birth times tell
// only roughly which transfer made a file (the note is stamped when the server's word arrives,
// which may be after the file was made): a file is whole when one of the transfers begun before
// it says complete with the file's size, and otherwise not known whole (kept aside).
void FileUploader::nameFilesOfNamelessNotes()
{
    const std::vector<TransferLedger::Note> nameless = mLedger.namelessNotes();
    if (nameless.empty())
        return;
    const std::vector<QByteArray> named = mLedger.judgedNames();
    const qint64 boot = mLedger.boot();
    qint64 earliest = boot;
    for (const TransferLedger::Note &note : nameless)
        earliest = std::min(earliest, note.begun - kBornSlackMs);
    std::vector<bool> used(nameless.size(), false);
    for (const intakefs::MadeFile &file : madeBetween(mReceiveDir, earliest, boot)) {
        if (std::find(named.begin(), named.end(), file.name) != named.end())
            continue;
        std::optional<size_t> whole;
        std::optional<size_t> latest;
        for (size_t i = 0; i < nameless.size(); ++i) {
            const TransferLedger::Note &note = nameless[i];
            if (note.begun - kBornSlackMs > file.made)
                continue;
            if (!used[i] && !whole && note.complete && note.size == file.size)
                whole = i;
            if (!latest || note.begun > nameless[*latest].begun)
                latest = i;
        }
        if (whole) {
            used[*whole] = true;
            mLedger.nameNote(nameless[*whole], file.name);
        } else if (latest) {
            TransferLedger::Note unsure = nameless[*latest];
            unsure.complete = false;
            mLedger.nameNote(unsure, file.name);
        }
    }
}

void FileUploader::transferBegun(quint64 transfer, const QString &instance, const QString &path)
{
    mLedger.transferBegun(transfer, instance, path);
}

void FileUploader::transferActive(quint64 transfer, qint64 size)
{
    mLedger.transferSized(transfer, size);
    actOnWord();
}

void FileUploader::transferLooked(quint64 transfer, const QList<QByteArray> &names)
{
    mLedger.transferLooked(transfer, std::vector<QByteArray>(names.begin(), names.end()));
    actOnWord();
}

void FileUploader::transferEnded(quint64 transfer, bool complete)
{
    mLedger.transferEnded(transfer, complete, Clock::now());
    actOnWord();
}

// A request for the very file of an earlier one still at work (a scan or a retry found what a
// close event had brought already; or a copy of it is in a batch whose flush failed) gives its
// close event and nothing else: the earlier request, or that batch, reports the document.
bool FileUploader::inHand(const Received &file, Job &job)
{
    const auto copied = [&](const JobPtr &other) {
        return sameFile(other->copied, file.st) && sameContent(other->copied, file.st);
    };
    const bool held = mCommit.holds(file.st) || std::any_of(mHeld.begin(), mHeld.end(), copied)
        || std::any_of(mAwaiting.begin(), mAwaiting.end(), copied);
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

void FileUploader::queueForRename(JobPtr job)
{
    const auto later = std::upper_bound(mHeld.begin(), mHeld.end(), job->due,
        [](Clock::time_point due, const JobPtr &other) { return due < other->due; });
    mHeld.insert(later, std::move(job));
    if (mHeld.size() > kMaxHeld)
        std::this_thread::sleep_until(mHeld.front()->due);
}

// The one decision on a copy held for its rename: whether it may be renamed now, waits on, or
// must be dropped.
FileUploader::Verdict FileUploader::verdict(const Job &job, Clock::time_point now)
{
    if (job.due > now)
        return Verdict::Wait;
    struct stat st;
    // Deleted by the sender within the margin: an interrupted transfer.
    if (fstat(job.reader.get(), &st) != 0 || st.st_nlink == 0)
        return Verdict::Drop;
    // Changed in place since the copy: the sender rewrote the name with the next document.
    // The copy is whole if the file was closed when taken (a partial file is deleted, never
    // rewritten); without that knowledge it may be half a document still being written.
    if (sameContent(st, job.copied))
        return Verdict::Rename;
    return job.closedWhenTaken ? Verdict::RenameRewritten : Verdict::Drop;
}

// Renames every copy that may be renamed, oldest first, and sets the timer for the next.
void FileUploader::finishDue()
{
    const Clock::time_point now = Clock::now();
    std::vector<JobPtr> batch;
    while (!mHeld.empty()) {
        const Verdict held = verdict(*mHeld.front(), now);
        if (held == Verdict::Wait)
            break;
        JobPtr job = std::move(mHeld.front());
        mHeld.pop_front();
        if (held == Verdict::Drop) {
            fail(std::move(job), UploadFailure::Changed);
            continue;
        }
        job->rewritten = held == Verdict::RenameRewritten;
        batch.push_back(std::move(job));
    }
    if (!batch.empty()) {
        mLastBatch = now;
        spool(batch);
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

// The batch's commit, and each request's answer. An earlier batch whose flush failed is tried
// again first: until it is finished, nothing new is recorded.
void FileUploader::spool(std::vector<JobPtr> &batch)
{
    reportSpooled(mCommit.finishPending());
    std::vector<SpoolCommit::Document> documents;
    documents.reserve(batch.size());
    for (const JobPtr &job : batch)
        documents.push_back({ &*job->temporary, toBytes(job->name), job->copied });
    const std::vector<std::optional<UploadFailure>> failures = mCommit.commit(documents);
    for (size_t i = 0; i < batch.size(); ++i) {
        JobPtr job = std::move(batch[i]);
        const QString spooled = QFile::decodeName(SpoolCommit::spooledPath(job->temporary->path()));
        if (failures[i]) {
            fail(std::move(job), *failures[i], spooled);
            continue;
        }
        qCInfo(lcMonitor) << "spooled" << job->name << "as" << QFileInfo(spooled).fileName();
        job->spooled = true;
        emit uploadDone(job->name);
        // The name holds the next document now. Its writer's close normally starts its
        // upload, but that close and our own of the name may have reached the queue back to
        // back and been merged into one event by the kernel.
        if (job->rewritten)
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
    if (rule.received == Afterwards::Removed) {
        removeIfUnchanged(job->reader.get(), job->copied, job->localPath);
    } else if (rule.received == Afterwards::Kept) {
        keep();
    } else if (rule.received == Afterwards::Aside) {
        const QByteArray aside = mReceiveDir + '/' + uploadfailure::kAsideDir;
        mkdir(aside.constData(), 0700);
        moveIfUnchanged(
            job->reader.get(), job->copied, job->localPath, aside + '/' + job->localName());
        keepNewest(aside, kKeptAside);
    }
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
    if (!mRetryTimer->isActive())
        mRetryTimer->start();
}

void FileUploader::removeLeftovers()
{
    reportSpooled(mCommit.removeLeftovers());
    // Copied whole before the stop, not yet renamed: spooled afresh, whatever notes say.
    for (const auto &[name, size] : mCommit.unmadeAtStart())
        mLedger.vouch(name, size);
    if (mCommit.pending())
        keep();
}

// Documents of an earlier batch, or of one before a stop, spooled since.
void FileUploader::reportSpooled(const std::vector<QByteArray> &receivedNames)
{
    for (const QByteArray &name : receivedNames)
        emit uploadDone(fromBytes(name));
}
