#include "filemonitor.h"

#include "intakebudget.h"
#include "logging.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <utility>

namespace {
constexpr uint32_t kWatchMask = IN_CLOSE_WRITE | IN_CREATE;
// The directory itself going away ends its watch; it is then looked for again by name.
constexpr uint32_t kSelfMask = IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kParentMask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;
} // namespace

FileMonitor::FileMonitor(const QString &receiveDir, IntakeBudget *budget)
    : mReceiveDir(QFile::encodeName(receiveDir))
    , mReceiveParent(QFile::encodeName(QFileInfo(receiveDir).path()))
    , mReceiveName(QFile::encodeName(QFileInfo(receiveDir).fileName()))
    , mBudget(budget)
    , mScanRequests(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

void FileMonitor::requestScan()
{
    const uint64_t one = 1;
    (void)!write(mScanRequests.get(), &one, sizeof one);
}

void FileMonitor::doWork()
{
    if (!setUp())
        return;
    for (;;) {
        const bool scanning = mNextWaiting < mWaiting.size();
        struct pollfd ready[] = { { mInotifyFd, POLLIN, 0 }, { mScanRequests.get(), POLLIN, 0 } };
        if (poll(ready, 2, scanning ? 0 : -1) < 0)
            continue; // EINTR
        uint64_t requests;
        if ((ready[1].revents & POLLIN)
            && read(mScanRequests.get(), &requests, sizeof requests) > 0)
            scan(intakefs::now());
        if (ready[0].revents && !readEvents())
            return;
        // One at a time, so that a flood of events does not keep what a scan found waiting.
        handOnWaiting();
    }
}

// One read of the instance, every record in it handed on; false when the watch is over for good.
bool FileMonitor::readEvents()
{
    const ssize_t length = read(mInotifyFd, mBuffer, sizeof mBuffer);
    mReadAt = intakefs::now();
    if (length < 0 && errno == EINTR)
        return true;
    if (length <= 0)
        return recover(length < 0 ? errno : EIO);
    mFailedBefore = false;
    for (size_t offset = 0; offset + sizeof(struct inotify_event) <= size_t(length);) {
        struct inotify_event event;
        std::memcpy(&event, mBuffer + offset, sizeof event);
        const char *name = mBuffer + offset + sizeof event;
        const size_t nameSpace
            = std::min<size_t>(event.len, size_t(length) - offset - sizeof event);
        offset += sizeof event + event.len;
        handleRecord(event, QByteArray(name, int(strnlen(name, nameSpace))));
    }
    return true;
}

// Reading on would only fail again at once. A new instance mends a one-off fault (the scan finds
// what was missed); one that fails again before a single event has come through is not mended.
bool FileMonitor::recover(int readError)
{
    if (std::exchange(mFailedBefore, true))
        return false;
    qCCritical(lcMonitor) << "inotify read failed:" << qt_error_string(readError);
    close(mInotifyFd);
    mWatchD = mParentWatchD = -1;
    return setUp();
}

void FileMonitor::handleRecord(const struct inotify_event &event, const QByteArray &name)
{
    if (mParentWatchD != -1 && event.wd == mParentWatchD) {
        if (event.mask & IN_IGNORED)
            mParentWatchD = -1;
        else if (name == mReceiveName)
            watchReceiveDir();
        return;
    }
    // Records of a directory that was moved away are not about the receive directory.
    if (event.wd != mWatchD && !(event.mask & IN_Q_OVERFLOW))
        return;
    waitForUnit();
    emit fileEvent(intakefs::fromBytes(name), event.mask);
    // The lost records may have been close events. Those of files written since this read are
    // in the queue again: their files are left to them.
    if (event.mask & IN_Q_OVERFLOW)
        scan(mReadAt);
    else if (event.mask & (kSelfMask | IN_IGNORED))
        watchReceiveDir();
}

// Creates the instance and its watches, and scans what is waiting already; false when nothing
// can be watched.
bool FileMonitor::setUp()
{
    mInotifyFd = inotify_init1(IN_CLOEXEC);
    if (mInotifyFd == -1) {
        qCCritical(lcMonitor) << "mInotifyFd = -1";
        return false;
    }
    mParentWatchD = inotify_add_watch(mInotifyFd, mReceiveParent.constData(), kParentMask);
    watchReceiveDir();
    if (mWatchD == -1) {
        qCCritical(lcMonitor) << "mWatchD = -1";
        return mParentWatchD != -1;
    }
    return true;
}

// Watches whatever directory now has the receive directory's name. A directory new to us may
// hold documents that no event will announce, so it is scanned.
void FileMonitor::watchReceiveDir()
{
    // What is written from now on gives its events.
    const intakefs::Moment since = intakefs::now();
    const int watch = inotify_add_watch(
        mInotifyFd, mReceiveDir.constData(), kWatchMask | kSelfMask | IN_ONLYDIR);
    if (watch == mWatchD)
        return;
    if (mWatchD != -1)
        inotify_rm_watch(mInotifyFd, mWatchD);
    mWatchD = watch;
    if (mWatchD != -1)
        scan(since);
}

// Lists every file that may be taken and has no close event to come; whether it is whole is the
// uploader's to find out. A file written since has its events in the queue, and a scan that
// reported it too would start a second upload of it, whose echo the first one's close could be
// taken for (see FileDispatch::fileEvent). A scan under way is replaced: the new list holds
// what it had left.
void FileMonitor::scan(const intakefs::Moment &since)
{
    mWaiting = intakefs::WaitingFiles(mReceiveDir, since);
    mNextWaiting = 0;
}

// Every record and found file handed on takes a unit of the intake's budget first (the one place
// that takes them; the Daemon's dispatch gives them back).
void FileMonitor::waitForUnit()
{
    if (mBudget)
        mBudget->acquire();
}

// Each waits for its unit of the budget, so a directory of any size is handed on at the pace the
// uploader takes it; meanwhile the kernel queues the events.
void FileMonitor::handOnWaiting()
{
    if (mNextWaiting >= mWaiting.size())
        return;
    waitForUnit();
    const size_t i = mNextWaiting++;
    emit fileFound(intakefs::fromBytes(mWaiting.name(i)), mWaiting.closeMayCome(i));
    if (mNextWaiting == mWaiting.size())
        mWaiting = {};
}
