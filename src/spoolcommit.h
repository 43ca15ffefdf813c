#pragma once

#include "intakefs.h"
#include "moverecord.h"
#include "uploadfailure.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <sys/stat.h>
#include <vector>

// The durable move of copies into the print spool, so that every document is spooled exactly
// once whatever ends the service and whenever, and what a stop left of it. Plain and
// synchronous: a batch is committed, or the leftovers handled, in one call. One copy of the
// service at a time works in the directories: the lock, taken by removeLeftovers or
// removeLeftoversAfterStop, held for the object's life.
//
// The steps of a batch, each durable before the next (what a start finds after a stop at each
// is in moverecord.h): the copies flushed; the record of the moves written; the renames; the
// spool directory flushed; the received files removed and their directory flushed; the record
// removed. A batch is reported spooled only then.
class SpoolCommit {
public:
    // Every name of ours in the spool holds it; a hidden one of ours begins with a dot and it.
    static QString originTag();

    explicit SpoolCommit(const intakefs::Dirs &dirs = {});

    // One document of a batch: its copy, written in full under a hidden name of the spool, and
    // the received file it was copied from, as it was then.
    struct Document {
        intakefs::TemporaryFile *copy;
        QByteArray receivedName;
        struct stat copied;
    };

    // Moves a batch into the spool and removes its received files (those still as copied: a
    // name rewritten since holds the next document). For each document its failure, or none
    // when it was spooled. The copy of a failed one is the caller's to discard, unless the
    // record holds it: the commit marks those spooled, and removes them itself. Should a flush
    // fail after the renames, the batch stays pending, its renamed documents failed with
    // NotFlushed: visible in the spool already, and their received files still there.
    std::vector<std::optional<UploadFailure>> commit(const std::vector<Document> &batch);

    // A batch whose renames were made, or may have been, but are not yet for sure on disk: its
    // record stays, no new batch is recorded, and its documents are reported only once
    // finishPending succeeds (or a start finds the record).
    bool pending() const { return !mPending.empty(); }
    // Whether a received file (as it is now) is one that the pending batch copied: in hand, not
    // to be copied again.
    bool holds(const struct stat &received) const;
    // Tries the failed steps of the pending batch again; the received names of its documents
    // that are spooled, to be reported, once they all succeed (none before).
    std::vector<QByteArray> finishPending();

    // The spooled path that a hidden copy is renamed to.
    static QByteArray spooledPath(const QByteArray &hiddenPath);

    // At start, before the first batch, once the service owns its bus name (another copy's
    // files would be in use): takes the lock, waiting for it, finishes the moves that a stop
    // interrupted, and removes the hidden spool files of ours left behind. Returns the received
    // names of the documents spooled before the stop and not yet reported. Should a flush fail,
    // the moves stay pending.
    std::vector<QByteArray> removeLeftovers();
    // The received files (name and size as copied) of the moves that the record found by
    // removeLeftovers names but that were not made: whole when copied, to be spooled afresh.
    const std::vector<std::pair<QByteArray, qint64>> &unmadeAtStart() const { return mUnmade; }

    // Once the service has stopped: the same, but the moves whose rename was done stay
    // recorded, for the next start to report. False, having touched nothing, when another copy
    // of the service holds the lock.
    bool removeLeftoversAfterStop();

private:
    // A move of the record in place, and whether its rename was made.
    struct Move {
        MoveRecord::Entry entry;
        bool renamed;
    };

    bool lock(bool wait);
    std::vector<std::pair<QByteArray, qint64>> mUnmade;
    bool finish(std::vector<QByteArray> *renamed);
    bool removeReceived() const;
    void takeRecord();
    void removeHiddenFiles();

    const QByteArray mSpoolDir;
    const QByteArray mReceiveDir;
    const QByteArray mStateDir;
    MoveRecord mRecord;
    intakefs::UniqueFd mLock;
    // The moves of the record in place, while their batch is not finished.
    std::vector<Move> mPending;
    // The steps of the pending batch done already.
    bool mSpoolFlushed = false;
    bool mReceiveDirChanged = false;
};
