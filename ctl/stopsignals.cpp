/*
 * Carries a Unix signal into the Qt event loop through a pipe: onSignal() writes the signal's
 * number as one byte, the notifier wakes readPipe(), and that emits stopRequested().
 */
#include "stopsignals.h"

#include "console.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
// The handler may do no more than write to a pipe; the event loop reads the other end.
int sPipe[2] = { -1, -1 };

void onSignal(int signalNumber)
{
    // write() may change errno, which the interrupted code may be about to read.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = write(sPipe[1], &byte, 1);
    errno = savedErrno;
}
} // namespace

StopSignals::StopSignals(QObject *parent)
    : QObject(parent)
{
    if (sPipe[0] == -1 && pipe2(sPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        printError(QStringLiteral("cannot watch for interruption: %1")
                       .arg(QString::fromLocal8Bit(std::strerror(errno))));
        // No handler is installed yet, so the three signals keep the disposition they had.
        return;
    }
    mNotifier = new QSocketNotifier(sPipe[0], QSocketNotifier::Read, this);
    connect(mNotifier, &QSocketNotifier::activated, this, &StopSignals::readPipe);

    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : { SIGINT, SIGTERM, SIGHUP })
        sigaction(signalNumber, &action, nullptr);
}

void StopSignals::readPipe()
{
    // One byte is taken per wake-up; the notifier fires again while more are waiting.
    unsigned char byte = 0;
    if (read(sPipe[0], &byte, 1) == 1)
        emit stopRequested(byte);
}
