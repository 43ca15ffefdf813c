#include "daemon.h"
#include "filedispatch.h"

#include "spooldirs.h"

#include <QtTest>

#include <fcntl.h>
#include <optional>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

using namespace spool;

namespace {

const QString kDaemonCategory = QStringLiteral("BluetoothAgentDaemon");
const QString kBudgetLine = QStringLiteral("intake budget: a unit given back twice");

QString uploadErrorLine(const QString &message)
{
    return QStringLiteral("uploadError: \"") + message + QLatin1Char('"');
}

} // namespace

class TestFileDispatch : public QObject {
    Q_OBJECT

private slots:
    // Every test has directories of its own: those of an earlier test's Daemon, whose workers
    // run on, are gone.
    void init()
    {
        mArea.emplace();
        QVERIFY(mArea->isValid());
    }
    void cleanup() { mArea.reset(); }

    // Which records, found files and ends of uploads start an upload: the dispatch alone.
    void closeEvents_data()
    {
        QTest::addColumn<QStringList>("events"); // "name mask", or "name" and a code below
        QTest::addColumn<QStringList>("uploads"); // bare names

        QTest::newRow("creation ignored") << QStringList { "a.pdf 256" } << QStringList {};
        QTest::newRow("creation then close")
            << QStringList { "a.pdf 256", "a.pdf 8" } << QStringList { "a.pdf" };
        QTest::newRow("second close only clears")
            << QStringList { "a.pdf 8", "a.pdf 8" } << QStringList { "a.pdf" };
        QTest::newRow("third close starts again")
            << QStringList { "a.pdf 8", "a.pdf 8", "a.pdf 8" } << QStringList { "a.pdf", "a.pdf" };
        QTest::newRow("close with the directory bit")
            << QStringList { QString("d.pdf %1").arg(IN_CLOSE_WRITE | IN_ISDIR) } << QStringList {};
        QTest::newRow("close with another bit leaves the list as it was")
            << QStringList { "a.pdf 8", QString("a.pdf %1").arg(IN_CLOSE_WRITE | IN_CLOSE_NOWRITE),
                   "a.pdf 8", "a.pdf 8" }
            << QStringList { "a.pdf", "a.pdf" };
        QTest::newRow("subdirectory created")
            << QStringList { QString("sub %1").arg(IN_CREATE | IN_ISDIR) } << QStringList {};
        QTest::newRow("queue overflow and watch removed")
            << QStringList { QString(" %1").arg(IN_Q_OVERFLOW), QString(" %1").arg(IN_IGNORED) }
            << QStringList {};
        QTest::newRow("names differing in case are separate") << QStringList { "a.pdf 8", "A.pdf 8",
            "a.pdf 8", "A.pdf 8" } << QStringList { "a.pdf", "A.pdf" };
        QTest::newRow("interleaved names") << QStringList { "a.pdf 8", "b.txt 8", "a.pdf 8",
            "a.pdf 8", "b.txt 8" } << QStringList { "a.pdf", "b.txt", "a.pdf" };
        QTest::newRow("name with spaces")
            << QStringList { "my report.pdf 8" } << QStringList { "my report.pdf" };
        // "!": an upload ended NotOpened, the uploader could not open the file; "E": one ended
        // Echoed. An upload if there is shown with "?": all but those of a sender's close are.
        QTest::newRow("an upload that ended with its echo changes nothing")
            << QStringList { "a.pdf 8", "a.pdf E", "a.pdf 8", "a.pdf 8" }
            << QStringList { "a.pdf", "a.pdf" };
        QTest::newRow("not opened clears")
            << QStringList { "a.pdf 8", "a.pdf !", "a.pdf 8" } << QStringList { "a.pdf", "a.pdf" };
        QTest::newRow("not opened after the sender's close starts again")
            << QStringList { "a.pdf 8", "a.pdf 8", "a.pdf !" } << QStringList { "a.pdf", "a.pdf?" };
        // "?": found by a scan; "~": found, and its close event may come too; "R": an upload
        // ended RetryDue. None is ever taken for an echo.
        QTest::newRow("found starts an upload")
            << QStringList { "a.pdf ?" } << QStringList { "a.pdf?" };
        QTest::newRow("found while in progress changes nothing") << QStringList { "a.pdf 8",
            "a.pdf ?", "a.pdf 8", "a.pdf 8" } << QStringList { "a.pdf", "a.pdf" };
        QTest::newRow("found, then its echo clears") << QStringList { "a.pdf ?", "a.pdf 8",
            "a.pdf ?" } << QStringList { "a.pdf?", "a.pdf?" };
        QTest::newRow("found whose close may come too: the upload after it is one if there")
            << QStringList { "a.pdf ~", "a.pdf 8", "a.pdf 8" }
            << QStringList { "a.pdf?", "a.pdf?" };
        QTest::newRow("found as closed: the echo after a second close is a sender's")
            << QStringList { "a.pdf ?", "a.pdf 8", "a.pdf 8" } << QStringList { "a.pdf?", "a.pdf" };
        // The writer's close of the next document, merged with the retried upload's echo, or
        // both still to come: the upload starts once the name has left the list.
        QTest::newRow("retry due while in progress: the upload follows the merged close")
            << QStringList { "a.pdf 8", "a.pdf R", "a.pdf 8" } << QStringList { "a.pdf", "a.pdf?" };
        QTest::newRow("retry due before both closes: one upload, then one if there")
            << QStringList { "a.pdf 8", "a.pdf R", "a.pdf 8", "a.pdf 8", "a.pdf 8" }
            << QStringList { "a.pdf", "a.pdf?", "a.pdf?" };
        QTest::newRow("retry due while in progress, then not opened")
            << QStringList { "a.pdf 8", "a.pdf R", "a.pdf !" } << QStringList { "a.pdf", "a.pdf?" };
        QTest::newRow("a retry due is lost with the records; the scan finds the file")
            << QStringList { "a.pdf 8", "a.pdf R", QString(" %1").arg(IN_Q_OVERFLOW), "a.pdf ?",
                   "a.pdf 8" }
            << QStringList { "a.pdf", "a.pdf?" };
        QTest::newRow("retry due starts an upload")
            << QStringList { "a.pdf 8", "a.pdf 8", "a.pdf R" } << QStringList { "a.pdf", "a.pdf?" };
        // The echoes of uploads under way may have been lost with the records: the list is
        // emptied, so that the next close of a name is never taken for an echo.
        QTest::newRow("queue overflow empties the list") << QStringList {
            "a.pdf 8", "b.pdf 8", QString(" %1").arg(IN_Q_OVERFLOW), "a.pdf 8", "b.pdf ?"
        } << QStringList { "a.pdf", "b.pdf", "a.pdf?", "b.pdf?" };
        QTest::newRow("receive directory gone empties the list") << QStringList { "a.pdf 8",
            QString(" %1").arg(IN_DELETE_SELF), "a.pdf 8" } << QStringList { "a.pdf", "a.pdf?" };
        QTest::newRow("receive directory moved empties the list") << QStringList { "a.pdf 8",
            QString(" %1").arg(IN_MOVE_SELF), "a.pdf 8" } << QStringList { "a.pdf", "a.pdf?" };
        // The one echo that may still come starts an upload if there; after it, a close is a
        // sender's.
        QTest::newRow("after an overflow, one upload if there per name") << QStringList {
            "a.pdf 8", QString(" %1").arg(IN_Q_OVERFLOW), "a.pdf 8", "a.pdf 8", "a.pdf 8"
        } << QStringList { "a.pdf", "a.pdf?", "a.pdf" };
        // After a retry, the writer's close may come yet and be taken for the retry's echo.
        QTest::newRow("after a retry, the next close starts one if there")
            << QStringList { "a.pdf 8", "a.pdf 8", "a.pdf R", "a.pdf 8", "a.pdf 8" }
            << QStringList { "a.pdf", "a.pdf?", "a.pdf?" };
        QTest::newRow("after an overflow, other names as before") << QStringList {
            "a.pdf 8", QString(" %1").arg(IN_Q_OVERFLOW), "b.pdf 8", "b.pdf 8", "b.pdf 8"
        } << QStringList { "a.pdf", "b.pdf", "b.pdf" };
        QTest::newRow("two overflows back, still one if there") << QStringList { "a.pdf 8",
            QString(" %1").arg(IN_Q_OVERFLOW), QString(" %1").arg(IN_Q_OVERFLOW),
            "a.pdf 8" } << QStringList { "a.pdf", "a.pdf?" };
    }
    void closeEvents()
    {
        QFETCH(QStringList, events);
        QFETCH(QStringList, uploads);
        FileDispatch dispatch;
        QStringList started;
        for (const QString &event : qAsConst(events)) {
            const int space = event.lastIndexOf(QLatin1Char(' '));
            const QString name = event.left(space);
            const QString what = event.mid(space + 1);
            FileDispatch::Next next;
            if (what == "!")
                next = dispatch.uploadEnded(name, FileDispatch::Ending::NotOpened);
            else if (what == "E")
                next = dispatch.uploadEnded(name, FileDispatch::Ending::Echoed);
            else if (what == "R")
                next = dispatch.uploadEnded(name, FileDispatch::Ending::RetryDue);
            else if (what == "?" || what == "~")
                next = dispatch.fileFound(name, what == "~");
            else
                next = dispatch.fileEvent(name, what.toUInt());
            if (next == FileDispatch::Next::Upload)
                started << name;
            else if (next == FileDispatch::Next::UploadIfThere)
                started << name + QLatin1Char('?');
        }
        QCOMPARE(started, uploads);
    }

