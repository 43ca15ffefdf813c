/*
 * Saves a batch of renames as a small text file and reads it back. write() turns each entry into
 * one line of space-separated fields, and read() takes them by position, so the two must change
 * together. Reaching the disk is left to intakefs.
 */
#include "moverecord.h"

#include "intakefs.h"

#include <QList>

#include <utility>

namespace {
constexpr char kName[] = "moving";
constexpr char kHeader[] = "sotrel-move 1";
// Two names, inode, size, and two time stamps of two numbers each: 2 + 1 + 1 + 4.
constexpr int kFields = 8;

QByteArray number(qlonglong value)
{
    return QByteArray::number(value);
}
} // namespace

MoveRecord::MoveRecord(QByteArray stateDir)
    : mDir(std::move(stateDir))
{
}

bool MoveRecord::write(const std::vector<Entry> &entries) const
{
    // One line per document; names in hex, so that any byte may be in them.
    QByteArray text = QByteArray(kHeader) + '\n';
    for (const Entry &e : entries) {
        const struct stat &st = e.copied;
        text += e.hidden.toHex() + ' ' + e.received.toHex() + ' '
            + QByteArray::number(qulonglong(st.st_ino)) + ' ' + number(st.st_size) + ' '
            + number(st.st_mtim.tv_sec) + ' ' + number(st.st_mtim.tv_nsec) + ' '
            + number(st.st_ctim.tv_sec) + ' ' + number(st.st_ctim.tv_nsec) + '\n';
    }
    return intakefs::writeDurably(mDir, kName, text);
}

std::vector<MoveRecord::Entry> MoveRecord::read() const
{
    std::vector<Entry> entries;
    for (const QList<QByteArray> &fields : intakefs::readRecord(mDir, kName, kHeader, kFields)) {
        bool ok = true;
        const auto field = [&](int k) {
            bool fieldOk = false;
            const long long value = fields.at(k).toLongLong(&fieldOk);
            ok = ok && fieldOk;
            return value;
        };
        // The empty braces zero the members of copied that the record does not hold.
        Entry e { QByteArray::fromHex(fields.at(0)), QByteArray::fromHex(fields.at(1)), {} };
        bool inodeOk = false;
        // Parsed as unsigned, as it was written: a large inode number would overflow field().
        e.copied.st_ino = ino_t(fields.at(2).toULongLong(&inodeOk));
        ok = ok && inodeOk;
        e.copied.st_size = off_t(field(3));
        e.copied.st_mtim = { time_t(field(4)), long(field(5)) };
        e.copied.st_ctim = { time_t(field(6)), long(field(7)) };
        // One bad number or empty name drops this entry only.
        if (ok && !e.hidden.isEmpty() && !e.received.isEmpty())
            entries.push_back(e);
    }
    return entries;
}

void MoveRecord::remove() const
{
    intakefs::removeDurably(mDir, kName);
}
