#include "daemon.h"

#include "spooldirs.h"

#include <QSignalSpy>
#include <QtTest>

#include <optional>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <vector>

using namespace spool;

namespace {

// A Daemon's worker threads run for the rest of the process, as in the service, so it is never
// destroyed; this keeps every one reachable to the end.
std::vector<Daemon *> *const sDaemons = new std::vector<Daemon *>;

Daemon *newDaemon(const Area &area)
{
    sDaemons->push_back(new Daemon(area.dirs()));
    return sDaemons->back();
}

// The uploads a Daemon starts, in order; those that say nothing when the file is gone
// (startUploaderIfThere) end in "?".
class Starts : public QObject {
public:
    explicit Starts(Daemon *daemon)
    {
        connect(
            daemon, &Daemon::startUploader, this, [this](const QString &path) { mAll << path; });
        connect(daemon, &Daemon::startUploaderIfThere, this,
            [this](const QString &path) { mAll << path + QLatin1Char('?'); });
    }
    QStringList all() const { return mAll; }
    int size() const { return mAll.size(); }

private:
    QStringList mAll;
};

QStringList paths(const Starts &starts)
{
    return starts.all();
}

const QString kDaemonCategory = QStringLiteral("BluetoothAgentDaemon");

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

    // Which close events start an upload. The receive directory is empty, so every upload fails
    // to open; its answer reaches the Daemon only through the event loop, which does not run
    // while the events of a row are handed in, so only the dispatch acts.
    void closeEvents_data()
    {
        QTest::addColumn<QStringList>("events"); // "name mask"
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
        // "!": the uploader answers that it could not open the file. An upload that says nothing
        // when the file is gone is shown with "?": all but those of a sender's close are.
        QTest::newRow("not opened clears")
            << QStringList { "a.pdf 8", "a.pdf !", "a.pdf 8" } << QStringList { "a.pdf", "a.pdf" };
        QTest::newRow("not opened after the sender's close starts again")
            << QStringList { "a.pdf 8", "a.pdf 8", "a.pdf !" } << QStringList { "a.pdf", "a.pdf?" };
        // "?": found by a scan; "~": found, and its close event may come too; "R": the
        // uploader's retry. None is ever taken for an echo.
        QTest::newRow("found starts an upload")
            << QStringList { "a.pdf ?" } << QStringList { "a.pdf?" };
        QTest::newRow("found while in progress changes nothing") << QStringList { "a.pdf 8",
            "a.pdf ?", "a.pdf 8", "a.pdf 8" } << QStringList { "a.pdf", "a.pdf" };
        QTest::newRow("found, then its echo clears") << QStringList { "a.pdf ?", "a.pdf 8",
            "a.pdf ?" } << QStringList { "a.pdf?", "a.pdf?" };
        QTest::newRow("found whose close may come too: the echo after it is quiet")
            << QStringList { "a.pdf ~", "a.pdf 8", "a.pdf 8" }
            << QStringList { "a.pdf?", "a.pdf?" };
        QTest::newRow("found as closed: the echo after a second close is a sender's")
            << QStringList { "a.pdf ?", "a.pdf 8", "a.pdf 8" } << QStringList { "a.pdf?", "a.pdf" };
        QTest::newRow("retry due while in progress changes nothing")
            << QStringList { "a.pdf 8", "a.pdf R", "a.pdf 8" } << QStringList { "a.pdf" };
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
        // The one echo that may still come is taken quietly; after it, a close is a sender's.
        QTest::newRow("after an overflow, one quiet upload per name") << QStringList {
            "a.pdf 8", QString(" %1").arg(IN_Q_OVERFLOW), "a.pdf 8", "a.pdf 8", "a.pdf 8"
        } << QStringList { "a.pdf", "a.pdf?", "a.pdf" };
        // After a retry, the writer's close may come yet and be taken for the retry's echo.
        QTest::newRow("after a retry, the next close is quiet")
            << QStringList { "a.pdf 8", "a.pdf 8", "a.pdf R", "a.pdf 8", "a.pdf 8" }
            << QStringList { "a.pdf", "a.pdf?", "a.pdf?" };
        QTest::newRow("after an overflow, other names as before") << QStringList {
            "a.pdf 8", QString(" %1").arg(IN_Q_OVERFLOW), "b.pdf 8", "b.pdf 8", "b.pdf 8"
        } << QStringList { "a.pdf", "b.pdf", "b.pdf" };
        QTest::newRow("two overflows back, still quiet") << QStringList { "a.pdf 8",
            QString(" %1").arg(IN_Q_OVERFLOW), QString(" %1").arg(IN_Q_OVERFLOW), "a.pdf 8" }
                                                         << QStringList { "a.pdf", "a.pdf?" };
    }
    void closeEvents()
    {
        QFETCH(QStringList, events);
        QFETCH(QStringList, uploads);
        LogCapture log;
        Daemon *daemon = newDaemon(*mArea);
        Starts started(daemon);

        for (const QString &event : qAsConst(events)) {
            const int space = event.lastIndexOf(QLatin1Char(' '));
            if (event.endsWith(QLatin1Char('!')))
                daemon->uploaderNotOpened(event.left(space));
            else if (event.endsWith(QLatin1Char('?')))
                daemon->processFoundFile(event.left(space), false);
            else if (event.endsWith(QLatin1Char('~')))
                daemon->processFoundFile(event.left(space), true);
            else if (event.endsWith(QLatin1Char('R')))
                daemon->uploaderRetryDue(event.left(space));
            else
                daemon->processFileEvent(event.left(space), event.mid(space + 1).toUInt());
        }

        QStringList expected;
        for (const QString &name : qAsConst(uploads))
            expected << mArea->received(name);
        QCOMPARE(paths(started), expected);
        waitForWorkers(daemon, started);
    }

