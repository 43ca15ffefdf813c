/*
 * Turns the ledger's notes into one text record in the state directory and back. write() builds
 * the whole record in memory before handing it over once; read() takes the fields by position, so
 * the two must change together.
 */
#include "transfernotes.h"

#include "intakefs.h"

#include <QList>

#include <utility>

namespace {
constexpr char kName[] = "transfers";
constexpr char kHeader[] = "sotrel-transfers 1";
// Must equal the number of fields write() puts on a line; read() indexes them 0 to 6.
constexpr int kFields = 7;
} // namespace

TransferNotes::TransferNotes(QByteArray stateDir)
    : mDir(std::move(stateDir))
{
}

bool TransferNotes::write(const std::vector<TransferLedger::Note> &notes) const
{
    if (notes.empty()) {
        intakefs::removeDurably(mDir, kName);
        return true;
    }
    // One line per transfer; texts in hex, so that any byte may be in them.
    QByteArray text = QByteArray(kHeader) + '\n';
    for (const TransferLedger::Note &note : notes) {
        // Hex holds no space or newline, so the separators stay unambiguous: the path "a.pdf" is
        // written as 612e706466.
        text += note.instance.toUtf8().toHex() + ' ' + note.path.toUtf8().toHex() + ' '
            + note.name.toHex() + ' ' + QByteArray::number(note.size) + ' '
            + (note.complete ? "1" : "0") + ' ' + QByteArray::number(note.begun) + ' '
            + QByteArray::number(note.boot) + '\n';
    }
    return intakefs::writeDurably(mDir, kName, text);
}

std::vector<TransferLedger::Note> TransferNotes::read() const
{
    std::vector<TransferLedger::Note> notes;
    for (const QList<QByteArray> &fields : intakefs::readRecord(mDir, kName, kHeader, kFields)) {
        bool sized = false;
        bool begun = false;
        bool boot = false;
        TransferLedger::Note note { QString::fromUtf8(QByteArray::fromHex(fields.at(0))),
            QString::fromUtf8(QByteArray::fromHex(fields.at(1))), QByteArray::fromHex(fields.at(2)),
            fields.at(3).toLongLong(&sized), fields.at(4) == "1", fields.at(5).toLongLong(&begun),
            fields.at(6).toLongLong(&boot) };
        // toLongLong() gives 0 on failure, so the three flags tell a real 0 from a bad number. A
        // complete field of "2" is neither "0" nor "1" and drops that entry alone.
        if (sized && begun && boot && !note.path.isEmpty()
            && (fields.at(4) == "0" || note.complete))
            notes.push_back(note);
    }
    return notes;
}
