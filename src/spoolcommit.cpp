#include "spoolcommit.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace intakefs;

namespace {
using Failures = std::vector<std::optional<UploadFailure>>;

// Each document of the batch that has not failed yet fails so.
void failTheRest(Failures &failures, UploadFailure failure)
{
    for (std::optional<UploadFailure> &each : failures) {
        if (!each)
            each = failure;
    }
}
} // namespace

QString SpoolCommit::originTag()
{
    return QStringLiteral("\\\"bluetooth-agent\\\"");
}

SpoolCommit::SpoolCommit(const Dirs &dirs)
    : mSpoolDir(QFile::encodeName(dirs.spoolDir))
    , mReceiveDir(QFile::encodeName(dirs.receiveDir))
    , mStateDir(QFile::encodeName(dirs.stateDir))
    , mRecord(mStateDir)
{
}

QByteArray SpoolCommit::spooledPath(const QByteArray &hiddenPath)
{
    const int slash = hiddenPath.lastIndexOf('/');
    return hiddenPath.left(slash + 1) + hiddenPath.mid(slash + 2);
}

Failures SpoolCommit::commit(const std::vector<Document> &batch)
{
    Failures failures(batch.size());
    if (batch.empty())
        return failures;
    // The copies on disk before anything names them: one flush of the spool's file system for
    // all, then each copy's own, which costs nothing more but tells whether it was written. An
    // earlier batch not yet durable keeps the record: nothing new is recorded meanwhile.
    if (pending() || syncfs(batch.front().copy->fd()) != 0) {
        failTheRest(failures, UploadFailure::NotFlushed);
        return failures;
    }
    std::vector<MoveRecord::Entry> entries;
    for (size_t i = 0; i < batch.size(); ++i) {
        TemporaryFile &copy = *batch[i].copy;
        if (fdatasync(copy.fd()) != 0) {
            failures[i] = UploadFailure::NotCopied;
            continue;
        }
        // Closed under its hidden name: a close after the rename would give the spooler a
        // close event for a file it has taken already.
        copy.close();
        const QByteArray &hidden = copy.path();
        entries.push_back(
            { hidden.mid(hidden.lastIndexOf('/') + 1), batch[i].receivedName, batch[i].copied });
    }
    if (entries.empty())
        return failures;
    if (!mRecord.write(entries)) {
        failTheRest(failures, UploadFailure::NotRecorded);
        return failures;
    }

    // From here on every copy of the batch is the record's: the hidden file of a move not made
    // goes only once the record is gone (finish), since a record naming a removed one would
    // count it as renamed.
    for (size_t i = 0, entry = 0; i < batch.size(); ++i) {
        if (failures[i])
            continue;
        TemporaryFile &copy = *batch[i].copy;
        const QByteArray spooled = spooledPath(copy.path());
        struct stat st;
        if (lstat(spooled.constData(), &st) == 0 && unlink(spooled.constData()) != 0)
            failures[i] = UploadFailure::DestinationTaken;
        else if (::rename(copy.path().constData(), spooled.constData()) != 0)
            failures[i] = UploadFailure::NotRenamed;
        // Known here, not from the spool: a hidden file that a failed rename could not find is
        // not a renamed one.
        mPending.push_back({ entries[entry++], !failures[i] });
        copy.spooled();
    }
    // The renamed are in the spool, but not yet for sure: reported once a flush succeeds.
    std::vector<QByteArray> renamed;
    if (!finish(&renamed))
        failTheRest(failures, UploadFailure::NotFlushed);
    return failures;
}

bool SpoolCommit::holds(const struct stat &received) const
{
    return std::any_of(mPending.begin(), mPending.end(), [&](const Move &move) {
        return move.entry.copied.st_ino == received.st_ino
            && sameContent(move.entry.copied, received);
    });
}

std::vector<QByteArray> SpoolCommit::finishPending()
{
    std::vector<QByteArray> names;
    return finish(&names) ? names : std::vector<QByteArray>();
}