    // The Daemon with its two threads, the real watcher and uploader: a received file that the
    // uploader could not take (a second link to it) gives no echo, so its name must not stay in
    // progress: the next close of it, once it can be taken, starts a new upload. The spool is
    // full, so that nothing reaches TransferComplete (no agent here) and the file stays.
    void unopenedNameNotStuck()
    {
        QVERIFY(fullSpool());
        LogCapture log;
        Daemon *daemon = startedDaemon();
        QVERIFY(daemon);
        const QString path = mArea->received("linked.pdf");

        QVERIFY(writeReceived("linked.pdf", true));
        const QString unopenable = uploadErrorLine("unable to open file");
        QTRY_COMPARE(log.count(QtCriticalMsg, kDaemonCategory, unopenable), 1);

        QCOMPARE(unlink(local(mArea->lp + "/linked.pdf").constData()), 0);
        QVERIFY(writeFile(path, pattern(1 << 20)));
        const QString full = uploadErrorLine("unable to write temp file");
        QTRY_COMPARE(log.count(QtCriticalMsg, kDaemonCategory, full), 1);
        QCOMPARE(log.count(QtCriticalMsg, kDaemonCategory, unopenable), 1);
        QCOMPARE(log.count(QtCriticalMsg, "BluetoothFileMonitor", kBudgetLine), 0);
    }

