#include "spoolcommit.h"

#include "flushfaults.h"
#include "spooldirs.h"

#include <QtTest>

#include <algorithm>

#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace spool;

namespace {

bool exists(const QString &path)
{
    struct stat st;
    return lstat(local(path).constData(), &st) == 0;
}

// A document as the uploader hands it to the commit: the received file, and its copy under a
// hidden name of the spool, written in full.
struct Copied {
    QString name;
    QByteArray content;
    std::unique_ptr<intakefs::TemporaryFile> copy;
    struct stat received = {};
};

} // namespace

class TestSpoolCommit : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        mArea.emplace();
        QVERIFY(mArea->isValid());
    }
    void cleanup() { mArea.reset(); }

    // A batch is renamed into the spool under the names of its copies, and its received files
    // go, but for a name rewritten since its copy (it holds the next document) and the
    // documents that failed; nothing is left recorded.
    void commit_data()
    {
        QTest::addColumn<QStringList>("documents"); // name, and what happens before the commit
        QTest::addColumn<QStringList>("failures"); // per document: empty when spooled

        QTest::newRow("one") << QStringList { "a.pdf" } << QStringList { "" };
        QTest::newRow("several") << QStringList { "a.pdf", "b.txt", "c.brf" }
                                 << QStringList { "", "", "" };
        QTest::newRow("a name rewritten since its copy")
            << QStringList { "a.pdf", "b.pdf rewritten" } << QStringList { "", "" };
        QTest::newRow("a received file gone since its copy")
            << QStringList { "a.pdf gone", "b.pdf" } << QStringList { "", "" };
        QTest::newRow("a spooled name taken by a directory") << QStringList { "a.pdf",
            "b.pdf taken", "c.pdf" } << QStringList { "", "unable to remove destination file", "" };
    }
    void commit()
    {
        QFETCH(QStringList, documents);
        QFETCH(QStringList, failures);
        std::vector<Copied> batch;
        for (int i = 0; i < documents.size(); ++i)
            batch.push_back(copied(documents.at(i).section(' ', 0, 0), pattern(5000, i), i + 1));
        QString blocker;
        for (int i = 0; i < documents.size(); ++i) {
            const QString what = documents.at(i).section(' ', 1);
            const QString received = mArea->received(batch[i].name);
            if (what == "rewritten")
                QVERIFY(writeFile(received, "the next document"));
            else if (what == "gone")
                QVERIFY(QFile::remove(received));
            else if (what == "taken")
                QVERIFY(QDir().mkpath(blocker = spooled(batch[i]) + "/inside"));
        }

        SpoolCommit commit(mArea->dirs());
        const std::vector<std::optional<UploadFailure>> outcome = commit.commit(toDocuments(batch));

        QCOMPARE(int(outcome.size()), documents.size());
        for (int i = 0; i < documents.size(); ++i) {
            const QString what = documents.at(i).section(' ', 1);
            const QString failure = outcome[i] ? uploadfailure::message(*outcome[i]) : QString();
            QCOMPARE(failure, failures.at(i));
            const QString received = mArea->received(batch[i].name);
            if (outcome[i]) {
                QVERIFY(readFile(received) == batch[i].content);
                // The record's, removed with it.
                QVERIFY(!exists(QFile::decodeName(batch[i].copy->path())));
                continue;
            }
            QVERIFY(readFile(spooled(batch[i])) == batch[i].content);
            QCOMPARE(exists(received), what == "rewritten");
        }
        QCOMPARE(entries(mArea->stateDir), QStringList());
    }

    // The record of a move into the spool that a stop interrupted decides what becomes of it: a
    // recorded hidden file that is gone was renamed, so its received file (if still the one
    // copied) is removed and not spooled again, and the document is reported; one still there
    // was not renamed, so it goes and its received file stays, to be spooled afresh. After a
    // stop, the renamed stay recorded for the next start to report.
    void interruptedMove_data()
    {
        QTest::addColumn<bool>("afterStop");
        QTest::addColumn<bool>("renamed");
        QTest::addColumn<QString>("received"); // what became of it: "same", "rewritten", "gone"
        QTest::addColumn<bool>("torn"); // the record never became whole
        QTest::addColumn<bool>("receivedLeft");
        for (const bool afterStop : { false, true }) {
            const char *when = afterStop ? "after the stop: " : "at start: ";
            QTest::addRow("%srenamed, received file still there", when)
                << afterStop << true << "same" << false << false;
            QTest::addRow("%srenamed, the name rewritten since", when)
                << afterStop << true << "rewritten" << false << true;
            QTest::addRow("%srenamed, received file removed already", when)
                << afterStop << true << "gone" << false << false;
            QTest::addRow("%snot renamed", when) << afterStop << false << "same" << false << true;
            QTest::addRow("%srecord torn before the rename", when)
                << afterStop << false << "same" << true << true;
        }
    }
    void interruptedMove()
    {
        QFETCH(bool, afterStop);
        QFETCH(bool, renamed);
        QFETCH(QString, received);
        QFETCH(bool, torn);
        QFETCH(bool, receivedLeft);
        const QString name = QStringLiteral("doc \xe9.pdf");
        const QByteArray path = local(mArea->received(name));
        QVERIFY(writeFile(mArea->received(name), pattern(3000, 1)));
        struct stat copied;
        QCOMPARE(stat(path.constData(), &copied), 0);
        const QByteArray hidden = ".\\\"bluetooth-agent\\\"7-abcDEF.pdf";
        const QString hiddenPath = mArea->spoolDir + QLatin1Char('/') + QFile::decodeName(hidden);
        const QString spooled
            = mArea->spoolDir + QStringLiteral("/\\\"bluetooth-agent\\\"7-abcDEF.pdf");
        QVERIFY(writeFile(hiddenPath, pattern(3000, 1)));
        // A partial copy of a second document, whose move had not begun.
        QVERIFY(writeFile(
            mArea->spoolDir + QStringLiteral("/.\\\"bluetooth-agent\\\"8-ghiJKL.pdf"), "par"));
        QVERIFY(writeFile(mArea->received("other.pdf"), pattern(10, 2)));

        const MoveRecord record(local(mArea->stateDir));
        QVERIFY(record.write({ { hidden, intakefs::toBytes(name), copied } }));
        if (torn) {
            QFile file(mArea->stateDir + QStringLiteral("/moving"));
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.resize(file.size() / 2));
        }
        if (renamed) {
            QCOMPARE(rename(local(hiddenPath).constData(), local(spooled).constData()), 0);
            // The spooler may have printed and removed it since: that changes nothing.
            QVERIFY(QFile::remove(spooled));
        }
        if (received == "rewritten")
            QVERIFY(writeFile(mArea->received(name), pattern(4000, 3)));
        else if (received == "gone")
            QVERIFY(QFile::remove(mArea->received(name)));

        if (afterStop) {
            SpoolCommit stopped(mArea->dirs());
            QVERIFY(stopped.removeLeftoversAfterStop());
            QCOMPARE(exists(mArea->received(name)), receivedLeft);
            QCOMPARE(entries(mArea->spoolDir), QStringList());
            QCOMPARE(entries(mArea->stateDir),
                renamed ? QStringList({ "lock", "moving" }) : QStringList { "lock" });
        }
        SpoolCommit started(mArea->dirs());
        const std::vector<QByteArray> reported = started.removeLeftovers();

        QCOMPARE(reported,
            renamed ? std::vector { intakefs::toBytes(name) } : std::vector<QByteArray> {});
        QCOMPARE(exists(mArea->received(name)), receivedLeft);
        QCOMPARE(entries(mArea->spoolDir), QStringList());
        QCOMPARE(entries(mArea->stateDir), QStringList { "lock" });
        QVERIFY(readFile(mArea->received("other.pdf")) == pattern(10, 2));
    }

    // One copy of the service at a time works in the directories: after a stop, what another
    // copy (started by hand) is doing there is left alone.
    void afterStopWhileAnotherRuns()
    {
        const QString partial
            = mArea->spoolDir + QStringLiteral("/.\\\"bluetooth-agent\\\"1-abcDEF.pdf");
        SpoolCommit running(mArea->dirs());
        running.removeLeftovers();
        QVERIFY(writeFile(partial, "partial"));
        QVERIFY(!SpoolCommit(mArea->dirs()).removeLeftoversAfterStop());
        QCOMPARE(readFile(partial), QByteArray("partial"));
    }

    // At start the service removes the hidden files a killed predecessor left in the spool, and
    // nothing that another program may have put there.
    void removeLeftovers_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("kept");
        const QString tag = QStringLiteral("\\\"bluetooth-agent\\\"");
        QTest::newRow("our hidden file") << "." + tag + "3-abcDEF.pdf"
                                         << "file" << false;
        QTest::newRow("our hidden empty file") << "." + tag + "12-xyzXYZ.template"
                                               << "empty" << false;
        QTest::newRow("our spooled file") << tag + "3-abcDEF.pdf"
                                          << "file" << true;
        QTest::newRow("another program's hidden file") << ".lpd-job.pdf"
                                                       << "file" << true;
        QTest::newRow("tag not right after the dot") << ".x" + tag + "1-abcdef.pdf"
                                                     << "file" << true;
        QTest::newRow("hidden directory with our tag") << "." + tag + "4-abcdef.pdf"
                                                       << "directory" << true;
        QTest::newRow("symbolic link with our tag: the link goes, not its target")
            << "." + tag + "5-abcdef.pdf"
            << "symlink" << false;
    }
    void removeLeftovers()
    {
        QFETCH(QString, entry);
        QFETCH(QString, kind);
        QFETCH(bool, kept);
        const QString path = mArea->spoolDir + QLatin1Char('/') + entry;
        const QString target = mArea->lp + QStringLiteral("/target.pdf");
        QVERIFY(writeFile(target, pattern(10)));
        if (kind == "directory")
            QVERIFY(QDir().mkdir(path));
        else if (kind == "symlink")
            QCOMPARE(symlink(local(target).constData(), local(path).constData()), 0);
        else
            QVERIFY(writeFile(path, kind == "empty" ? QByteArray() : pattern(100)));

        SpoolCommit(mArea->dirs()).removeLeftovers();

        QCOMPARE(exists(path), kept);
        QCOMPARE(readFile(target), pattern(10));
    }

    // A flush to disk that fails is a failure: before the renames, the batch fails and nothing
    // is recorded; after them, the record stays, the received files stay (or their removal is
    // not yet on disk), and nothing is reported until the failed flush succeeds, on a later try
    // or at the next start. Either way each document is spooled once and reported once.
    void failedFlush_data()
    {
        QTest::addColumn<QString>("flush"); // the one that fails
        QTest::addColumn<QString>("then"); // once flushes work again
        QTest::addColumn<bool>("taken"); // the spooled name of the second document is taken
        for (const char *flush : { "copies", "spool directory", "receive directory" }) {
            for (const char *then : { "tried again", "started again" })
                QTest::addRow("%s, %s", flush, then) << flush << then << false;
        }
        QTest::newRow("spool directory, a rename failed, tried again") << "spool directory"
                                                                       << "tried again" << true;
        QTest::newRow("spool directory, a rename failed, started again") << "spool directory"
                                                                         << "started again" << true;
    }
    void failedFlush()
    {
        QFETCH(QString, flush);
        QFETCH(QString, then);
        QFETCH(bool, taken);
        std::vector<Copied> batch;
        batch.push_back(copied("a.pdf", pattern(3000, 1), 1));
        batch.push_back(copied("b.pdf", pattern(4000, 2), 2));
        const QString blocker = spooled(batch[1]) + "/inside";
        if (taken)
            QVERIFY(QDir().mkpath(blocker));
        const bool renamed = flush != "copies";
        if (flush == "copies")
            flushfaults::syncfsFails = true;
        else
            flushfaults::failFsyncOf(
                flush == "spool directory" ? mArea->spoolDir : mArea->receiveDir);
        const int failedBefore = flushfaults::failed;

        SpoolCommit commit(mArea->dirs());
        const std::vector<std::optional<UploadFailure>> outcome = commit.commit(toDocuments(batch));
        QVERIFY(flushfaults::failed > failedBefore);
        QCOMPARE(outcome[0], std::optional(UploadFailure::NotFlushed));
        QCOMPARE(outcome[1],
            std::optional(taken ? UploadFailure::DestinationTaken : UploadFailure::NotFlushed));
        QCOMPARE(commit.pending(), renamed);
        QCOMPARE(entries(mArea->stateDir), renamed ? QStringList { "moving" } : QStringList());
        QCOMPARE(visible().size(), renamed ? 1 + !taken : 0);
        // The received file of a renamed document stays until the spool's flush has succeeded.
        const bool receivedStay = flush != "receive directory";
        for (const Copied &document : batch) {
            const bool stays = receivedStay || (taken && &document == &batch[1]);
            QCOMPARE(exists(mArea->received(document.name)), stays);
            if (stays)
                QCOMPARE(commit.holds(statOf(mArea->received(document.name))), renamed);
        }
        // Nothing new is recorded while a batch is pending, nor finished while the flush fails.
        std::vector<Copied> later;
        later.push_back(copied("c.pdf", pattern(100, 3), 3));
        QCOMPARE(
            commit.commit(toDocuments(later)).front(), std::optional(UploadFailure::NotFlushed));
        QCOMPARE(commit.finishPending(), std::vector<QByteArray>());
        QCOMPARE(commit.pending(), renamed);

        flushfaults::syncfsFails = false;
        flushfaults::failFsyncOf({});
        std::vector<QByteArray> reported;
        std::optional<SpoolCommit> restarted;
        SpoolCommit *after = &commit;
        if (then == "started again") {
            restarted.emplace(mArea->dirs());
            after = &*restarted;
            reported = after->removeLeftovers();
        } else {
            reported = after->finishPending();
        }
        QVERIFY(!after->pending());
        // What was not renamed is received still, and is spooled afresh.
        std::vector<Copied> again;
        for (int i = 0; i < 2; ++i) {
            if (exists(mArea->received(batch[i].name)))
                again.push_back(copied(batch[i].name, batch[i].content, 10 + i));
        }
        if (taken)
            QVERIFY(QDir(blocker).removeRecursively());
        const std::vector<std::optional<UploadFailure>> second = after->commit(toDocuments(again));
        for (size_t i = 0; i < again.size(); ++i) {
            QCOMPARE(second[i], std::optional<UploadFailure>());
            reported.push_back(intakefs::toBytes(again[i].name));
        }

        std::sort(reported.begin(), reported.end());
        QCOMPARE(reported, std::vector<QByteArray>({ "a.pdf", "b.pdf" }));
        QStringList contents;
        for (const QString &name : visible())
            contents << QString::fromLatin1(readFile(mArea->spoolDir + '/' + name).toHex());
        contents.sort();
        QStringList expected { QString::fromLatin1(batch[0].content.toHex()),
            QString::fromLatin1(batch[1].content.toHex()) };
        expected.sort();
        QCOMPARE(contents, expected);
        QVERIFY(!exists(mArea->received("a.pdf")) && !exists(mArea->received("b.pdf")));
        QVERIFY(!entries(mArea->stateDir).contains("moving"));
    }

