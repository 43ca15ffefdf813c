#include "filedispatch.h"

#include "intakebudget.h"

#include <sys/inotify.h>
#include <utility>

namespace {
constexpr uint kCloseWriteMask = 8; // IN_CLOSE_WRITE alone
// Records after which close events of the receive directory may be missing: the kernel's queue
// overflowed, or the watch ended with the directory.
constexpr uint kEventsLostMask
    = IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
// The most echoes that one loss of events can leave still to come: a full kernel queue (its
// default length) of them, and those of the uploads under way.
constexpr int kEchoGeneration = 16384 + IntakeBudget::kUnits;
} // namespace

// The uploader opens every file it takes read-write and closes it once the copy is checked, so
// each upload gives one close event of its own for the name: its echo. The in-progress list
// tells a sender's close (an upload to start) from an echo (nothing to do). These are all the
// rules for it; the uploader's side of them is that every request gives exactly one echo, or
// ends NotOpened in its stead when it took nothing (FileUploader::fail), and that a request for a
// file it already has in hand gives its echo and nothing else (FileUploader::inHand).
//
// | what arrives                                 | name not in progress | name in progress  |
// |----------------------------------------------|----------------------|-------------------|
// | close event, mask exactly IN_CLOSE_WRITE     | add; upload (1)      | remove: echo (6)  |
// | an upload ended NotOpened: no echo will come | add; upload (2)(3)   | remove (6)        |
// | found by a scan                              | add; upload (3)      | nothing (4)       |
// | an upload ended RetryDue                     | add; upload (3)      | retry after (7)   |
// | a record after which events may be lost (5)  | the list is emptied                      |
// | any other record; an upload ended Echoed     | nothing              | nothing           |
//
// (1) A sender's close; but for a name whose echo may still come (mEchoesMayCome, see (5)), the
//     upload is an upload if there (3), and that echo is counted come.
// (2) A sender's close came while the upload was under way and was taken for its echo.
// (3) An upload if there: a scan's list may be older than the spooling of a file on it, and a
//     close taken for an echo may have been an earlier upload's. It is doWorkIfThere, which
//     finds the file in hand already, or gone because it was spooled, and then says nothing. A
//     scan leaves out the files whose close events are still to come (FileMonitor::scan), or
//     says when it cannot tell (closeMayCome); after RetryDue, the writer's close may come yet.
//     Such a close would be taken for the upload's echo, and the echo is then one that may
//     still come (mEchoesMayCome).
// (4) An upload is under way already and takes the file as it is now.
// (5) kEventsLostMask: the echoes of uploads under way may be among the lost, so none is waited
//     for any more, and nothing stays in progress for ever; each may still come (mEchoesMayCome).
//     The scan that follows finds what was to be retried (7).
// (6) And for a name to retry (7): add; upload (3).
// (7) The ended upload's echo and the writer's close of the next document may both be still to
//     come, or merged by the kernel into one record: the name stays in progress for that
//     record, and the upload starts once it has left the list (6).
// A document is never spooled twice: the uploader spools what it took once (FileUploader::take).
FileDispatch::Next FileDispatch::fileEvent(const QString &name, uint mask)
{
    if (mask & kEventsLostMask) {
        for (const QString &inProgress : qAsConst(mInProgress))
            addEchoMayCome(inProgress);
        mInProgress.clear();
        mRetryAfterEcho.clear();
    }
    if (mask != kCloseWriteMask)
        return Next::Nothing;
    if (mInProgress.remove(name))
        return retryIfDue(name);
    const uint hash = qHash(name);
    return upload(name, mEchoesMayCome.remove(hash) || mOlderEchoesMayCome.remove(hash));
}

FileDispatch::Next FileDispatch::fileFound(const QString &name, bool closeMayCome)
{
    // Its close would be taken for the echo of the upload of it.
    if (closeMayCome)
        addEchoMayCome(name);
    if (mInProgress.contains(name))
        return Next::Nothing;
    return upload(name, true);
}

FileDispatch::Next FileDispatch::uploadEnded(const QString &name, Ending ending)
{
    switch (ending) {
    case Ending::Echoed:
        break;
    case Ending::NotOpened:
        if (mInProgress.remove(name))
            return retryIfDue(name);
        return upload(name, true);
    case Ending::RetryDue:
        // The writer's close of the next document may come yet, and be taken for this echo.
        if (mInProgress.contains(name))
            mRetryAfterEcho.insert(name);
        return fileFound(name, true);
    }
    return Next::Nothing;
}

FileDispatch::Next FileDispatch::retryIfDue(const QString &name)
{
    return mRetryAfterEcho.remove(name) ? upload(name, true) : Next::Nothing;
}

FileDispatch::Next FileDispatch::upload(const QString &name, bool ifThere)
{
    mInProgress.insert(name);
    return ifThere ? Next::UploadIfThere : Next::Upload;
}

// Kept as hashes: a name taken for another's only makes an upload say nothing when it finds
// nothing. Bounded: the oldest go, a generation at a time (at worst an upload of a name spooled
// already then logs that it found nothing to open).
void FileDispatch::addEchoMayCome(const QString &name)
{
    mEchoesMayCome.insert(qHash(name));
    if (mEchoesMayCome.size() > kEchoGeneration)
        mOlderEchoesMayCome = std::exchange(mEchoesMayCome, {});
}