    // The uploader never opened the file, so no close of its own will clear the name: the
    // next close of that name must start a new upload.
    void unopenedNameNotStuck()
    {
        Daemon *daemon = newDaemon(*mArea);
        Starts started(daemon);

        daemon->processFileEvent("gone.pdf", IN_CLOSE_WRITE);
        daemon->processFileEvent("later.pdf", IN_CLOSE_WRITE);
        // Taken for the echo of the first upload; the uploader's answer that it took nothing
        // then starts one more upload of it, which says nothing if there is nothing to take.
        daemon->processFileEvent("gone.pdf", IN_CLOSE_WRITE);

        QTRY_COMPARE(paths(started),
            QStringList({ mArea->received("gone.pdf"), mArea->received("later.pdf"),
                mArea->received("gone.pdf") + QLatin1Char('?') }));
        waitForWorkers(daemon, started);
        QCOMPARE(paths(started).filter("gone.pdf").size(), 2);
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
        if (spoolFull) {
            QString why;
            QVERIFY2(ownMountNamespace(&why), qPrintable(why));
            QCOMPARE(mount("tmpfs", local(mArea->spoolDir).constData(), "tmpfs", 0, "size=64k"), 0);
        }
        LogCapture log;
        Daemon *daemon = newDaemon(*mArea);
        Starts started(daemon);
        const int watchesBefore = inotifyWatches(mArea->receiveDir);
        emit daemon->startMonitor();
        QTRY_COMPARE(inotifyWatches(mArea->receiveDir), watchesBefore + 1);
        const QString path = mArea->received(name);
        const QString line = uploadErrorLine(message);

        for (int sent = 1; sent <= 2; ++sent) {
            QVERIFY(writeFile(path, pattern(1 << 20, sent)));
            QTRY_COMPARE(log.count(QtCriticalMsg, kDaemonCategory, line), sent);
            // The uploader closes the received file before it removes it, so once it is gone
            // the close event that clears the name is queued ahead of the next one.
            QTRY_COMPARE(QFileInfo::exists(path), kept);
        }

        QCOMPARE(paths(started), QStringList({ path, path }));
        QCOMPARE(entries(mArea->spoolDir), QStringList());
        if (kept)
            QVERIFY(readFile(path) == pattern(1 << 20, 2));
    }

private:
    // The test process ends soon after a test, and a worker thread still starting up then can
    // crash in the exit: make both of the Daemon's workers answer. An answer that a file could
    // not be opened counts as the close that will not come, and may start an upload again, so
    // this goes on until the answers start nothing new. The uploader answers in order: once the
    // Daemon has acted on the answer for a marker (its "not opened" starts the marker again),
    // it has acted on every earlier one.
    void waitForWorkers(Daemon *daemon, const Starts &started)
    {
        const int watchesBefore = inotifyWatches(mArea->receiveDir);
        emit daemon->startMonitor();
        for (int round = 0;; ++round) {
            const QString marker = mArea->received(QStringLiteral("marker %1").arg(round));
            const int before = started.size();
            emit daemon->startUploader(marker);
            QTRY_VERIFY(paths(started).mid(before).contains(marker));
            QStringList others = paths(started).mid(before);
            others.removeAll(marker);
            if (others.isEmpty())
                break;
        }
        QTRY_COMPARE(inotifyWatches(mArea->receiveDir), watchesBefore + 1);
    }

    std::optional<Area> mArea;
};

QTEST_GUILESS_MAIN(TestFileDispatch)
#include "tst_filedispatch.moc"
