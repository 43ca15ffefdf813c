#include "linereader.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {
// Longer input without a line end is taken as a line of its own; no answer is that long.
constexpr int kMaxLine = 4096;
} // namespace

LineReader::LineReader(int fd, QObject *parent)
    : QObject(parent)
    , mFd(fd)
    , mTerminal(isatty(fd) == 1)
    , mNotifier(new QSocketNotifier(fd, QSocketNotifier::Read, this))
{
    // A closed standard input is an input at its end.
    mAtEnd = fcntl(fd, F_GETFD) == -1;
    mNotifier->setEnabled(false);
    connect(mNotifier, &QSocketNotifier::activated, this, &LineReader::readAvailable);
}

void LineReader::requestLine()
{
    mWanted = true;
    if (mTerminal) {
        tcflush(mFd, TCIFLUSH);
        mBuffer.clear();
    }
    // Input already read ahead (from a pipe) is handed out from the event loop, as new input is.
    QTimer::singleShot(0, this, [this] {
        if (mWanted && !deliver() && !mAtEnd)
            mNotifier->setEnabled(true);
    });
}

void LineReader::cancel()
{
    mWanted = false;
    mNotifier->setEnabled(false);
}

void LineReader::readAvailable()
{
    char chunk[512];
    const ssize_t n = read(mFd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0)
        mAtEnd = true;
    else
        mBuffer.append(chunk, static_cast<int>(n));
    if (deliver() || mAtEnd)
        mNotifier->setEnabled(false);
}

// Hands out one line, or the end of the input, if either is there; true if it did.
bool LineReader::deliver()
{
    if (!mWanted)
        return false;
    int end = mBuffer.indexOf('\n');
    if (end < 0 && (mBuffer.size() >= kMaxLine || (mAtEnd && !mBuffer.isEmpty())))
        end = mBuffer.size();
    if (end < 0) {
        if (!mAtEnd)
            return false;
        mWanted = false;
        emit ended();
        return true;
    }
    QByteArray line = mBuffer.left(end);
    mBuffer.remove(0, end + 1);
    if (line.endsWith('\r'))
        line.chop(1);
    mWanted = false;
    emit lineRead(QString::fromUtf8(line));
    return true;
}
