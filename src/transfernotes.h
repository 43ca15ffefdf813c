#pragma once

#include "transferledger.h"

#include <QByteArray>

#include <vector>

// The durable notes of the OBEX server's transfers under way into the receive directory, beside
// the move record in the state directory: each transfer whose file is known, its declared size,
// and whether the server said it was whole. The server never flushes what it writes, so a power
// cut in mid-transfer leaves a short or empty file that nothing else tells from a document
// received whole; the next start reads the notes (TransferLedger judges them).
class TransferNotes {
public:
    explicit TransferNotes(QByteArray stateDir);

    // False when the notes cannot be made durable.
    bool write(const std::vector<TransferLedger::Note> &notes) const;
    // The notes left by a stop; an unreadable or torn file yields the entries it holds whole.
    std::vector<TransferLedger::Note> read() const;

private:
    const QByteArray mDir;
};
