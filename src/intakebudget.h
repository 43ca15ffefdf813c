#pragma once

#include <QMutex>
#include <QWaitCondition>

// Bounds the work of the intake in flight between the watcher, the main thread and the uploader:
// each event or found file that the watcher hands on holds one unit until the work it started
// ends. The watcher waits for a unit before it reads on, so that the kernel's event queue is the
// buffer beyond the bound (an overflow there leads to a scan of the receive directory), and the
// memory, the descriptors and the queues of the threads stay bounded whatever arrives.
class IntakeBudget {
public:
    explicit IntakeBudget(int units);

    // The watcher: waits while every unit is in use.
    void acquire();
    // Work started from within (a retry, an answer of the uploader): takes a unit without
    // waiting, even when none is left; the watcher then waits the longer.
    void overdraw();
    // Any thread: the work that held a unit is over.
    void release();

private:
    const int mUnits;
    QMutex mMutex;
    QWaitCondition mReleased;
    int mAvailable;
};
