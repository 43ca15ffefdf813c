#pragma once

// Flushes to disk that fail on demand, for the tests of a failed flush. This program's own
// syncfs and fsync stand in for the C library's: the intake's code, linked into the program,
// calls these, and every call that is not to fail goes on to the C library's. Include this
// header in one source file of a test program only.

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <unistd.h>

namespace flushfaults {

// Each true makes the next flushes of its kind fail with EIO, until set false again.
inline std::atomic<bool> syncfsFails { false };
// The directories whose fsync fails, by path (set while no other thread flushes).
inline QByteArray fsyncFailsFor;
// How many flushes failed so far.
inline std::atomic<int> failed { 0 };

// Fails fsync for the directory at path, or for none when path is empty.
inline void failFsyncOf(const QString &path)
{
    fsyncFailsFor = QFile::encodeName(QFileInfo(path).canonicalFilePath());
}

inline QByteArray pathOf(int fd)
{
    char target[4096];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t length = readlink(link.constData(), target, sizeof target);
    return length > 0 ? QByteArray(target, int(length)) : QByteArray();
}

inline int failedFlush()
{
    ++failed;
    errno = EIO;
    return -1;
}

template<typename Function> Function *next(const char *name)
{
    return reinterpret_cast<Function *>(dlsym(RTLD_NEXT, name));
}

} // namespace flushfaults

extern "C" int syncfs(int fd) noexcept
{
    if (flushfaults::syncfsFails)
        return flushfaults::failedFlush();
    static auto *const real = flushfaults::next<int(int)>("syncfs");
    return real(fd);
}

extern "C" int fsync(int fd)
{
    if (!flushfaults::fsyncFailsFor.isEmpty()
        && flushfaults::pathOf(fd) == flushfaults::fsyncFailsFor)
        return flushfaults::failedFlush();
    static auto *const real = flushfaults::next<int(int)>("fsync");
    return real(fd);
}
