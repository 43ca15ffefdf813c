/*
 * Plays small text scripts against a TransferLedger and checks what it says of each received file.
 * A data row holds one script; the runner splits it into lines, the first word of a line picks the
 * ledger call, and the words after the arrow are what that call must give. The ledger, the notes
 * gathered for it and the table of file ids live for one script, so rows don't affect each other.
 * Restore lines have to open a script, because their notes are handed over together just before
 * the first other step. Times are written in the script and passed in, so no row has to wait.
 */
#include "transferledger.h"

#include <QtTest>

#include <map>

using Fate = TransferLedger::Fate;
using Clock = TransferLedger::Clock;
// When this boot began, as the notes say it.
constexpr qint64 kBoot = 1797700000000;

namespace {
// The words are never parsed back into fates: the ledger's answer is turned into its word and
// compared as text, so a misspelt word in a script fails its row.
const std::map<QString, Fate> kFates = {
    { QStringLiteral("wait"), Fate::Wait },
    { QStringLiteral("whole"), Fate::Whole },
    { QStringLiteral("incomplete"), Fate::Incomplete },
    { QStringLiteral("unsure"), Fate::Unsure },
    { QStringLiteral("none"), Fate::NoTransfer },
};

QString fateName(Fate fate)
{
    // The map is keyed by word, so finding a value means walking its entries.
    for (const auto &entry : kFates) {
        if (entry.second == fate)
            return entry.first;
    }
    // A fate missing from the table matches no expected word, so the step fails and its message
    // shows the question mark.
    return QStringLiteral("?");
}
} // namespace