    // Every unit of the intake's budget comes back, whichever way an upload ends, and none comes
    // back twice: far more documents than the budget holds go through one after the other
    // (a unit lost with each would stop the watcher at the budget's size).
    void everyUnitComesBack_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("refused type: removed, its echo comes") << "refused"
                                                               << "wrong file type";
        QTest::newRow("a second link: not taken, no echo") << "linked"
                                                           << "unable to open file";
    }
    void everyUnitComesBack()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        LogCapture log;
        Daemon *daemon = startedDaemon();
        QVERIFY(daemon);
        const int count = 3 * IntakeBudget::kUnits;
        for (int i = 0; i < count; ++i) {
            const QString name
                = QStringLiteral("f%1.%2").arg(i).arg(kind == "refused" ? "exe" : "pdf");
            QVERIFY(writeReceived(name, kind == "linked"));
        }
        QTRY_COMPARE_WITH_TIMEOUT(
            log.count(QtCriticalMsg, kDaemonCategory, uploadErrorLine(message)), count, 60000);
        QCOMPARE(log.count(QtCriticalMsg, "BluetoothFileMonitor", kBudgetLine), 0);
        QCOMPARE(log.lines().size(), count);
    }

    // With the real watcher: a file that fails is sent again under the same name (the sending
    // side rewrites it in place) and is taken again, because the uploader's own close cleared
    // the name.
    void failedFileSentAgain_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("spoolFull");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("kept");
        QTest::newRow("refused type") << "setup.exe" << false << "wrong file type" << false;
        QTest::newRow("spool full") << "large.pdf" << true << "unable to write temp file" << true;
    }
    void failedFileSentAgain()
    {
        QFETCH(QString, name);
        QFETCH(bool, spoolFull);
        QFETCH(QString, message);
        QFETCH(bool, kept);
        if (spoolFull)
            QVERIFY(fullSpool());
        LogCapture log;
        Daemon *daemon = startedDaemon();
        QVERIFY(daemon);
        QStringList started;
        QObject receiver; // the Daemon outlives the test
        connect(daemon, &Daemon::startUploader, &receiver,
            [&](const QString &path) { started << path; });
        const QString path = mArea->received(name);
        const QString line = uploadErrorLine(message);

        for (int sent = 1; sent <= 2; ++sent) {
            QVERIFY(writeFile(path, pattern(1 << 20, sent)));
            QTRY_COMPARE(log.count(QtCriticalMsg, kDaemonCategory, line), sent);
            // The uploader closes the received file before it removes it, so once it is gone
            // the close event that clears the name is queued ahead of the next one.
            QTRY_COMPARE(QFileInfo::exists(path), kept);
        }

        QCOMPARE(started, QStringList({ path, path }));
        QCOMPARE(entries(mArea->spoolDir), QStringList());
        if (kept)
            QVERIFY(readFile(path) == pattern(1 << 20, 2));
    }