private:
    // The spool's visible files (our hidden copies left out).
    QStringList visible() const { return QDir(mArea->spoolDir).entryList(QDir::Files, QDir::Name); }

    static struct stat statOf(const QString &path)
    {
        struct stat st = {};
        (void)stat(local(path).constData(), &st);
        return st;
    }

    // The received file name, written with content, and its copy, number n of the spool.
    Copied copied(const QString &name, const QByteArray &content, int n)
    {
        Copied document { name, content, nullptr, {} };
        const QByteArray path = local(mArea->received(name));
        if (!writeFile(mArea->received(name), content)
            || stat(path.constData(), &document.received) != 0)
            return document;
        const QByteArray extension = local(name.mid(name.lastIndexOf('.')));
        document.copy = std::make_unique<intakefs::TemporaryFile>(
            local(
                mArea->spoolDir + "/." + SpoolCommit::originTag() + QString::number(n) + "-XXXXXX")
                + extension,
            int(extension.size()));
        if (document.copy->valid())
            (void)!write(document.copy->fd(), content.constData(), size_t(content.size()));
        return document;
    }

    static std::vector<SpoolCommit::Document> toDocuments(const std::vector<Copied> &batch)
    {
        std::vector<SpoolCommit::Document> all;
        for (const Copied &document : batch)
            all.push_back(
                { document.copy.get(), intakefs::toBytes(document.name), document.received });
        return all;
    }

    static QString spooled(const Copied &document)
    {
        return QFile::decodeName(SpoolCommit::spooledPath(document.copy->path()));
    }

    std::optional<Area> mArea;
};

QTEST_GUILESS_MAIN(TestSpoolCommit)
#include "tst_spoolcommit.moc"
