#pragma once

#include "transferledger.h"
#include "transfernotes.h"

#include <QByteArray>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// Writes the transfer notes (TransferNotes) in a thread of its own, the newest posted each time:
// a durable write waits for the disk (tens of milliseconds on a busy one), and the watcher that
// posts them must look for a transfer's file the moment the server says it is active, before the
// file is closed and the next transfer's opened. Notes posted while a write is under way go
// together in the next write.
class NotesWriter {
public:
    explicit NotesWriter(QByteArray stateDir);
    // What was posted is written before the thread ends.
    ~NotesWriter();
    NotesWriter(const NotesWriter &) = delete;
    NotesWriter &operator=(const NotesWriter &) = delete;

    // The notes as they stand now, to be written soon.
    void post(std::vector<TransferLedger::Note> notes);
    // Waits until everything posted is written.
    void flush();
    // The notes on disk (those of a stop, before anything is posted).
    std::vector<TransferLedger::Note> read() const;

private:
    void run();

    const TransferNotes mNotes;
    std::mutex mMutex;
    std::condition_variable mPosted;
    std::condition_variable mWritten;
    std::optional<std::vector<TransferLedger::Note>> mPending;
    bool mWriting = false;
    bool mStopping = false;
    std::thread mThread;
};
