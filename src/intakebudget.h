#pragma once

#include <QMutex>
#include <QWaitCondition>

// Bounds the work of the intake in flight between the watcher, the main thread and the uploader:
// each record or found file that the watcher hands on holds one unit until the work it started
// ends. The watcher waits for a unit before it reads on, so that the kernel's event queue is the
// buffer beyond the bound (an overflow there leads to a scan of the receive directory), and the
// memory, the descriptors and the queues of the threads stay bounded whatever arrives. A unit is
// taken in one place, the watcher's hand-on (FileMonitor::waitForUnit), and given back in one, the
// Daemon's dispatch (Daemon::dispatch): a record that starts nothing gives it back at once, one
// that starts an upload hands it on to the upload, and every upload ends with one answer to
// the dispatch, which starts the next upload with it or gives it back.
class IntakeBudget {
public:
    // Enough to keep the uploader busy through its rename margin (about a thousand small
    // documents a second).
    static constexpr int kUnits = 256;

    explicit IntakeBudget(int units = kUnits);

    // The watcher: waits while every unit is in use.
    void acquire();
    // Any thread: the work that held a unit is over. A unit given back that was never taken is
    // a fault of the intake's bookkeeping: it is logged, and the bound stays as it was.
    void release();

private:
    const int mUnits;
    QMutex mMutex;
    QWaitCondition mReleased;
    int mAvailable;
};