// The steps of the pending batch after its renames, each once it has succeeded: the spool
// directory flushed; the received files of the renamed moves removed, and their directory
// flushed; the record removed; the hidden files of the moves not made removed. False while a
// flush fails: the record then still names the batch, and a start finds what it must. renamed
// gets the received names of the documents spooled.
bool SpoolCommit::finish(std::vector<QByteArray> *renamed)
{
    if (mPending.empty())
        return true;
    if (!mSpoolFlushed) {
        if (!syncDirectory(mSpoolDir))
            return false;
        mSpoolFlushed = true;
        mReceiveDirChanged |= removeReceived();
    }
    if (mReceiveDirChanged) {
        if (!syncDirectory(mReceiveDir))
            return false;
        mReceiveDirChanged = false;
    }
    // Gone for good before the batch is reported: a record that a power cut brought back would
    // have the next start report the batch a second time.
    mRecord.remove();
    for (const Move &move : mPending) {
        if (move.renamed)
            renamed->push_back(move.entry.received);
        else
            unlink((mSpoolDir + '/' + move.entry.hidden).constData());
    }
    mPending.clear();
    mSpoolFlushed = false;
    return true;
}

// The received file of each renamed move, while still the one copied, has been spooled, and is
// removed so that it is not spooled again; a name rewritten since holds the next document.
// Whether any was removed.
bool SpoolCommit::removeReceived() const
{
    bool removed = false;
    for (const Move &move : mPending) {
        if (!move.renamed)
            continue;
        const QByteArray path = mReceiveDir + '/' + move.entry.received;
        const Received file = openReceived(path);
        if (file.reader.valid() && file.st.st_ino == move.entry.copied.st_ino
            && sameContent(file.st, move.entry.copied))
            removed |= removeIfUnchanged(file.reader.get(), file.st, path);
    }
    return removed;
}

bool SpoolCommit::lock(bool wait)
{
    // Made here when systemd has not made it (a start by hand); the service's own.
    mkdir(mStateDir.constData(), 0700);
    mLock.reset(open((mStateDir + "/lock").constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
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

// The moves of the record in place, as a start or a stop finds it: a recorded hidden file that
// is gone was renamed (the spooler may have printed and removed the spooled file since). Whether
// the removal of their received files reached the disk before the stop is not known: the receive
// directory is flushed again.
void SpoolCommit::takeRecord()
{
    mPending.clear();
    mSpoolFlushed = mReceiveDirChanged = false;
    for (const MoveRecord::Entry &entry : mRecord.read()) {
        struct stat hidden;
        const bool renamed = lstat((mSpoolDir + '/' + entry.hidden).constData(), &hidden) != 0;
        mPending.push_back({ entry, renamed });
        mReceiveDirChanged |= renamed;
    }
}

void SpoolCommit::removeHiddenFiles()
{
    // Other programs may spool here too: only hidden names with our tag are ours. Those that a
    // record still names stay with it.
    const QString prefix = QLatin1Char('.') + originTag();
    QDir spool(QFile::decodeName(mSpoolDir));
    const QStringList names = spool.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        const QByteArray hidden = QFile::encodeName(name);
        if (name.startsWith(prefix)
            && std::none_of(mPending.begin(), mPending.end(),
                [&](const Move &move) { return move.entry.hidden == hidden; }))
            spool.remove(name);
    }
}

std::vector<QByteArray> SpoolCommit::removeLeftovers()
{
    lock(true);
    takeRecord();
    for (const Move &move : mPending) {
        if (!move.renamed)
            mUnmade.emplace_back(move.entry.received, qint64(move.entry.copied.st_size));
    }
    // Spooled before the stop, not yet reported; should a flush fail, the record stays and the
    // caller tries again (finishPending).
    std::vector<QByteArray> names = finishPending();
    // A record torn before its first rename names nothing.
    if (!pending())
        mRecord.remove();
    removeHiddenFiles();
    return names;
}

bool SpoolCommit::removeLeftoversAfterStop()
{
    if (!lock(false))
        return false;
    takeRecord();
    std::vector<MoveRecord::Entry> renamed;
    for (const Move &move : mPending) {
        if (move.renamed)
            renamed.push_back(move.entry);
    }
    // The renamed stay recorded for the next start to report, which flushes again; their
    // received files go once the renames are on disk. Should that flush fail, the next start
    // sees to it all.
    if (!renamed.empty() && !syncDirectory(mSpoolDir))
        return true;
    if (removeReceived())
        syncDirectory(mReceiveDir);
    if (renamed.empty())
        mRecord.remove();
    else if (renamed.size() != mPending.size() && !mRecord.write(renamed))
        return true;
    mPending.clear();
    removeHiddenFiles();
    return true;
}
