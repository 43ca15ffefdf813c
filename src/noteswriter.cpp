/*
 * Passes notes from callers to one writer thread through mPending, guarded by mMutex. post()
 * replaces what is pending and wakes run(), which takes it and writes with the lock released.
 * flush() waits on mWritten until nothing is pending or being written.
 */
#include "noteswriter.h"

#include "logging.h"

// mThread is declared last, so run() starts with the mutex and flags already built.
NotesWriter::NotesWriter(QByteArray stateDir)
    : mNotes(std::move(stateDir))
    , mThread([this] { run(); })
{
}

NotesWriter::~NotesWriter()
{
    {
        const std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mPosted.notify_one();
    mThread.join();
}

void NotesWriter::post(std::vector<TransferLedger::Note> notes)
{
    {
        const std::lock_guard<std::mutex> lock(mMutex);
        mPending = std::move(notes);
    }
    mPosted.notify_one();
}

void NotesWriter::flush()
{
    std::unique_lock<std::mutex> lock(mMutex);
    mWritten.wait(lock, [this] { return !mPending && !mWriting; });
}

std::vector<TransferLedger::Note> NotesWriter::read() const
{
    return mNotes.read();
}

void NotesWriter::run()
{
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        mPosted.wait(lock, [this] { return mPending || mStopping; });
        if (!mPending)
            return;
        const std::vector<TransferLedger::Note> notes = std::move(*mPending);
        mPending.reset();
        // Set before unlocking, so flush() cannot take a write under way for a finished one.
        mWriting = true;
        lock.unlock();
        const bool written = mNotes.write(notes);
        if (!written)
            qCCritical(lcMonitor) << "unable to write transfer notes";
        lock.lock();
        mWriting = false;
        mWritten.notify_all();
    }
}
