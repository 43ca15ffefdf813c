#pragma once

#include "intakefs.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <sys/inotify.h>

class IntakeBudget;

class FileMonitor : public QObject {
    Q_OBJECT

public:
    // budget, when given, is asked for a unit before each event or found file is handed on.
    explicit FileMonitor(
        const QString &receiveDir = intakefs::Dirs().receiveDir, IntakeBudget *budget = nullptr);

    // Blocks in the calling thread for the rest of the process; returns only when nothing can
    // be watched at all.
    void doWork();

    // Any thread: the receive directory is to be looked at again, as soon as the watcher is
    // free to (at once if it waits for events).
    void requestScan();

signals:
    // Every record of the kernel about the receive directory, with its mask.
    void fileEvent(const QString &name, uint mask);
    // A file found in the receive directory that may be taken, in byte order of the names: at
    // start, after a queue overflow, for a new receive directory, and on request. closeMayCome:
    // its close event may come too (intakefs::WaitingFiles).
    void fileFound(const QString &name, bool closeMayCome);

private:
    bool setUp();
    bool readEvents();
    bool recover(int readError);
    void handleRecord(const struct inotify_event &event, const QByteArray &name);
    void watchReceiveDir();
    void scan(const intakefs::Moment &since);
    void handOnWaiting();
    void waitForUnit();

    const QByteArray mReceiveDir;
    // The receive directory's parent and its name there, so that a directory created, renamed
    // into place or replaced there is watched again.
    const QByteArray mReceiveParent;
    const QByteArray mReceiveName;
    IntakeBudget *const mBudget;
    // Written by requestScan; the watcher waits on it beside the inotify instance.
    const intakefs::UniqueFd mScanRequests;
    // When the last read of events returned: what is written later has its events to come.
    intakefs::Moment mReadAt = {};
    // The scan under way, handed on a file at a time between the reads of events, so that the
    // echoes of the uploads it starts are read as they come (see FileDispatch::fileEvent).
    intakefs::WaitingFiles mWaiting;
    size_t mNextWaiting = 0;
    // One read returns whole records back to back; 4096 bytes hold 15 or more.
    alignas(struct inotify_event) char mBuffer[4096] = {};
    bool mFailedBefore = false;
    int mInotifyFd = -1;
    int mWatchD = -1;
    int mParentWatchD = -1;
};
