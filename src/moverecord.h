#pragma once

#include <QByteArray>

#include <sys/stat.h>
#include <vector>

// The durable record of the documents being renamed into the print spool, so that a stop at
// any moment (a restart, an upgrade, a power cut) neither prints a document twice nor loses
// one. It is written, and flushed to disk, before the renames, and removed once every received
// file of the batch has been removed. Found at start, it tells which renames happened: a
// recorded hidden file that is gone was renamed (the spooler may have printed and removed the
// spooled file since), so its received file is removed, not spooled again; one that is still
// there was not, so it is discarded and its received file spooled afresh. The record lives
// beside the spool, not in it: the spooler removes what it has printed.
class MoveRecord {
public:
    struct Entry {
        // The hidden spool file's name, and the received file's, as bytes.
        QByteArray hidden;
        QByteArray received;
        // The received file as it was copied: inode, size and time stamps.
        struct stat copied;
    };

    explicit MoveRecord(QByteArray stateDir);

    // False when the record cannot be made durable: nothing may be renamed then.
    bool write(const std::vector<Entry> &entries) const;
    // Every entry of a record left in place; an unreadable or partial one yields what it holds
    // whole (a record is flushed before its first rename, so a torn one named nothing renamed).
    std::vector<Entry> read() const;
    // Removes the record durably: one that a power cut brought back would count the batch's
    // moves as renamed (the hidden files of the failed ones go next) and as not yet reported.
    void remove() const;

private:
    const QByteArray mDir;
};
