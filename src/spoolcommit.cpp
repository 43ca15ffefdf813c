#include "spoolcommit.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace intakefs;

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

std::vector<std::optional<UploadFailure>> SpoolCommit::commit(const std::vector<Document> &batch)
{
    std::vector<std::optional<UploadFailure>> failures(batch.size());
    if (batch.empty())
        return failures;
    // The copies on disk before anything names them: one flush of the spool's file system for
    // all, then each copy's own, which costs nothing more but tells whether it was written.
    syncfs(batch.front().copy->fd());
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
        for (std::optional<UploadFailure> &failure : failures) {
            if (!failure)
                failure = UploadFailure::NotRecorded;
        }
        return failures;
    }

    std::vector<MoveRecord::Entry> renamed;
    for (size_t i = 0, entry = 0; i < batch.size(); ++i) {
        if (failures[i])
            continue;
        TemporaryFile &copy = *batch[i].copy;
        const QByteArray spooled = spooledPath(copy.path());
        struct stat st;
        if (lstat(spooled.constData(), &st) == 0 && unlink(spooled.constData()) != 0) {
            failures[i] = UploadFailure::DestinationTaken;
        } else if (::rename(copy.path().constData(), spooled.constData()) != 0) {
            failures[i] = UploadFailure::NotRenamed;
        } else {
            copy.spooled();
            renamed.push_back(entries[entry]);
        }
        ++entry;
    }
    syncDirectory(mSpoolDir);
    // Only those: a hidden file that a failed rename could not find is not a renamed one.
    finishRenamedMoves(renamed);
    // Gone for good before the batch is reported: a record that a power cut brought back would
    // have the next start report the batch a second time, and would count the failed moves,
    // whose hidden files go next, as renamed.
    mRecord.remove();
    return failures;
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

// The recorded moves whose hidden file is gone were renamed into the spool: each received file
// still the one copied has been spooled, and is removed so that it is not spooled again.
std::vector<MoveRecord::Entry> SpoolCommit::finishRenamedMoves(
    const std::vector<MoveRecord::Entry> &moves)
{
    std::vector<MoveRecord::Entry> renamed;
    bool removed = false;
    for (const MoveRecord::Entry &move : moves) {
        struct stat hidden;
        if (lstat((mSpoolDir + '/' + move.hidden).constData(), &hidden) == 0)
            continue;
        renamed.push_back(move);
        const QByteArray path = mReceiveDir + '/' + move.received;
        const Received file = openReceived(path);
        struct stat copied = move.copied;
        copied.st_dev = file.st.st_dev;
        if (file.reader.valid() && file.st.st_ino == copied.st_ino && sameContent(file.st, copied))
            removed |= removeIfUnchanged(file.reader.get(), file.st, path);
    }
    if (removed)
        syncDirectory(mReceiveDir);
    return renamed;
}

void SpoolCommit::removeHiddenFiles()
{
    // Other programs may spool here too: only hidden names with our tag are ours.
    const QString prefix = QLatin1Char('.') + originTag();
    QDir spool(QFile::decodeName(mSpoolDir));
    const QStringList names = spool.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        if (name.startsWith(prefix))
            spool.remove(name);
    }
}

std::vector<QByteArray> SpoolCommit::removeLeftovers()
{
    lock(true);
    const std::vector<MoveRecord::Entry> renamed = finishRenamedMoves(mRecord.read());
    // Before the hidden files go: a record naming a removed one would count it as renamed.
    mRecord.remove();
    removeHiddenFiles();
    // Spooled before the stop, not yet reported.
    std::vector<QByteArray> names;
    names.reserve(renamed.size());
    for (const MoveRecord::Entry &move : renamed)
        names.push_back(move.received);
    return names;
}

bool SpoolCommit::removeLeftoversAfterStop()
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
