#include "linereader.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {
// Longer input without a line end is taken as a line of its own; no answer is that long.
constexpr int kMaxLine = 4096;
// Input read ahead of the questions is kept up to this much; beyond it reading waits.
constexpr int kMaxAhead = 16 * kMaxLine;
} // namespace

LineReader::LineReader(int fd, QObject *parent)
    : QObject(parent)
    , mFd(fd)
    , mTerminal(isatty(fd) == 1)
    , mNotifier(new QSocketNotifier(fd, QSocketNotifier::Read, this))
{
    // A closed standard input is an input at its end.
    mAtEnd = fcntl(fd, F_GETFD) == -1;
    // Read even while no line is asked for, so that the end of the input is seen when it comes.
    mNotifier->setEnabled(!mAtEnd);
    connect(mNotifier, &QSocketNotifier::activated, this, &LineReader::readAvailable);
    if (mAtEnd)
        QTimer::singleShot(0, this, &LineReader::deliver);
}

void LineReader::requestLine()
{
    mWanted = true;
    if (mTerminal) {
        tcflush(mFd, TCIFLUSH);
        mBuffer.clear();
    }
    mNotifier->setEnabled(!mAtEnd);
    // A line already read ahead (from a pipe) is handed out from the event loop, as new input is.
    QTimer::singleShot(0, this, &LineReader::deliver);
}

void LineReader::cancel()
{
    mWanted = false;
}

void LineReader::readAvailable()
{
    // The input may have been thrown away (requestLine) since the notifier saw it: a read then
    // would wait for the next key, and a signal would not end the wait (SA_RESTART).
    pollfd ready = { mFd, POLLIN, 0 };
    if (poll(&ready, 1, 0) != 1)
        return;
    char chunk[512];
    const ssize_t n = read(mFd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0)
        mAtEnd = true;
    else
        mBuffer.append(chunk, static_cast<int>(n));
    if (mAtEnd || (!mWanted && mBuffer.size() >= kMaxAhead))
        mNotifier->setEnabled(false);
    deliver();
}

// Hands out the next line if one is asked for and there; the end of the input once nothing
// read is left.
void LineReader::deliver()
{
    if (!mWanted) {
        if (mAtEnd && mBuffer.isEmpty() && !mEndAnnounced) {
            mEndAnnounced = true;
            emit ended();
        }
        return;
    }
    int end = mBuffer.indexOf('\n');
    if (end < 0 && (mBuffer.size() >= kMaxLine || (mAtEnd && !mBuffer.isEmpty())))
        end = mBuffer.size();
    if (end < 0) {
        if (mAtEnd) {
            mWanted = false;
            mEndAnnounced = true;
            emit ended();
        }
        return;
    }
    QByteArray line = mBuffer.left(end);
    mBuffer.remove(0, end + 1);
    if (line.endsWith('\r'))
        line.chop(1);
    mWanted = false;
    emit lineRead(QString::fromUtf8(line));
}
