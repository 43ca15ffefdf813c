#include "filemonitor.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcMonitor, "BluetoothFileMonitor", QtCriticalMsg)

namespace {
const char kReceiveDir[] = "/var/spool/lp/obex";
constexpr uint32_t kWatchMask = IN_CLOSE_WRITE | IN_CREATE;
constexpr size_t kBufferSize = 4096;
} // namespace

FileMonitor::FileMonitor() = default;

void FileMonitor::doWork()
{
    mInotifyFd = inotify_init();
    if (mInotifyFd == -1) {
        qCCritical(lcMonitor) << "mInotifyFd = -1";
        return;
    }
    mWatchD = inotify_add_watch(mInotifyFd, kReceiveDir, kWatchMask);
    if (mWatchD == -1) {
        qCCritical(lcMonitor) << "mWatchD = -1";
        return;
    }

    alignas(struct inotify_event) char buffer[kBufferSize] = {};
    for (;;) {
        const ssize_t length = read(mInotifyFd, buffer, sizeof buffer);
        if (length <= 0)
            continue;
        size_t offset = 0;
        while (offset + sizeof(struct inotify_event) <= size_t(length)) {
            struct inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof event);
            const char *name = buffer + offset + sizeof event;
            const size_t nameSpace
                = std::min<size_t>(event.len, size_t(length) - offset - sizeof event);
            emit fileEvent(QString::fromUtf8(name, int(strnlen(name, nameSpace))), event.mask);
            offset += sizeof event + event.len;
        }
    }
}
