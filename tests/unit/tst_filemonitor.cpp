#include "filemonitor.h"

#include "intakebudget.h"
#include "intakefs.h"

#include "spooldirs.h"

#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <optional>
#include <sys/inotify.h>
#include <thread>
#include <utility>

using namespace spool;

namespace {

// Like the service's, a watcher's thread blocks in the kernel for the rest of the process and
// is never stopped; these stay reachable to the end.
QList<QThread *> *const sThreads = new QList<QThread *>;

QString describe(const QString &name, uint mask)
{
    return name + QStringLiteral(" 0x") + QString::number(mask, 16);
}

// A file reported by a scan: as closed, or as one whose close event may come too.
QString found(const QString &name, bool closeMayCome = false)
{
    return name
        + (closeMayCome ? QStringLiteral(" found, close may come") : QStringLiteral(" found"));
}

bool touch(const QString &path)
{
    const int fd = open(local(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    return fd != -1 && close(fd) == 0;
}

} // namespace

class TestFileMonitor : public QObject {
    Q_OBJECT

private slots:
    // Every test has a watcher of its own on directories of its own: an earlier test's watcher
    // watches the earlier directories, and is cut off from the test before they are removed.
    void init()
    {
        QVERIFY(freshArea());
        QVERIFY(startWatcher());
    }
    void cleanup()
    {
        cutOff();
        mArea.reset();
    }

    void events_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QList<uint>>("masks");

        const uint created = IN_CREATE;
        const uint closed = IN_CLOSE_WRITE;
        QTest::newRow("create, write, close") << "x.txt"
                                              << "write" << QList<uint> { created, closed };
        QTest::newRow("create and close without writing")
            << "x.txt"
            << "touch" << QList<uint> { created, closed };
        QTest::newRow("existing file rewritten") << "x.txt"
                                                 << "rewrite" << QList<uint> { closed };
        QTest::newRow("existing file opened read-only") << "x.txt"
                                                        << "read" << QList<uint> {};
        QTest::newRow("moved in") << "x.txt"
                                  << "move in" << QList<uint> {};
        QTest::newRow("existing file deleted") << "x.txt"
                                               << "delete" << QList<uint> {};
        QTest::newRow("existing file's mode changed") << "x.txt"
                                                      << "chmod" << QList<uint> {};
        QTest::newRow("subdirectory") << "sub"
                                      << "mkdir" << QList<uint> { created | IN_ISDIR };
        QTest::newRow("hard link made") << "x.txt"
                                        << "link" << QList<uint> { created };
        QTest::newRow("symbolic link made") << "x.txt"
                                            << "symlink" << QList<uint> { created };
        QTest::newRow("UTF-8 name") << "Résumé – été.pdf"
                                    << "write" << QList<uint> { created, closed };
        QTest::newRow("longest name") << QString(251, QLatin1Char('n')) + ".pdf"
                                      << "write" << QList<uint> { created, closed };
    }
    void events()
    {
        QFETCH(QString, name);
        QFETCH(QString, action);
        QFETCH(QList<uint>, masks);
        const QString path = mArea->received(name);
        const QString outside = mArea->lp + QStringLiteral("/outside.txt");
        if (action == "rewrite" || action == "read" || action == "delete" || action == "chmod")
            QVERIFY(writeFile(path, "old"));
        QVERIFY(writeFile(outside, "outside"));
        settle();

        if (action == "write" || action == "rewrite")
            QVERIFY(writeFile(path, "content"));
        else if (action == "touch")
            QVERIFY(touch(path));
        else if (action == "read")
            QCOMPARE(readFile(path), QByteArray("old"));
        else if (action == "move in")
            QCOMPARE(rename(local(outside).constData(), local(path).constData()), 0);
        else if (action == "delete")
            QVERIFY(QFile::remove(path));
        else if (action == "chmod")
            QCOMPARE(chmod(local(path).constData(), 0600), 0);
        else if (action == "mkdir")
            QVERIFY(QDir().mkdir(path));
        else if (action == "link")
            QCOMPARE(link(local(outside).constData(), local(path).constData()), 0);
        else if (action == "symlink")
            QCOMPARE(symlink(local(outside).constData(), local(path).constData()), 0);

        QStringList expected;
        for (uint mask : masks)
            expected << describe(name, mask);
        QCOMPARE(settle(), expected);
    }

    // Records that pile up while the watcher is busy come in one read; each still gives its
    // own event, in order, also across the end of the read buffer.
    void manyRecordsInOneRead()
    {
        mGateClosed = true;
        QVERIFY(touch(mArea->received(mGate)));
        QStringList expected = { describe(mGate, IN_CREATE), describe(mGate, IN_CLOSE_WRITE) };
        // 16-byte header and 256 bytes of name: 15 records fill most of the 4096-byte buffer.
        for (int i = 0; i < 40; ++i) {
            const QString name = QString::number(i).rightJustified(3, QLatin1Char('0'))
                + QString(248, QLatin1Char('r')) + QStringLiteral(".pdf");
            QVERIFY(writeFile(mArea->received(name), QByteArray::number(i)));
            expected << describe(name, IN_CREATE) << describe(name, IN_CLOSE_WRITE);
        }
        mGateOpened.release();
        QCOMPARE(settle(), expected);
        QVERIFY(!mGateClosed);
    }

    // The receive directory is missing at start: the watcher says so and begins as soon as it
    // appears, with whatever it already holds.
    void missingAtStart_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QStringList>("waiting");
        QTest::newRow("made") << "mkdir" << QStringList();
        QTest::newRow("renamed into place with documents")
            << "rename" << QStringList { "a.pdf", "b.pdf" };
    }
    void missingAtStart()
    {
        QFETCH(QString, how);
        QFETCH(QStringList, waiting);
        QVERIFY(freshArea());
        QVERIFY(QDir(mArea->receiveDir).removeRecursively());
        LogCapture log;
        QVERIFY(startWatcher());
        QTRY_COMPARE(log.count(QtCriticalMsg, "BluetoothFileMonitor", "mWatchD = -1"), 1);

        appear(how, waiting);

        QTRY_COMPARE(inotifyWatches(mArea->receiveDir), 1);
        expectScanned(waiting);
        QVERIFY(writeFile(mArea->received("new.pdf"), "new"));
        QCOMPARE(named(settle()),
            QStringList({ describe("new.pdf", IN_CREATE), describe("new.pdf", IN_CLOSE_WRITE) }));
    }

