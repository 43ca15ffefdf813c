/*
 * Counts free units under one mutex: acquire sleeps until the count is above zero and takes one,
 * release puts one back and wakes a single waiter.
 */
#include "intakebudget.h"

#include "logging.h"

#include <QMutexLocker>

IntakeBudget::IntakeBudget(int units)
    : mUnits(units)
    , mAvailable(units)
{
}

void IntakeBudget::acquire()
{
    QMutexLocker locker(&mMutex);
    while (mAvailable <= 0)
        mReleased.wait(&mMutex);
    --mAvailable;
}

void IntakeBudget::release()
{
    QMutexLocker locker(&mMutex);
    if (mAvailable == mUnits) {
        locker.unlock();
        qCCritical(lcMonitor) << "intake budget: a unit given back twice";
        return;
    }
    ++mAvailable;
    mReleased.wakeOne();
}
