#include "filemonitor.h"

#include "intakefs.h"
#include "logging.h"

#include <QByteArray>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
const char kReceiveDir[] = "/var/spool/lp/obex";
const char kReceiveParent[] = "/var/spool/lp";
const char kReceiveDirName[] = "obex";
constexpr uint32_t kWatchMask = IN_CLOSE_WRITE | IN_CREATE;
// The directory itself going away ends its watch; it is then looked for again by name.
constexpr uint32_t kSelfMask = IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kParentMask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;
constexpr size_t kBufferSize = 4096;

// The regular files of dir that nobody has open for writing, in byte order of their names.
std::vector<QByteArray> waitingFiles(const char *dir)
{
    std::vector<QByteArray> names;
    DIR *stream = opendir(dir);
    if (!stream)
        return names;
    const int dirFd = dirfd(stream);
    while (const struct dirent *entry = readdir(stream)) {
        struct stat st;
        if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        // A writer still at work (the OBEX server receiving as we start) gives its own close
        // event later; taking the file now would copy half a document.
        const int fd = openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd == -1)
            continue;
        const bool written = intakefs::writersOf(fd) == intakefs::Writers::Present;
        close(fd);
        if (!written)
            names.emplace_back(entry->d_name);
    }
    closedir(stream);
    std::sort(names.begin(), names.end(),
        [](const QByteArray &a, const QByteArray &b) { return std::strcmp(a, b) < 0; });
    return names;
}
} // namespace

FileMonitor::FileMonitor() = default;

void FileMonitor::doWork()
{
    if (!setUp())
        return;
    alignas(struct inotify_event) char buffer[kBufferSize] = {};
    bool failedBefore = false;
    for (;;) {
        const ssize_t length = read(mInotifyFd, buffer, sizeof buffer);
        const int readError = length < 0 ? errno : EIO;
        if (length < 0 && readError == EINTR)
            continue;
        if (length <= 0) {
            // Reading on would only fail again at once. A new instance mends a one-off fault
            // (the scan finds what was missed); one that fails before a single event has come
            // through is not tried again.
            qCCritical(lcMonitor) << "inotify read failed:" << qt_error_string(readError);
            close(mInotifyFd);
            mWatchD = mParentWatchD = -1;
            if (failedBefore || !setUp())
                return;
            failedBefore = true;
            continue;
        }
        failedBefore = false;
        size_t offset = 0;
        while (offset + sizeof(struct inotify_event) <= size_t(length)) {
            struct inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof event);
            const char *name = buffer + offset + sizeof event;
            const size_t nameSpace
                = std::min<size_t>(event.len, size_t(length) - offset - sizeof event);
            const QByteArray bytes(name, int(strnlen(name, nameSpace)));
            offset += sizeof event + event.len;

            if (mParentWatchD != -1 && event.wd == mParentWatchD) {
                if (event.mask & IN_IGNORED)
                    mParentWatchD = -1;
                else if (bytes == kReceiveDirName)
                    watchReceiveDir();
                continue;
            }
            // Records of a directory that was moved away are not about the receive directory.
            if (event.wd != mWatchD && !(event.mask & IN_Q_OVERFLOW))
                continue;
            emit fileEvent(intakefs::fromBytes(bytes), event.mask);
            if (event.mask & IN_Q_OVERFLOW)
                scan(); // the lost records may have been close events
            else if (event.mask & (kSelfMask | IN_IGNORED))
                watchReceiveDir();
        }
    }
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
    mParentWatchD = inotify_add_watch(mInotifyFd, kReceiveParent, kParentMask);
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
    const int watch
        = inotify_add_watch(mInotifyFd, kReceiveDir, kWatchMask | kSelfMask | IN_ONLYDIR);
    if (watch == mWatchD)
        return;
    if (mWatchD != -1)
        inotify_rm_watch(mInotifyFd, mWatchD);
    mWatchD = watch;
    if (mWatchD != -1)
        scan();
}

// Documents that are already complete are reported as if their writer had just closed them, so
// they take the same way into the spool.
void FileMonitor::scan()
{
    for (const QByteArray &name : waitingFiles(kReceiveDir))
        emit fileEvent(intakefs::fromBytes(name), IN_CLOSE_WRITE);
}
