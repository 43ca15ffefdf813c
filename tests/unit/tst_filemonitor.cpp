#include "filemonitor.h"

#include "spooldirs.h"

#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <sys/inotify.h>

using namespace spool;

namespace {

// Like the service's, the watcher's thread blocks in the kernel for the rest of the process
// and is never stopped; these stay reachable to the end.
QThread *sThread = nullptr;
FileMonitor *sMonitor = nullptr;

QString describe(const QString &name, uint mask)
{
    return name + QStringLiteral(" 0x") + QString::number(mask, 16);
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
    void initTestCase()
    {
        QString why;
        QVERIFY2(isolated(&why), qPrintable(why));
        reset();
        const int watchesBefore = inotifyWatches(kReceiveDir);
        sThread = new QThread;
        sMonitor = new FileMonitor;
        sMonitor->moveToThread(sThread);
        // Runs in the watcher's thread, so it can hold the watcher between two reads.
        connect(
            sMonitor, &FileMonitor::fileEvent, sMonitor,
            [this](const QString &name, uint mask) {
                if (name == mGate && mask == IN_CLOSE_WRITE && mGateClosed.exchange(false))
                    mGateOpened.tryAcquire(1, 10000);
            },
            Qt::DirectConnection);
        connect(sMonitor, &FileMonitor::fileEvent, this,
            [this](const QString &name, uint mask) { mEvents << describe(name, mask); });
        sThread->start();
        QMetaObject::invokeMethod(sMonitor, [] { sMonitor->doWork(); });
        QTRY_COMPARE_WITH_TIMEOUT(inotifyWatches(kReceiveDir), watchesBefore + 1, 10000);
    }

    // The watcher holds the receive directory itself, so tests only empty it.
    void cleanup()
    {
        QDir receive(kReceiveDir);
        for (const QString &entry : entries(kReceiveDir)) {
            QDir sub(receive.filePath(entry));
            if (!QFileInfo(receive.filePath(entry)).isSymLink() && sub.exists())
                sub.removeRecursively();
            else
                receive.remove(entry);
        }
        mEvents.clear();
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
        const QString path = receivedPath(name);
        const QString outside = kLpDir + QStringLiteral("/outside.txt");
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
        QVERIFY(touch(receivedPath(mGate)));
        QStringList expected = { describe(mGate, IN_CREATE), describe(mGate, IN_CLOSE_WRITE) };
        // 16-byte header and 256 bytes of name: 15 records fill most of the 4096-byte buffer.
        for (int i = 0; i < 40; ++i) {
            const QString name = QString::number(i).rightJustified(3, QLatin1Char('0'))
                + QString(248, QLatin1Char('r')) + QStringLiteral(".pdf");
            QVERIFY(writeFile(receivedPath(name), QByteArray::number(i)));
            expected << describe(name, IN_CREATE) << describe(name, IN_CLOSE_WRITE);
        }
        mGateOpened.release();
        QCOMPARE(settle(), expected);
        QVERIFY(!mGateClosed);
    }

    void missingDirectory()
    {
        const QString away = kLpDir + QStringLiteral("/obex.away");
        QCOMPARE(rename(local(kReceiveDir).constData(), local(away).constData()), 0);
        LogCapture log;
        FileMonitor monitor;
        monitor.doWork();
        QCOMPARE(rename(local(away).constData(), local(kReceiveDir).constData()), 0);
        QCOMPARE(log.count(QtCriticalMsg, "BluetoothFileMonitor", "mWatchD = -1"), 1);
    }

private:
    // Creates a marker file and waits for its close event. The kernel queues records in order,
    // so every event of what was done before is in by then; returns those and forgets them.
    QStringList settle()
    {
        const QString marker = QStringLiteral("marker-") + QString::number(++mMarkers);
        if (!touch(receivedPath(marker)))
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
        QFile::remove(receivedPath(marker));
        return before;
    }

    QStringList mEvents;
    int mMarkers = 0;
    const QString mGate = QStringLiteral("gate");
    std::atomic<bool> mGateClosed { false };
    QSemaphore mGateOpened;
};

QTEST_GUILESS_MAIN(TestFileMonitor)
#include "tst_filemonitor.moc"
