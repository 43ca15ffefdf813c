/*
 * Checks that transfer notes survive the trip to disk and back: through TransferNotes directly,
 * through NotesWriter, and from file contents made by hand. The writer test reads with a separate
 * TransferNotes on the same directory, so it sees what reached the disk, not what the writer
 * holds. Every test function uses its own temporary directory, so no notes carry over between
 * them.
 */
#include "noteswriter.h"
#include "transfernotes.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using Note = TransferLedger::Note;

class TestTransferNotes : public QObject {
    Q_OBJECT

private slots:
    // What is written is read back whole, names of any bytes included; no notes, no file.
    void roundTrip()
    {
        QTemporaryDir dir;
        const TransferNotes notes(QFile::encodeName(dir.path()));
        QVERIFY(notes.read().empty());
        // The first name holds bytes that are not valid UTF-8, a space and a newline, which would
        // break up a line of space-separated fields if written raw. The other two cover a size of
        // -1, the flag set to true and an empty name.
        const std::vector<Note> written = {
            { QStringLiteral("0f3a :1.3"),
                QStringLiteral("/org/bluez/obex/server/session1/transfer0"),
                QByteArray("r\xe9sum\xe9 \n.pdf"), 204800, false, 1797710474722, 1797700000000 },
            { QStringLiteral("0f3a :1.3"),
                QStringLiteral("/org/bluez/obex/server/session2/transfer1"), QByteArray("b.txt"),
                -1, true, 1797710475000, 1797700000000 },
            { QStringLiteral("0f3a :1.3"),
                QStringLiteral("/org/bluez/obex/server/session3/transfer2"), QByteArray(), -1,
                false, 1797710476000, 1797700000000 },
        };
        QVERIFY(notes.write(written));
        QCOMPARE(notes.read(), written);
        QVERIFY(notes.write({}));
        QVERIFY(notes.read().empty());
        // Hidden files are listed too, so a leftover file with a dot name would also fail here.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    // The writer writes the newest notes posted, and what was posted last before it ends.
    void writerWritesTheNewest()
    {
        QTemporaryDir dir;
        const QByteArray path = QFile::encodeName(dir.path());
        const auto note = [](int n) {
            return Note { QStringLiteral("0f :1.1"),
                QStringLiteral("/org/bluez/obex/server/session1/transfer%1").arg(n), "a.pdf", n,
                false, 1, 1 };
        };
        std::vector<Note> last;
        {
            NotesWriter writer(path);
            QCOMPARE(writer.read(), std::vector<Note>());
            for (int n = 1; n <= 50; ++n) {
                // Each post carries the whole list so far, so a skipped post loses nothing: the
                // third holds notes 1 to 3.
                last.push_back(note(n));
                writer.post(last);
            }
            writer.flush();
            QCOMPARE(TransferNotes(path).read(), last);
            // One note replaces fifty and no flush follows, so the writer's destruction at the
            // closing brace has to write it before the last read.
            last = { note(7) };
            writer.post(last);
        }
        QCOMPARE(TransferNotes(path).read(), last);
    }

    // A file torn or written by something else yields its whole lines only.
    void tornOrForeign_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("read");
        const QByteArray good = "61 62 632e706466 10 0 1700000000000 1699990000000\n";
        QTest::newRow("whole") << QByteArray("sotrel-transfers 1\n" + good + good) << 2;
        QTest::newRow("torn in a line")
            << QByteArray("sotrel-transfers 1\n" + good + "61 62 63") << 1;
        QTest::newRow("no header") << QByteArray(good) << 0;
        QTest::newRow("a size that is no number")
            << QByteArray("sotrel-transfers 1\n61 62 63 x 0 1 1\n") << 0;
        QTest::newRow("a boot that is no number")
            << QByteArray("sotrel-transfers 1\n61 62 63 10 0 1 x\n") << 0;
        QTest::newRow("no path") << QByteArray("sotrel-transfers 1\n61  63 10 0 1 1\n") << 0;
        QTest::newRow("no name: its file not found yet")
            << QByteArray("sotrel-transfers 1\n61 62  -1 0 1 1\n") << 1;
        QTest::newRow("empty") << QByteArray() << 0;
    }

    void tornOrForeign()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, read);
        QTemporaryDir dir;
        // The name must be the one TransferNotes reads, or the rows that expect 0 would pass
        // merely because no file was found.
        QFile file(dir.filePath(QStringLiteral("transfers")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        QCOMPARE(int(TransferNotes(QFile::encodeName(dir.path())).read().size()), read);
    }
};

QTEST_GUILESS_MAIN(TestTransferNotes)
#include "tst_transfernotes.moc"