    // The receive directory removed, moved away or replaced: the watcher goes on with the
    // directory that has the name now, and what that one holds is reported like closed files.
    void followsReceiveDir_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("how");
        QTest::addColumn<QStringList>("waiting");
        QTest::newRow("deleted, made again") << "delete"
                                             << "mkdir" << QStringList();
        QTest::newRow("moved away, made again") << "move"
                                                << "mkdir" << QStringList();
        QTest::newRow("moved away, another renamed into place")
            << "move"
            << "rename" << QStringList { "w.pdf" };
        QTest::newRow("deleted, another renamed into place")
            << "delete"
            << "rename" << QStringList { "w1.pdf", "w2.pdf" };
        QTest::newRow("replaced by a rename over it") << "none"
                                                      << "rename" << QStringList { "w.pdf" };
    }
    void followsReceiveDir()
    {
        QFETCH(QString, change);
        QFETCH(QString, how);
        QFETCH(QStringList, waiting);
        const QString away = mArea->lp + QStringLiteral("/obex.away");
        if (change == "delete")
            QVERIFY(QDir(mArea->receiveDir).removeRecursively());
        else if (change == "move")
            QCOMPARE(rename(local(mArea->receiveDir).constData(), local(away).constData()), 0);

        appear(how, waiting);

        QTRY_COMPARE(inotifyWatches(mArea->receiveDir), 1);
        expectScanned(waiting);
        if (change == "move")
            QVERIFY(writeFile(away + QStringLiteral("/old.pdf"), "old"));
        QVERIFY(writeFile(mArea->received("new.pdf"), "new"));
        QCOMPARE(named(settle()),
            QStringList({ describe("new.pdf", IN_CREATE), describe("new.pdf", IN_CLOSE_WRITE) }));
    }

    // Documents already waiting when the watcher starts are reported as found, in the byte
    // order of their names, once the watch is in place; one that a writer still has open too
    // (whether it is whole is the uploader's to find out), and later its close event. What is
    // not a regular file with one name is left out.
    void waitingAtStart()
    {
        QVERIFY(freshArea());
        const QStringList names = { "b.pdf", "a.pdf", "C.pdf", "a b.pdf", "\xc3\xa9t\xc3\xa9.pdf" };
        for (const QString &name : names)
            QVERIFY(writeFile(mArea->received(name), name.toUtf8()));
        QVERIFY(QDir().mkdir(mArea->received("dir.pdf")));
        QCOMPARE(symlink("a.pdf", local(mArea->received("link.pdf")).constData()), 0);
        QCOMPARE(mkfifo(local(mArea->received("fifo.pdf")).constData(), 0600), 0);
        QVERIFY(writeFile(mArea->lp + QStringLiteral("/elsewhere.pdf"), "linked"));
        QCOMPARE(link(local(mArea->lp + QStringLiteral("/elsewhere.pdf")).constData(),
                     local(mArea->received("hardlink.pdf")).constData()),
            0);
        const QByteArray open = local(mArea->received("open.pdf"));
        const int writer = ::open(open.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(writer != -1);
        QCOMPARE(write(writer, "par", 3), ssize_t(3));

        QVERIFY(startWatcher());
        expectScanned(
            { "C.pdf", "a b.pdf", "a.pdf", "b.pdf", "open.pdf", "\xc3\xa9t\xc3\xa9.pdf" });
        QCOMPARE(write(writer, "tial", 4), ssize_t(4));
        QCOMPARE(close(writer), 0);
        QCOMPARE(named(settle()), QStringList { describe("open.pdf", IN_CLOSE_WRITE) });
    }

    // A scan on request, from any thread, reports what the directory holds now.
    void scanOnRequest()
    {
        QVERIFY(writeFile(mArea->received("kept.pdf"), "kept"));
        settle();
        std::thread([this] { mMonitor->requestScan(); }).join();
        QTRY_VERIFY(mEvents.contains(found("kept.pdf")));
        QCOMPARE(named(settle()), QStringList { found("kept.pdf") });
    }

    // When the kernel's event queue overflows, the records lost may have been close events:
    // the directory is scanned, so every document there is reported after the overflow. One
    // written after the read that brought the overflow has its own events to come, and is not
    // reported by the scan as well.
    void overflow()
    {
        mWrittenAtOverflow = QStringLiteral("late.pdf");
        mGateClosed = true;
        QVERIFY(touch(mArea->received(mGate)));
        // Two records each: more than the 16,384 the kernel queues by default.
        const int count = 8300;
        for (int i = 0; i < count; ++i)
            QVERIFY(
                touch(mArea->received(QStringLiteral("f%1.txt").arg(i, 5, 10, QLatin1Char('0')))));
        mGateOpened.release();
        const QString overflowed = describe(QString(), IN_Q_OVERFLOW);
        QVERIFY(QTest::qWaitFor([&] { return mEvents.contains(overflowed); }, 20000));
        const QString last = QStringLiteral("f%1.txt").arg(count - 1, 5, 10, QLatin1Char('0'));
        const auto reported = [&](const QStringList &events, const QString &name) {
            return events.contains(found(name)) || events.contains(found(name, true));
        };
        QVERIFY(QTest::qWaitFor(
            [&] { return reported(mEvents.mid(mEvents.indexOf(overflowed) + 1), last); }, 20000));
        const QStringList after = mEvents.mid(mEvents.indexOf(overflowed) + 1);
        for (int i = 0; i < count; ++i) {
            const QString name = QStringLiteral("f%1.txt").arg(i, 5, 10, QLatin1Char('0'));
            QVERIFY2(reported(after, name), qPrintable(name));
        }
        QVERIFY(!mGateClosed);
        QVERIFY(mWrittenAtOverflow.isEmpty());
        QTRY_VERIFY(mEvents.contains(describe("late.pdf", IN_CLOSE_WRITE)));
        QVERIFY(!mEvents.contains(found("late.pdf")));
    }

    // The watcher hands on no more than its budget allows; the rest waits in the kernel's queue
    // and comes, in order, as units are given back.
    void boundedByBudget()
    {
        QVERIFY(freshArea());
        // Like the watcher's thread, it lives to the end of the process.
        auto *budget = new IntakeBudget(3);
        QVERIFY(startWatcher(budget));
        QStringList expected;
        for (int i = 0; i < 6; ++i) {
            const QString name = QStringLiteral("f%1.pdf").arg(i);
            QVERIFY(writeFile(mArea->received(name), "x"));
            expected << describe(name, IN_CREATE) << describe(name, IN_CLOSE_WRITE);
        }
        QTRY_COMPARE(mEvents.size(), 3);
        for (int handed = 4; handed <= expected.size(); ++handed) {
            budget->release();
            QTRY_COMPARE(mEvents.size(), handed);
        }
        QCOMPARE(mEvents, expected);
    }

    // A read error on the inotify descriptor is logged once and mended with a new instance,
    // which scans what it may have missed; the watcher does not spin on failing reads.
    void readError()
    {
        const QList<int> fds = inotifyFds(mArea->receiveDir);
        QCOMPARE(fds.size(), 1);
        LogCapture log;
        // The read that waits now goes on with the old instance; the next one reads a directory.
        const int directory
            = open(local(mArea->lp).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(directory != -1);
        QCOMPARE(dup3(directory, fds.first(), O_CLOEXEC), fds.first());
        QCOMPARE(close(directory), 0);
        QVERIFY(writeFile(mArea->received("wake.pdf"), "wake"));

        const QString line = QStringLiteral("inotify read failed: \"Is a directory\"");
        QTRY_COMPARE(log.count(QtCriticalMsg, "BluetoothFileMonitor", line), 1);
        QTRY_COMPARE(inotifyWatches(mArea->receiveDir), 1);
        QTRY_VERIFY(
            mEvents.contains(found("wake.pdf")) || mEvents.contains(found("wake.pdf", true)));
        QVERIFY(writeFile(mArea->received("after.pdf"), "after"));
        const QStringList events = named(settle());
        QCOMPARE(events.mid(events.size() - 2),
            QStringList(
                { describe("after.pdf", IN_CREATE), describe("after.pdf", IN_CLOSE_WRITE) }));
        QCOMPARE(log.count(QtCriticalMsg, "BluetoothFileMonitor", line), 1);
        QCOMPARE(log.lines().size(), 1);
    }

    // Names are bytes; the ones that are not UTF-8 come through so that the file can be found
    // by the name reported.
    void oddNames_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("Latin-1") << QByteArray("caf\xe9 r\xe9sum\xe9.pdf");
        QTest::newRow("newline") << QByteArray("two\nlines.pdf");
        QTest::newRow("invalid UTF-8 lead bytes") << QByteArray("\xff\xfe.txt");
        QTest::newRow("overlong encoding of a slash") << QByteArray("\xc0\xaf.txt");
        QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80.txt");
        QTest::newRow("truncated sequence at the end") << QByteArray("a.txt\xe2\x82");
        QTest::newRow("valid and invalid mixed") << QByteArray("\xc3\xa9\xe9\xf0\x9f\x98\x80.pdf");
    }
    void oddNames()
    {
        QFETCH(QByteArray, name);
        const QByteArray path = local(mArea->receiveDir) + '/' + name;
        const int fd = open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(fd != -1);
        QCOMPARE(close(fd), 0);
        const QStringList events = settle();
        QCOMPARE(events.size(), 2);
        const QString reported = events.last().section(QStringLiteral(" 0x"), 0, 0);
        QCOMPARE(intakefs::toBytes(reported), name);
        QCOMPARE(events.last(), describe(reported, IN_CLOSE_WRITE));
    }

private:
    // Starts a watcher in a thread of its own and waits until it watches the receive directory
    // (when that exists).
    bool startWatcher(IntakeBudget *budget = nullptr)
    {
        const bool present = QFileInfo::exists(mArea->receiveDir);
        const int watchesBefore = present ? inotifyWatches(mArea->receiveDir) : 0;
        auto *thread = new QThread;
        auto *monitor = new FileMonitor(mArea->receiveDir, budget);
        mMonitor = monitor;
        sThreads->append(thread);
        monitor->moveToThread(thread);
        // Runs in the watcher's thread, so it can hold the watcher between two reads.
        connect(
            monitor, &FileMonitor::fileEvent, monitor,
            [this, receiveDir = mArea->receiveDir](const QString &name, uint mask) {
                if (name == mGate && mask == IN_CLOSE_WRITE && mGateClosed.exchange(false))
                    mGateOpened.tryAcquire(1, 10000);
                // Between the read that brought the overflow and the scan it starts.
                if ((mask & IN_Q_OVERFLOW) && !mWrittenAtOverflow.isEmpty())
                    writeFile(receiveDir + QLatin1Char('/') + std::exchange(mWrittenAtOverflow, {}),
                        "late");
            },
            Qt::DirectConnection);
        connect(monitor, &FileMonitor::fileEvent, this,
            [this](const QString &name, uint mask) { mEvents << describe(name, mask); });
        connect(
            monitor, &FileMonitor::fileFound, this, [this](const QString &name, bool closeMayCome) {
                mEvents << found(name, closeMayCome);
            });
        thread->start();
        QMetaObject::invokeMethod(monitor, [monitor] { monitor->doWork(); });
        return !present
            || QTest::qWaitFor(
                [&] { return inotifyWatches(mArea->receiveDir) == watchesBefore + 1; }, 10000);
    }

    // New directories for the test, which no watcher knows yet.
    bool freshArea()
    {
        cutOff();
        mEvents.clear();
        mArea.emplace();
        return mArea->isValid();
    }

    // The watcher of the test so far, like every one before it, runs on but tells the test
    // nothing more: not even that its directories are removed.
    void cutOff()
    {
        if (mMonitor)
            disconnect(mMonitor, nullptr, nullptr, nullptr);
        mMonitor = nullptr;
        // What it said before and the event loop has not delivered yet.
        QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
    }

    // Creates a marker file and waits for its close event. The kernel queues records in order,
    // so every event of what was done before is in by then; returns those and forgets them.
    QStringList settle()
    {
        const QString marker = QStringLiteral("marker-") + QString::number(++mMarkers);
        if (!touch(mArea->received(marker)))
            return { QStringLiteral("cannot create ") + marker };
        const QString created = describe(marker, IN_CREATE);
        const QString closed = describe(marker, IN_CLOSE_WRITE);
        (void)QTest::qWaitFor([&] { return mEvents.contains(closed); }, 10000);
        QStringList before = mEvents.mid(0, mEvents.indexOf(created));
        const QStringList after = mEvents.mid(mEvents.indexOf(closed) + 1);
        if (!mEvents.contains(closed))
            before << QStringLiteral("no event for ") + marker;
        else if (!after.isEmpty())
            before << QStringLiteral("after the marker: ") + after.join(", ");
        mEvents.clear();
        QFile::remove(mArea->received(marker));
        return before;
    }

    // Makes the receive directory appear: made empty, or renamed into place with files.
    void appear(const QString &how, const QStringList &waiting)
    {
        if (how == "mkdir") {
            QVERIFY(QDir().mkdir(mArea->receiveDir));
            return;
        }
        const QString staged = mArea->lp + QStringLiteral("/staged");
        QVERIFY(QDir().mkdir(staged));
        for (const QString &name : waiting)
            QVERIFY(writeFile(staged + QLatin1Char('/') + name, name.toUtf8()));
        // Over an empty receive directory, if there is one, in one step.
        QCOMPARE(rename(local(staged).constData(), local(mArea->receiveDir).constData()), 0);
    }

    // Waits for the scan's reports of the waiting files and checks that they come in this
    // order, each once, as closed files.
    // Written a moment before the scan, a file may be reported as one whose close event may
    // come too: the file system's clock cannot tell within its tick.
    void expectScanned(const QStringList &waiting)
    {
        QStringList expected;
        for (const QString &name : waiting)
            expected << found(name);
        (void)QTest::qWaitFor([&] { return named(mEvents).size() >= expected.size(); }, 10000);
        QStringList reported = named(settle());
        reported.replaceInStrings(
            QStringLiteral(" found, close may come"), QStringLiteral(" found"));
        QCOMPARE(reported, expected);
    }

    // The events about files: those of the directory itself have no name.
    static QStringList named(const QStringList &events)
    {
        QStringList files;
        for (const QString &event : events)
            if (!event.startsWith(QStringLiteral(" 0x")))
                files << event;
        return files;
    }

    std::optional<Area> mArea;
    QStringList mEvents;
    FileMonitor *mMonitor = nullptr;
    // Written by the watcher's thread when it reports an overflow, then emptied.
    QString mWrittenAtOverflow;
    int mMarkers = 0;
    const QString mGate = QStringLiteral("gate");
    std::atomic<bool> mGateClosed { false };
    QSemaphore mGateOpened;
};

QTEST_GUILESS_MAIN(TestFileMonitor)
#include "tst_filemonitor.moc"