// The ledger played by scripts, one step a line:
//   looking | settled INSTANCE | settled -             the watcher's search for the server
//   begin T [INSTANCE PATH] | size T N | end T complete|error @MS
//   look T NAME,NAME...                                files seen open for writing
//   close F NAME SIZE @MS => FATE                      the fate fileClosed gives at once
//   done F spooled|kept
//   decide @MS => F:FATE ...                           every decision reached, in any order
//   restore NAME|- SIZE complete|begun INSTANCE PATH [cut]
//                                                      a note of a stop (of a boot before: cut)
//   vouch NAME SIZE                                    a file a batch held at the stop
//   drop NAME | drop nameless                          a note of a stop whose file is gone
//   name PATH NAME                                     a file taken for a nameless note's
//   settled notes => PATH ...                          the notes no longer needed, in any order
// Transfers are numbers, files are letters (the file's id); a transfer's default instance is
// "bus1" and its path "/t" and its number.
class TestTransferLedger : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs this with scripts() by its name and runs that once for each row.
    void scripts_data()
    {
        QTest::addColumn<QString>("script");
        QTest::newRow("whole, closed before the verdict") << QStringLiteral(
            "settled bus1\nbegin 1\nsize 1 100\nclose a a.pdf 100 @0 => wait\ndecide @1 =>\n"
            "end 1 complete @5\ndecide @5 => a:whole");
        // The reverse order: a verdict with no file yet decides nothing but is remembered. The
        // close still answers wait, and the next decide gives the fate.
        QTest::newRow("whole, the verdict before the close")
            << QStringLiteral("settled bus1\nbegin 1\nsize 1 100\nend 1 complete @0\ndecide @0 =>\n"
                              "close a a.pdf 100 @4 => wait\ndecide @4 => a:whole");
        // A size of -1 means none was declared, so there is nothing to compare the 7 bytes with
        // and the verdict alone makes the file whole.
        QTest::newRow("no size declared") << QStringLiteral(
            "settled bus1\nbegin 1\nsize 1 -1\nclose a a.pdf 7 @0 => wait\nend 1 complete @5\n"
            "decide @5 => a:whole");
        // Until its size step, transfer 1 claims no file: h gets none at once, while a, closed
        // after that step, has to wait.
        QTest::newRow("a file closed while a transfer is only queued") << QStringLiteral(
            "settled bus1\nbegin 1\nclose h h.pdf 7 @0 => none\nsize 1 100\n"
            "close a a.pdf 100 @5 => wait\nend 1 complete @9\ndecide @9 => a:whole");
        QTest::newRow("the sender's session ended: the partial file stays") << QStringLiteral(
            "settled bus1\nbegin 1\nsize 1 500\nclose a a.pdf 211 @0 => wait\nend 1 error @30\n"
            "decide @30 => a:incomplete");
        // The file is done before the error at @20, so that verdict finds no file. By @2020, 2000
        // ms later, it has run out, and b at @2100 isn't held for it.
        QTest::newRow("aborted: the file went before the verdict") << QStringLiteral(
            "settled bus1\nbegin 1\nsize 1 500\nclose a a.pdf 211 @0 => wait\ndone a kept\n"
            "end 1 error @20\ndecide @20 =>\ndecide @2020 =>\nclose b b.pdf 3 @2100 => none");
        // With 50 of at most 100 bytes, h could be the transfer's by size; it is freed at once
        // because the look named only t.pdf.
        QTest::newRow("a file by hand beside a transfer whose file was found") << QStringLiteral(
            "settled bus1\nbegin 1\nsize 1 100\nlook 1 t.pdf\nclose h h.pdf 50 @0 => none\n"
            "close t t.pdf 100 @10 => wait\nend 1 complete @15\ndecide @15 => t:whole");
        // Both looks name both files, so h must wait. The complete verdict fits t's 100 bytes
        // exactly, which leaves h's 50 with no transfer.
        QTest::newRow("a file by hand beside a transfer of two files open") << QStringLiteral(
            "settled bus1\nbegin 1\nsize 1 100\nlook 1 t.pdf,h.pdf\nlook 1 t.pdf,h.pdf\n"
            "close h h.pdf 50 @0 => wait\ndecide @1 =>\nclose t t.pdf 100 @10 => wait\n"
            "end 1 complete @15\ndecide @15 => t:whole h:none");
        QTest::newRow("a file larger than declared is not the transfer's, once it has looked")
            << QStringLiteral(
                   "settled bus1\nbegin 1\nsize 1 100\nlook 1 a.pdf\nclose h h.pdf 101 @0 => none");
        QTest::newRow("...before its look is told, it waits for the verdict") << QStringLiteral(
            "settled bus1\nbegin 1\nsize 1 100\nclose h h.pdf 101 @0 => wait\ndecide @1 =>\n"
            "end 1 complete @5\ndecide @5 => h:none");
        // The look comes after the close and ties a.pdf to the transfer, so its 300 bytes against
        // 100 declared make it unsure, where the unnamed file of the row before gets none.
        QTest::newRow("...and is kept aside when the look named it") << QStringLiteral(
            "settled bus1\nbegin 1\nsize 1 100\nclose a a.pdf 300 @0 => wait\nlook 1 a.pdf\n"
            "end 1 complete @5\ndecide @5 => a:unsure");
        QTest::newRow("the named file without its declared size") << QStringLiteral(
            "settled bus1\nbegin 1\nsize 1 100\nlook 1 a.pdf\nclose a a.pdf 90 @0 => wait\n"
            "end 1 complete @5\ndecide @5 => a:unsure");
        QTest::newRow("the named file larger than declared") << QStringLiteral(
            "settled bus1\nbegin 1\nsize 1 100\nlook 1 a.pdf\nclose a a.pdf 120 @0 => wait\n"
            "decide @0 =>\nend 1 complete @5\ndecide @5 => a:unsure");
        QTest::newRow("a file by hand open beside the transfer's when it began") << QStringLiteral(
            "settled bus1\nbegin 1\nsize 1 100\nlook 1 x.pdf,t.pdf\nclose x x.pdf 10 @0 => wait\n"
            "close t t.pdf 100 @10 => wait\nend 1 complete @20\ndecide @20 => t:whole x:none");
        // A cut transfer gives no exact size to match: 10 and 40 bytes both fit under 100. The
        // ledger holds both until 2000 ms after the end at @20, then gives up telling them apart.
        QTest::newRow("...and the transfer cut short: neither told apart") << QStringLiteral(
            "settled bus1\nbegin 1\nsize 1 100\nlook 1 x.pdf,t.pdf\nclose x x.pdf 10 @0 => wait\n"
            "close t t.pdf 40 @10 => wait\nend 1 error @20\ndecide @20 =>\n"
            "decide @2020 => t:unsure x:unsure");
        // The error of transfer 2 at @5 settles nothing yet. When transfer 1 completes, a's 300
        // bytes match it, and b, with 80 of 200, is left to transfer 2.
        QTest::newRow("two phones' files open at once: a file by hand is neither's")
            << QStringLiteral(
                   "settled bus1\nbegin 1\nbegin 2\nsize 1 300\nsize 2 200\nlook 1 a.pdf,b.pdf\n"
                   "look 2 a.pdf,b.pdf\nclose m m.txt 7 @0 => none\nclose a a.pdf 300 @1 => wait\n"
                   "close b b.pdf 80 @2 => wait\nend 2 error @5\ndecide @5 =>\nend 1 complete @6\n"
                   "decide @6 => a:whole b:incomplete");
        QTest::newRow("two phones, one whole and one cut") << QStringLiteral(
            "settled bus1\nbegin 1\nbegin 2\nsize 1 100\nsize 2 200\n"
            "close a a.pdf 100 @0 => wait\nclose b b.pdf 50 @3 => wait\ndecide @3 =>\n"
            "end 1 complete @6\ndecide @6 => a:whole\nend 2 error @9\ndecide @9 => b:incomplete");
        QTest::newRow("two cut at once, neither found: kept aside") << QStringLiteral(
            "settled bus1\nbegin 1\nbegin 2\nsize 1 100\nsize 2 100\nclose a a.pdf 40 @0 => wait\n"
            "close b b.pdf 60 @1 => wait\nend 1 error @5\ndecide @5 =>\nend 2 error @6\n"
            "decide @6 =>\ndecide @2006 => a:unsure b:unsure");
        // Both files have 100 bytes, so either could be the complete one. Neither may be called
        // whole, and both turn unsure 2000 ms after the last end.
        QTest::newRow("verdicts that leave a file open: kept aside") << QStringLiteral(
            "settled bus1\nbegin 1\nbegin 2\nsize 1 100\nsize 2 200\nclose a a.pdf 100 @0 => wait\n"
            "close b b.pdf 100 @1 => wait\nend 1 complete @5\nend 2 error @6\ndecide @6 =>\n"
            "decide @2006 => a:unsure b:unsure");
        // The error verdict outlives the server: it still claims a at @2. Once used, it claims
        // nothing more, so b gets none.
        QTest::newRow("the server gone in mid-transfer") << QStringLiteral(
            "settled bus1\nbegin 1\nsize 1 100\nend 1 error @0\nsettled -\n"
            "close a a.pdf 40 @2 => wait\ndecide @2 => a:incomplete\nclose b b.pdf 1 @3 => none");
        QTest::newRow("no server") << QStringLiteral("settled -\nclose a a.pdf 10 @0 => none");
        // During the search even files with no transfer wait. Later a matches the 10 declared
        // bytes, and h, one byte larger, is released.
        QTest::newRow("files wait while the server is looked for") << QStringLiteral(
            "looking\nclose a a.pdf 10 @0 => wait\nclose h h.pdf 11 @0 => wait\nbegin 1\nsize 1 "
            "10\n"
            "settled bus1\ndecide @1 =>\nend 1 complete @5\ndecide @5 => a:whole h:none");
        QTest::newRow("a file closed long after an unclaimed verdict")
            << QStringLiteral("settled bus1\nbegin 1\nsize 1 100\nend 1 error @0\ndecide @2000 =>\n"
                              "close h h.pdf 5 @2001 => none");
        QTest::newRow("after a power cut: the partial file of a named transfer") << QStringLiteral(
            "restore a.pdf 100 begun bus0 /t1 cut\nsettled bus1\nclose a a.pdf 40 @0 => unsure\n"
            "close b b.pdf 40 @0 => none");
        QTest::newRow("after a power cut: a complete file of its size") << QStringLiteral(
            "restore a.pdf 100 complete bus0 /t1 cut\nsettled -\nclose a a.pdf 100 @0 => whole");
        QTest::newRow("after a power cut: a complete file cut short") << QStringLiteral(
            "restore a.pdf 100 complete bus0 /t1 cut\nsettled -\nclose a a.pdf 0 @0 => unsure");
        // The full size proves nothing here: blocks may be missing after a power cut, so only a
        // note said complete gives whole. The same note without the cut gives whole in a row
        // below.
        QTest::newRow("after a power cut: of its size, not said complete") << QStringLiteral(
            "restore a.pdf 100 begun bus0 /t1 cut\nsettled bus1\nclose a a.pdf 100 @0 => unsure");
        QTest::newRow("after a power cut: no size declared") << QStringLiteral(
            "restore a.pdf -1 begun bus0 /t1 cut\nrestore b.pdf -1 complete bus0 /t2 cut\n"
            "settled -\nclose a a.pdf 100 @0 => unsure\nclose b b.pdf 100 @0 => whole");
        // The name step has to come before the drop: once named, the note is no longer nameless,
        // survives the drop and judges a.pdf.
        QTest::newRow("after a power cut: a transfer whose file was not found") << QStringLiteral(
            "restore - 100 begun bus0 /t1 cut\nsettled -\nname /t1 a.pdf\ndrop nameless\n"
            "settled notes =>\nclose a a.pdf 40 @0 => unsure\nclose b b.pdf 40 @0 => none\n"
            "done a kept\nsettled notes => /t1");
        QTest::newRow("after a power cut: ...and no file made since it began") << QStringLiteral(
            "restore - 100 begun bus0 /t1 cut\nsettled -\ndrop nameless\nsettled notes => /t1");
        QTest::newRow("after a restart: of its size, not said complete") << QStringLiteral(
            "restore a.pdf 100 begun bus0 /t1\nrestore b.pdf 100 begun bus0 /t2\nsettled bus1\n"
            "close a a.pdf 100 @0 => whole\nclose b b.pdf 99 @0 => unsure");
        QTest::newRow("after a restart: a transfer whose file was not found")
            << QStringLiteral("restore - 100 begun bus1 /t1\nsettled bus1\nsettled notes => /t1\n"
                              "close a a.pdf 40 @0 => none");
        // The begin repeats the note's instance and path, and so continues that transfer. The
        // note's file name still counts: h has the noted size but another name, and gets none.
        QTest::newRow("after a restart: still under way, the transfer takes its note up")
            << QStringLiteral(
                   "restore a.pdf 100 begun bus1 /t1\nbegin 1 bus1 /t1\nsize 1 -1\nsettled bus1\n"
                   "close h h.pdf 100 @0 => none\nclose a a.pdf 100 @5 => wait\n"
                   "end 1 complete @9\ndecide @9 => a:whole");
        // The file is measured against the new transfer's 50 bytes; against the note's 100 it
        // would not be whole.
        QTest::newRow("a note gives way to a transfer that finds its file again") << QStringLiteral(
            "restore a.pdf 100 begun bus0 /t1\nsettled bus1\nbegin 1\nsize 1 50\nlook 1 a.pdf\n"
            "close a a.pdf 50 @0 => wait\nend 1 complete @5\ndecide @5 => a:whole");
        QTest::newRow("notes: needed until the file is spooled") << QStringLiteral(
            "settled bus1\nbegin 1\nsize 1 100\nlook 1 a.pdf\nclose a a.pdf 100 @0 => wait\n"
            "end 1 complete @5\ndecide @5 => a:whole\nsettled notes =>\ndone a spooled\n"
            "settled notes => /t1");
        // The second close has a new file id but the same name and size, and gets whole at once,
        // with no new transfer. The note is therefore kept until a file is spooled.
        QTest::newRow("notes: a whole file kept by a failure is whole at its next try")
            << QStringLiteral("settled bus1\nbegin 1\nsize 1 100\nlook 1 a.pdf\n"
                              "close a a.pdf 100 @0 => wait\nend 1 complete @5\n"
                              "decide @5 => a:whole\ndone a kept\nsettled notes =>\n"
                              "close b a.pdf 100 @60000 => whole\ndone b spooled\n"
                              "settled notes => /t1");
        // Being judged doesn't free a note; the done step does. For an unsure file, kept is
        // enough, unlike for a whole one.
        QTest::newRow("notes: of a stop, until used, or their file gone") << QStringLiteral(
            "restore a.pdf 100 begun bus0 /t1\nrestore g.pdf 10 begun bus0 /t2\nsettled bus1\n"
            "settled notes =>\ndrop g.pdf\nsettled notes => /t2\nclose a a.pdf 10 @0 => unsure\n"
            "settled notes =>\ndone a kept\nsettled notes => /t1");
        // The note outlasts the failed transfer by a minute: still needed at @59000, released at
        // @60000.
        QTest::newRow("notes: of a transfer whose file never came") << QStringLiteral(
            "settled bus1\nbegin 1\nsize 1 100\nlook 1 a.pdf\nend 1 error @0\ndecide @59000 =>\n"
            "settled notes =>\ndecide @60000 =>\nsettled notes => /t1");
        QTest::newRow("a file a batch held at the stop is whole, whatever its note")
            << QStringLiteral(
                   "restore a.pdf 100 begun bus0 /t1\nvouch a.pdf 100\nsettled -\n"
                   "close a a.pdf 100 @0 => whole\ndone a spooled\nsettled notes => /t1");
    }

    void scripts()
    {
        QFETCH(QString, script);
        TransferLedger ledger;
        std::vector<TransferLedger::Note> restored;
        // True until the first line that isn't a restore; the ledger gets its notes once, even
        // when there are none.
        bool restoring = true;
        std::map<QString, TransferLedger::Id> files;
        // A letter keeps its first id, since emplace leaves an existing entry alone. New letters
        // count up from 1.
        const auto fileId = [&files](const QString &name) {
            return files.emplace(name, files.size() + 1).first->second;
        };
        // Drops the @ and counts milliseconds from one hour past the clock's zero: @5 is one hour
        // and 5 ms.
        const auto at = [](const QString &word) {
            return Clock::time_point() + std::chrono::hours(1)
                + std::chrono::milliseconds(word.mid(1).toLongLong());
        };
        const QStringList lines = script.split(QLatin1Char('\n'));
        for (const QString &line : lines) {
            // The separator needs a space on both sides. A line ending in a bare arrow isn't
            // split: the arrow stays as an extra word that no step reads, and the expected list is
            // empty.
            const QStringList parts = line.split(QStringLiteral(" => "));
            const QStringList w = parts.at(0).split(QLatin1Char(' '));
            QStringList expected;
            if (parts.size() > 1)
                expected = parts.at(1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            const QString &step = w.at(0);
            if (step != QLatin1String("restore") && restoring) {
                ledger.restore(restored, kBoot);
                restoring = false;
            }
            if (step == QLatin1String("restore")) {
                // A missing seventh word reads as empty, meaning the same boot; cut dates the note
                // to a boot one minute earlier.
                const qint64 boot = w.value(6) == QLatin1String("cut") ? kBoot - 60000 : kBoot;
                restored.push_back({ w.at(4), w.at(5),
                    w.at(1) == QLatin1String("-") ? QByteArray() : w.at(1).toUtf8(),
                    w.at(2).toLongLong(), w.at(3) == QLatin1String("complete"), 0, boot });
            } else if (step == QLatin1String("looking")) {
                ledger.lookingForServer();
            } else if (step == QLatin1String("settled") && w.value(1) != QLatin1String("notes")) {
                ledger.serverSettled(w.at(1) == QLatin1String("-") ? QString() : w.at(1));
            } else if (step == QLatin1String("begin")) {
                // Fills in the defaults: "begin 1" is instance bus1 with path /t1, the path that
                // notes are later compared by.
                ledger.transferBegun(w.at(1).toULongLong(),
                    w.size() > 2 ? w.at(2) : QStringLiteral("bus1"),
                    w.size() > 3 ? w.at(3) : QStringLiteral("/t") + w.at(1));
            } else if (step == QLatin1String("size")) {
                ledger.transferSized(w.at(1).toULongLong(), w.at(2).toLongLong());
            } else if (step == QLatin1String("end")) {
                ledger.transferEnded(
                    w.at(1).toULongLong(), w.at(2) == QLatin1String("complete"), at(w.at(3)));
            } else if (step == QLatin1String("look")) {
                std::vector<QByteArray> names;
                if (w.at(2) != QLatin1String("-")) {
                    for (const QString &name : w.at(2).split(QLatin1Char(',')))
                        names.push_back(name.toUtf8());
                }
                ledger.transferLooked(w.at(1).toULongLong(), names);
            } else if (step == QLatin1String("close")) {
                const Fate fate = ledger.fileClosed(
                    fileId(w.at(1)), w.at(2).toUtf8(), w.at(3).toLongLong(), at(w.at(4)));
                // A close line without a fate fails too, as fateName never returns an empty
                // string.
                QVERIFY2(fateName(fate) == expected.value(0),
                    qPrintable(line + " gave " + fateName(fate)));
            } else if (step == QLatin1String("done")) {
                ledger.fileDone(fileId(w.at(1)), w.at(2) == QLatin1String("spooled"));
            } else if (step == QLatin1String("decide")) {
                QStringList got;
                for (const TransferLedger::Decision &d : ledger.decide(at(w.at(1)))) {
                    // Turns the id back into its letter. This relies on the ledger deciding only
                    // on files that a close step gave it.
                    const auto named = std::find_if(files.begin(), files.end(),
                        [&d](const auto &entry) { return entry.second == d.file; });
                    got << named->first + QLatin1Char(':') + fateName(d.fate);
                }
                // Both sides are sorted, so a script may list its decisions in any order.
                got.sort();
                expected.sort();
                QVERIFY2(got == expected, qPrintable(line + " gave " + got.join(QLatin1Char(' '))));
            } else if (step == QLatin1String("settled") && w.value(1) == QLatin1String("notes")) {
                // Taking the notes removes them, so each path is expected once, at the first take
                // after it is settled.
                QStringList got;
                for (const TransferLedger::Note &note : ledger.takeSettled())
                    got << note.path;
                got.sort();
                expected.sort();
                QVERIFY2(got == expected, qPrintable(line + " gave " + got.join(QLatin1Char(' '))));
            } else if (step == QLatin1String("drop") && w.at(1) == QLatin1String("nameless")) {
                // Has to be tested before the general drop, which would take "nameless" for a file
                // name.
                ledger.dropNameless();
            } else if (step == QLatin1String("drop")) {
                ledger.dropJudged(w.at(1).toUtf8());
            } else if (step == QLatin1String("name")) {
                for (const TransferLedger::Note &note : ledger.namelessNotes()) {
                    if (note.path == w.at(1))
                        ledger.nameNote(note, w.at(2).toUtf8());
                }
            } else if (step == QLatin1String("vouch")) {
                ledger.vouch(w.at(1).toUtf8(), w.at(2).toLongLong());
            } else {
                // A mistyped step fails the row instead of being skipped unnoticed.
                QFAIL(qPrintable("no such step: " + line));
            }
        }
    }
};

// Supplies a main() without a GUI, so no display is needed. The moc output is included after it
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestTransferLedger)
#include "tst_transferledger.moc"
