#include "intakebudget.h"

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

void IntakeBudget::overdraw()
{
    QMutexLocker locker(&mMutex);
    --mAvailable;
}

void IntakeBudget::release()
{
    QMutexLocker locker(&mMutex);
    // Work handed in by hand (tests feed events directly) never held a unit; it must not
    // raise the bound.
    if (mAvailable < mUnits)
        ++mAvailable;
    mReleased.wakeOne();
}