private:
    // A spool without room for a document of 1 MiB: a small tmpfs over it, in the test's own
    // mount namespace.
    bool fullSpool()
    {
        QString why;
        if (!ownMountNamespace(&why)) {
            qWarning("%s", qPrintable(why));
            return false;
        }
        return mount("tmpfs", local(mArea->spoolDir).constData(), "tmpfs", 0, "size=64k") == 0;
    }

    // Writes a received file as the OBEX server does; linked: with a second name beside the
    // receive directory, made before the writer's close, so that the uploader refuses it.
    bool writeReceived(const QString &name, bool linked)
    {
        const QByteArray path = local(mArea->received(name));
        const int fd = open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const bool written = fd != -1 && write(fd, "x", 1) == 1
            && (!linked || link(path.constData(), local(mArea->lp + "/" + name).constData()) == 0);
        return close(fd) == 0 && written;
    }

    // A Daemon on this test's directories, its watcher watching. Its worker threads run for the
    // rest of the process, as in the service, so it is never destroyed.
    Daemon *startedDaemon()
    {
        auto *daemon = new Daemon(mArea->dirs());
        const int watchesBefore = inotifyWatches(mArea->receiveDir);
        emit daemon->startMonitor();
        if (!QTest::qWaitFor(
                [&] { return inotifyWatches(mArea->receiveDir) == watchesBefore + 1; }, 10000))
            return nullptr;
        return daemon;
    }

    std::optional<Area> mArea;
};

QTEST_GUILESS_MAIN(TestFileDispatch)
#include "tst_filedispatch.moc"
