/*
 * Runs an ObexWatcher against a private D-Bus daemon on which the test itself plays the OBEX
 * server. FakeServer owns the server's name, exports an object manager and sends its signals,
 * while record() turns each recorded signal of the watcher into one line of mLog. A test connects
 * the log before start(), sends signals, and waits with QTRY_COMPARE until the log holds the
 * expected lines in the expected order. Line order is therefore part of what is checked, and
 * transfers appear under the numbers the watcher gives them, counted from 1. Receive and state
 * directories are made anew for each test.
 */
#include "obexwatcher.h"

#include "busnames.h"
#include "managedobjects.h"
#include "transfernotes.h"

#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A bus daemon of the test's own, at address when given; started with fork and exec, as
// QProcess's clone flag is not carried out by qemu-user, which runs this test for ARM builds.
pid_t startBus(const QString &listen, QString *address)
{
    int out[2];
    // Both ends close on exec, so the daemon inherits only the copy that dup2 puts on its standard
    // output; dup2 does not carry the close-on-exec flag over.
    if (pipe2(out, O_CLOEXEC) != 0)
        return -1;
    const QByteArray config = "--session";
    // For a given address such as unix:path=/tmp/x/bus this becomes
    // --address=unix:path=/tmp/x/bus; otherwise it stays empty, no such argument is passed, and
    // the daemon listens where its session configuration says.
    const QByteArray where = listen.isEmpty() ? QByteArray() : ("--address=" + listen).toUtf8();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        std::vector<char *> argv = { const_cast<char *>("dbus-daemon"),
            const_cast<char *>(config.constData()), const_cast<char *>("--nofork"),
            const_cast<char *>("--nopidfile"), const_cast<char *>("--print-address=1") };
        if (!where.isEmpty())
            argv.push_back(const_cast<char *>(where.constData()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when exec fails. _exit skips the exit handlers and buffers copied from the
        // test process, and closing the pipe lets the parent's read end with an empty address.
        _exit(127);
    }
    // The parent must give up its own write end, or readLine below would wait forever if the
    // daemon died without printing a line.
    close(out[1]);
    QFile printed;
    // Blocks until the daemon has printed its address, which also means that it is listening by
    // the time this function returns. The handle closes with the QFile. If fork or exec failed,
    // the line is empty, and callers check for that.
    printed.open(out[0], QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    *address = QString::fromUtf8(printed.readLine()).trimmed();
    return pid;
}

// Ends a daemon and waits until it is gone, so that no zombie stays behind and its address is no
// longer served when this returns.
void stopBus(pid_t pid)
{
    // -1 stands for no daemon. Passed on to kill, it would signal every process the user may
    // signal, and 0 would signal the test's own process group.
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

// A bus daemon stopped whichever way the test ends.
struct BusDaemon {
    // Whoever stops the daemon earlier must put pid back to -1, as aLostBusIsFoundAgain does with
    // std::exchange; otherwise this would signal a process id that may have been reused.
    ~BusDaemon() { stopBus(pid); }
    pid_t pid = -1;
};

// Properties of a session object. Only Root varies between tests, as it decides whether the
// session's transfers belong to the watched directory.
QVariantMap session(const QString &root)
{
    return { { QStringLiteral("Source"), QStringLiteral("00:AA:01:00:00:00") },
        { QStringLiteral("Destination"), QStringLiteral("00:AA:01:01:00:01") },
        { QStringLiteral("Root"), root } };
}

// Properties of a transfer that has just appeared. There is no Size here: a test adds it when the
// server is to declare one. The path is wrapped as a QDBusObjectPath and the count as a quint64 so
// that they travel as D-Bus types o and t rather than as a string and an int.
QVariantMap transfer(const QString &session, const QString &status = QStringLiteral("queued"))
{
    return { { QStringLiteral("Status"), status },
        { QStringLiteral("Session"), QVariant::fromValue(QDBusObjectPath(session)) },
        { QStringLiteral("Transferred"), QVariant::fromValue(quint64(0)) } };
}
} // namespace

// The OBEX server's object manager, played by the test: its objects, and its reads held when
// asked to (as the real server answers only between its writes).
class FakeObjectManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.DBus.ObjectManager")

public:
    ManagedObjectMap objects;
    // While set, reads are collected in heldReads instead of being answered, which lets a test
    // send signals between the watcher's question and its answer.
    bool holdReads = false;
    QList<QDBusMessage> heldReads;

public slots:
    // QtDBus fills in the trailing QDBusMessage parameter itself; it is not part of the method's
    // D-Bus signature, so callers pass no argument.
    ManagedObjectMap GetManagedObjects(const QDBusMessage &message)
    {
        if (holdReads) {
            // Tells QtDBus not to send the return value as a reply. The value returned below is
            // then dropped, and the caller waits until answerHeldReads() replies to the stored
            // message.
            message.setDelayedReply(true);
            heldReads.append(message);
        }
        return objects;
    }
};

// The server's side of the bus: its name, its objects and its signals.
class FakeServer {
public:
    // Each server has a connection of its own and so a unique bus name of its own. The connection
    // name must differ between servers alive at once, because connectToBus hands back the existing
    // connection for a name already in use. Owning the service is left to own(), so that a watcher
    // can be started before its server appears.
    FakeServer(const QString &address, const QString &name)
        : mBus(QDBusConnection::connectToBus(address, name))
    {
        // The object is exported before own() can be called, so a watcher that reads as soon as
        // the service name appears finds it. The interface name comes from the class info of
        // FakeObjectManager.
        mBus.registerObject(obex::kObjectManagerPath, &manager, QDBusConnection::ExportAllSlots);
    }
    ~FakeServer() { QDBusConnection::disconnectFromBus(mBus.name()); }

    bool own() { return mBus.registerService(obex::kService); }
    bool disown() { return mBus.unregisterService(obex::kService); }
    // As the watcher names the server: its bus's id and its connection.
    QString instance() const
    {
        // A blocking call to the bus daemon, so the result is right only while this connection is
        // up. It gives text such as "0f3a :1.7": the id tells one daemon from another, and the
        // unique name tells connections on the same daemon apart.
        const QDBusMessage id = mBus.call(QDBusMessage::createMethodCall(
            dbus::kService, dbus::kPath, dbus::kService, QStringLiteral("GetId")));
        return id.arguments().value(0).toString() + QLatin1Char(' ') + mBus.baseService();
    }

    // Announces one object with one interface. Signals from one connection arrive in the order
    // they were sent, and the tests rely on that when they send several without waiting in
    // between.
    void added(const QString &path, const QString &interface, const QVariantMap &properties)
    {
        // InterfacesAdded comes from the object manager's path; the new object's path is its first
        // argument, not the path the signal is sent from.
        QDBusMessage signal = QDBusMessage::createSignal(obex::kObjectManagerPath,
            dbus::kObjectManagerInterface, QStringLiteral("InterfacesAdded"));
        signal << QVariant::fromValue(QDBusObjectPath(path))
               << QVariant::fromValue(InterfaceMap { { interface, properties } });
        mBus.send(signal);
    }
    void removed(const QString &path, const QString &interface)
    {
        QDBusMessage signal = QDBusMessage::createSignal(obex::kObjectManagerPath,
            dbus::kObjectManagerInterface, QStringLiteral("InterfacesRemoved"));
        // Sends interface names only, without properties, so a removal says nothing about how a
        // transfer went.
        signal << QVariant::fromValue(QDBusObjectPath(path)) << QStringList { interface };
        mBus.send(signal);
    }
    // Unlike the two above, this signal is sent from the changed object's own path. Only the
    // properties passed in are told, and the empty list says that none were invalidated.
    void changed(const QString &path, const QVariantMap &properties)
    {
        QDBusMessage signal = QDBusMessage::createSignal(
            path, dbus::kPropertiesInterface, QStringLiteral("PropertiesChanged"));
        signal << obex::kTransferInterface << properties << QStringList();
        mBus.send(signal);
    }
    void answerHeldReads()
    {
        // The reply carries the objects as they are now, not as they were when the read came in,
        // so a test may change them in between.
        for (const QDBusMessage &read : qAsConst(manager.heldReads))
            mBus.send(read.createReply(QVariant::fromValue(manager.objects)));
        // A call may be answered once; without this a second use would reply to the same messages
        // again.
        manager.heldReads.clear();
    }

    FakeObjectManager manager;

private:
    QDBusConnection mBus;
};

class TestObexWatcher : public QObject {
    Q_OBJECT

private slots:
    // The map types must be registered before the first signal or reply that carries them, or
    // QtDBus cannot marshal them. The daemon started here serves the tests that do not bring a bus
    // of their own.
    void initTestCase()
    {
        qDBusRegisterMetaType<InterfaceMap>();
        qDBusRegisterMetaType<ManagedObjectMap>();
        mBusDaemon = startBus(QString(), &mAddress);
        QVERIFY2(!mAddress.isEmpty(), "dbus-daemon gave no address");
    }

    void cleanupTestCase() { stopBus(mBusDaemon); }

    // Each test's receive directory, the Root of the server's sessions into it.
    void init()
    {
        mLog.clear();
        // Assigning a new directory through the optional gives each test an empty one, so files
        // left open or written by an earlier test cannot be taken for a transfer's file.
        mDir.emplace(QStringLiteral("/tmp/obexroot-XXXXXX"));
        mRoot = mDir->path();
        mStateDir.emplace(QStringLiteral("/tmp/obexstate-XXXXXX"));
        mState = mStateDir->path();
    }
    void cleanup()
    {
        mDir.reset();
        mStateDir.reset();
    }

    // A whole push as the real server tells it, and one into another directory beside it.
    void followsTheTransfersOfItsDirectory()
    {
        FakeServer server(mAddress, QStringLiteral("whole"));
        QVERIFY(server.own());
        ObexWatcher watcher(mAddress, mRoot, mState);
        record(watcher);
        watcher.start();
        QTRY_COMPARE(mLog, QStringList({ QStringLiteral("looking"), settled(server) }));

        // This Root ends in a slash while the watcher was given the directory without one; both
        // must count as the same directory.
        server.added(QStringLiteral("/org/bluez/obex/server/session1"), obex::kSessionInterface,
            session(mRoot + QLatin1Char('/')));
        // The Root here is the parent of the receive directory, which must not match. Its
        // transfer0 is sent first, yet the log expects number 1 for the transfer of session1, so
        // the foreign one neither shows nor uses up a number.
        server.added(QStringLiteral("/org/bluez/obex/server/session2"), obex::kSessionInterface,
            session(QStringLiteral("/tmp")));
        server.added(QStringLiteral("/org/bluez/obex/server/session2/transfer0"),
            obex::kTransferInterface, transfer(QStringLiteral("/org/bluez/obex/server/session2")));
        const QString path = QStringLiteral("/org/bluez/obex/server/session1/transfer1");
        server.added(path, obex::kTransferInterface,
            transfer(QStringLiteral("/org/bluez/obex/server/session1")));
        server.changed(path,
            { { QStringLiteral("Size"), QVariant::fromValue(quint64(204800)) },
                { QStringLiteral("Status"), QStringLiteral("active") },
                { QStringLiteral("Transferred"), QVariant::fromValue(quint64(625)) } });
        // Progress alone adds no line to the log.
        server.changed(
            path, { { QStringLiteral("Transferred"), QVariant::fromValue(quint64(197095)) } });
        // The count falls back to 0 in the same signal that says complete. The transfer still has
        // to end as complete, so the verdict rests on Status and not on the count.
        server.changed(path,
            { { QStringLiteral("Transferred"), QVariant::fromValue(quint64(0)) },
                { QStringLiteral("Status"), QStringLiteral("complete") } });
        // The removal follows the verdict, and the expected log has a single end for the transfer.
        server.removed(path, obex::kTransferInterface);
        QTRY_COMPARE(mLog,
            QStringList({ QStringLiteral("looking"), settled(server), begun(server, 1, path),
                QStringLiteral("active 1 204800"), QStringLiteral("ended 1 complete") }));
    }

    // Once a transfer is active, the files of the receive directory open for writing: the
    // transfer's is one of them. Rows: the files opened before "active" (name:bytes), those
    // closed once the look was seen, the declared size, and what is reported.
    void looksForTheTransfersFile_data()
    {
        // The entries of open are written as name:bytes, so "doc.pdf:625" makes a file of 625
        // bytes. An empty reported list means that no look is to be announced.
        QTest::addColumn<QStringList>("open");
        QTest::addColumn<QStringList>("closedAfterLook");
        QTest::addColumn<qlonglong>("size");
        QTest::addColumn<QStringList>("reported");
        QTest::newRow("its file alone") << QStringList { QStringLiteral("doc.pdf:625") }
                                        << QStringList { QStringLiteral("doc.pdf") } << 1000LL
                                        << QStringList { QStringLiteral("looked 1 doc.pdf") };
        QTest::newRow("two open: both, on a second look")
            << QStringList { QStringLiteral("a.pdf:625"), QStringLiteral("b.pdf:10") }
            << QStringList { QStringLiteral("a.pdf"), QStringLiteral("b.pdf") } << 1000LL
            << QStringList { QStringLiteral("looked 1 a.pdf,b.pdf") };
        // 2000 bytes on disk exceed the 1000 declared, so this file cannot be the transfer's and
        // no "looked" line may appear.
        QTest::newRow("larger than declared: not it")
            << QStringList { QStringLiteral("big.pdf:2000") } << QStringList() << 1000LL
            << QStringList();
    }

    void looksForTheTransfersFile()
    {
        QFETCH(QStringList, open);
        QFETCH(QStringList, closedAfterLook);
        QFETCH(qlonglong, size);
        QFETCH(QStringList, reported);
        FakeServer server(mAddress, QStringLiteral("looks"));
        QVERIFY(server.own());
        ObexWatcher watcher(mAddress, mRoot, mState);
        record(watcher);
        watcher.start();
        QTRY_COMPARE(mLog, QStringList({ QStringLiteral("looking"), settled(server) }));
        // Drops the two start lines, so that from here index 0 is "begun", index 1 "active" and
        // index 2 the look, if there is one.
        mLog.clear();
        // Holds the files open for as long as the test needs them; a QFile cannot be copied, hence
        // the pointers.
        std::map<QString, std::unique_ptr<QFile>> files;
        for (const QString &entry : open) {
            const QStringList parts = entry.split(QLatin1Char(':'));
            auto file = std::make_unique<QFile>(mRoot + QLatin1Char('/') + parts.at(0));
            QVERIFY(file->open(QIODevice::WriteOnly));
            QVERIFY(file->write(QByteArray(parts.at(1).toInt(), 'x')) == parts.at(1).toInt());
            // Without the flush the bytes could still be in QFile's buffer and the size seen from
            // outside would be too small.
            QVERIFY(file->flush());
            files[parts.at(0)] = std::move(file);
        }
        const QString sessionPath = QStringLiteral("/org/bluez/obex/server/session1");
        const QString path = sessionPath + QStringLiteral("/transfer0");
        server.added(sessionPath, obex::kSessionInterface, session(mRoot));
        server.added(path, obex::kTransferInterface, transfer(sessionPath));
        server.changed(path,
            { { QStringLiteral("Size"), QVariant::fromValue(quint64(size)) },
                { QStringLiteral("Status"), QStringLiteral("active") },
                { QStringLiteral("Transferred"), QVariant::fromValue(quint64(625)) } });
        // A look that finds nothing now is made again as the transfer goes on.
        server.changed(
            path, { { QStringLiteral("Transferred"), QVariant::fromValue(quint64(900)) } });
        // Two lines, begun and active, and a third when a look is expected. The files must stay
        // open until then, since the look considers files open for writing.
        QTRY_COMPARE(mLog.size(), 2 + int(!reported.isEmpty()));
        for (const QString &name : closedAfterLook)
            files[name]->close();
        server.changed(path, { { QStringLiteral("Status"), QStringLiteral("complete") } });
        QTRY_COMPARE(mLog.last(), QStringLiteral("ended 1 complete"));
        // Takes what lies between "active" and "ended". With a look the log has 4 lines and mid(2,
        // 1) is that line; without one it has 3 and mid(2, 0) is empty.
        QCOMPARE(mLog.mid(2, mLog.size() - 3), reported);
    }

    // The notes: those of a stop handed on at start and kept; one for a transfer whose file is
    // found alone, durable at once, whole at the server's "complete", gone once settled.
    void keepsTheNotes()
    {
        // Opens the same state directory as the watcher, so each read below shows what is really
        // on disk and not what the watcher holds in memory.
        const TransferNotes notes(QFile::encodeName(mState));
        // A note from an earlier run, of an instance that is not on this bus. The values are the
        // instance, path, file name, declared size, whether it completed, when it began and the
        // boot time.
        const TransferLedger::Note before { QStringLiteral("0f :1.9"),
            QStringLiteral("/org/bluez/obex/server/session4/transfer3"), "old.pdf", 10, false, 1000,
            900 };
        // Has to be on disk before the watcher starts, as it stands for what a previous stop left.
        QVERIFY(notes.write({ before }));
        FakeServer server(mAddress, QStringLiteral("notes"));
        QVERIFY(server.own());
        // On the heap so that the test can destroy it in the middle and look at the directory
        // afterwards.
        auto watcher = std::make_unique<ObexWatcher>(mAddress, mRoot, mState);
        std::vector<TransferLedger::Note> found;
        // Connected before start(), and compared without waiting once the log shows the server
        // settled: the found notes must have been handed on by then.
        connect(watcher.get(), &ObexWatcher::notesFound, this,
            [&found](const std::vector<TransferLedger::Note> &n) { found = n; });
        record(*watcher);
        const qint64 started = QDateTime::currentMSecsSinceEpoch();
        watcher->start();
        QTRY_COMPARE(mLog, QStringList({ QStringLiteral("looking"), settled(server) }));
        QCOMPARE(found, std::vector<TransferLedger::Note> { before });
        // The server's own note, from when it was first followed, before any transfer.
        QTRY_COMPARE(int(notes.read().size()), 2);
        const TransferLedger::Note followed = notes.read().back();
        // Clock values cannot be foretold, so they are checked against bounds here and then copied
        // into the expected note, which leaves the other fields for the exact comparison.
        QVERIFY(followed.begun >= started && followed.boot > 0 && followed.boot < started);
        // The server's own note has "/" in place of a transfer's path, no file name, and -1 for a
        // size not known.
        QCOMPARE(followed,
            (TransferLedger::Note { server.instance(), QStringLiteral("/"), {}, -1, false,
                followed.begun, followed.boot }));

        QFile file(mRoot + QStringLiteral("/doc.pdf"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(QByteArray(625, 'x')) == 625 && file.flush());
        const QString sessionPath = QStringLiteral("/org/bluez/obex/server/session1");
        const QString path = sessionPath + QStringLiteral("/transfer0");
        const qint64 queued = QDateTime::currentMSecsSinceEpoch();
        server.added(sessionPath, obex::kSessionInterface, session(mRoot));
        server.added(path, obex::kTransferInterface, transfer(sessionPath));
        // Durable from the moment the server queues it, nameless while its file is not found.
        QTRY_COMPARE(int(notes.read().size()), 3);
        TransferLedger::Note noted = notes.read().back();
        QVERIFY(noted.begun >= queued && noted.begun <= QDateTime::currentMSecsSinceEpoch());
        // Still without name and size, though doc.pdf is already open: the transfer is only
        // queued, and the look comes with "active". The boot time is the same as in the server's
        // note.
        QCOMPARE(noted,
            (TransferLedger::Note {
                server.instance(), path, {}, -1, false, noted.begun, followed.boot }));
        server.changed(path,
            { { QStringLiteral("Size"), QVariant::fromValue(quint64(1000)) },
                { QStringLiteral("Status"), QStringLiteral("active") } });
        QTRY_COMPARE(mLog.last(), QStringLiteral("looked 1 doc.pdf"));
        noted.name = "doc.pdf";
        noted.size = 1000;
        // The look fills in name and size in the existing note; begun stays as it was, and the
        // order of the notes does not change.
        QTRY_COMPARE(notes.read(), std::vector<TransferLedger::Note>({ before, followed, noted }));
        file.close();
        server.changed(path, { { QStringLiteral("Status"), QStringLiteral("complete") } });
        QTRY_COMPARE(mLog.last(), QStringLiteral("ended 1 complete"));
        TransferLedger::Note whole = noted;
        whole.complete = true;
        QTRY_VERIFY(notes.read() == std::vector<TransferLedger::Note>({ before, followed, whole }));
        // A note is found by instance and path together. The one from before the start is dropped
        // in the same way below, though its instance is not on the bus.
        watcher->noteSettled(noted.instance, noted.path);
        QTRY_VERIFY(notes.read() == std::vector<TransferLedger::Note>({ before, followed }));
        watcher->noteSettled(before.instance, before.path);
        QTRY_VERIFY(notes.read() == std::vector<TransferLedger::Note> { followed });
        // A stop: what was made meanwhile is as the server wrote it.
        watcher.reset();
        // Checked without waiting: the note of the server must be gone from the disk by the time
        // the watcher's destructor returns.
        QVERIFY(notes.read().empty());
    }

    // A transfer cut short, one that vanishes without a verdict, one without a declared size,
    // and the server going with one under way: all end, in error but the complete one.
    void everyTransferEnds()
    {
        FakeServer server(mAddress, QStringLiteral("ends"));
        QVERIFY(server.own());
        ObexWatcher watcher(mAddress, mRoot, mState);
        record(watcher);
        watcher.start();
        QTRY_COMPARE(mLog, QStringList({ QStringLiteral("looking"), settled(server) }));
        const QString sessionPath = QStringLiteral("/org/bluez/obex/server/session1");
        server.added(sessionPath, obex::kSessionInterface, session(mRoot));
        const auto path = [&](int n) { return sessionPath + QStringLiteral("/transfer%1").arg(n); };
        for (int n = 1; n <= 4; ++n)
            server.added(path(n), obex::kTransferInterface, transfer(sessionPath));
        // Four different ends: transfer 1 reports an error, 2 is removed with no verdict, 3 runs
        // to complete without declaring a size and so shows as -1, and 4 is left queued until the
        // server goes.
        server.changed(path(1), { { QStringLiteral("Status"), QStringLiteral("error") } });
        server.removed(path(2), obex::kTransferInterface);
        server.changed(path(3), { { QStringLiteral("Status"), QStringLiteral("active") } });
        server.changed(path(3), { { QStringLiteral("Status"), QStringLiteral("complete") } });
        // Two start lines, four begun, two ended in error, and the active and ended of transfer 3
        // make 10. Waiting for them keeps the loss of the server from overtaking the earlier
        // signals.
        QTRY_COMPARE(mLog.size(), 10);
        // Giving up the name is enough for the server to count as gone, although its connection
        // stays up. Transfer 4 must end before "settled -" is reported.
        QVERIFY(server.disown());
        QTRY_COMPARE(mLog,
            QStringList({ QStringLiteral("looking"), settled(server), begun(server, 1, path(1)),
                begun(server, 2, path(2)), begun(server, 3, path(3)), begun(server, 4, path(4)),
                QStringLiteral("ended 1 error"), QStringLiteral("ended 2 error"),
                QStringLiteral("active 3 -1"), QStringLiteral("ended 3 complete"),
                QStringLiteral("ended 4 error"), QStringLiteral("settled -") }));
    }

    // Another connection speaking as the server is not heard.
    void onlyTheServerSpeaks()
    {
        FakeServer server(mAddress, QStringLiteral("owner"));
        FakeServer impostor(mAddress, QStringLiteral("impostor"));
        QVERIFY(server.own());
        ObexWatcher watcher(mAddress, mRoot, mState);
        record(watcher);
        watcher.start();
        QTRY_COMPARE(mLog, QStringList({ QStringLiteral("looking"), settled(server) }));
        const QString sessionPath = QStringLiteral("/org/bluez/obex/server/session1");
        // The same session path and Root as the server uses below, so only the sender tells the
        // two apart. Had the impostor been heard, its transfer0 would have been number 1.
        impostor.added(sessionPath, obex::kSessionInterface, session(mRoot));
        impostor.added(sessionPath + QStringLiteral("/transfer0"), obex::kTransferInterface,
            transfer(sessionPath));
        // The server's own signal comes after the impostor's: once it is seen, they were too.
        server.added(sessionPath, obex::kSessionInterface, session(mRoot));
        server.added(sessionPath + QStringLiteral("/transfer1"), obex::kTransferInterface,
            transfer(sessionPath));
        QTRY_COMPARE(mLog,
            QStringList({ QStringLiteral("looking"), settled(server),
                begun(server, 1, sessionPath + QStringLiteral("/transfer1")) }));
    }

    // A server that appears with a transfer under way: files wait until its objects are read;
    // what its signals said meanwhile counts, and an object listed again is not reported twice.
    void aServerFoundWithTransfersUnderWay()
    {
        FakeServer server(mAddress, QStringLiteral("found"));
        ObexWatcher watcher(mAddress, mRoot, mState);
        record(watcher);
        watcher.start();
        // The server is connected but does not own its name yet, so the search settles with no
        // instance.
        QTRY_COMPARE(mLog, QStringList({ QStringLiteral("looking"), QStringLiteral("settled -") }));

        const QString sessionPath = QStringLiteral("/org/bluez/obex/server/session1");
        const QString active = sessionPath + QStringLiteral("/transfer0");
        const QString ended = sessionPath + QStringLiteral("/transfer1");
        QVariantMap underWay = transfer(sessionPath, QStringLiteral("active"));
        underWay.insert(QStringLiteral("Size"), QVariant::fromValue(quint64(500)));
        server.manager.objects
            = { { QDBusObjectPath(sessionPath), { { obex::kSessionInterface, session(mRoot) } } },
                  { QDBusObjectPath(active), { { obex::kTransferInterface, underWay } } },
                  { QDBusObjectPath(ended),
                      { { obex::kTransferInterface,
                          transfer(sessionPath, QStringLiteral("complete")) } } } };
        // Set before the name is taken, or the first read could be answered before the test has
        // sent its signals.
        server.manager.holdReads = true;
        QVERIFY(server.own());
        QTRY_COMPARE(mLog,
            QStringList({ QStringLiteral("looking"), QStringLiteral("settled -"),
                QStringLiteral("looking") }));
        QTRY_COMPARE(server.manager.heldReads.size(), 1);
        // Said before the read is answered.
        server.added(sessionPath, obex::kSessionInterface, session(mRoot));
        server.added(ended, obex::kTransferInterface, transfer(sessionPath));
        // The transfer called ended is begun and completed by signals alone, while the held
        // listing also has it, as complete. The listing must not bring it up again.
        server.changed(ended, { { QStringLiteral("Status"), QStringLiteral("complete") } });
        // The three lines so far plus the begun and ended of transfer 1. The other transfer is
        // known only from the listing, so nothing about it can be logged yet.
        QTRY_COMPARE(mLog.size(), 5);
        server.answerHeldReads();
        // From the answer come number 2 and its declared 500 bytes, and "settled" is last: it may
        // be said only after the listed transfers have been reported.
        QTRY_COMPARE(mLog,
            QStringList(
                { QStringLiteral("looking"), QStringLiteral("settled -"), QStringLiteral("looking"),
                    begun(server, 1, ended), QStringLiteral("ended 1 complete"),
                    begun(server, 2, active), QStringLiteral("active 2 500"), settled(server) }));
    }

    // The bus itself goes and comes back at its address: the server on it is found again.
    void aLostBusIsFoundAgain()
    {
        QTemporaryDir dir(QStringLiteral("/tmp/obexwatch-XXXXXX"));
        const QString listen = QStringLiteral("unix:path=") + dir.path() + QStringLiteral("/bus");
        QString address;
        // Declared after the directory and before the watcher. Destruction runs the other way, so
        // the watcher goes first, then the daemon, and the directory with its socket last.
        BusDaemon daemon { startBus(listen, &address) };
        QVERIFY(!address.isEmpty());
        // Given the fixed listen address, which holds for both daemons, while address is
        // overwritten with what the second one prints.
        ObexWatcher watcher(listen, mRoot, mState);
        record(watcher);
        {
            FakeServer server(address, QStringLiteral("before"));
            QVERIFY(server.own());
            watcher.start();
            QTRY_COMPARE(mLog, QStringList({ QStringLiteral("looking"), settled(server) }));
            const QString sessionPath = QStringLiteral("/org/bluez/obex/server/session1");
            server.added(sessionPath, obex::kSessionInterface, session(mRoot));
            server.added(sessionPath + QStringLiteral("/transfer0"), obex::kTransferInterface,
                transfer(sessionPath));
            QTRY_COMPARE(mLog.size(), 3);
            // The pid is set to -1 as the daemon is stopped, so an early return from a failed
            // check does not make the BusDaemon destructor stop it again.
            stopBus(std::exchange(daemon.pid, -1));
            // Skips looking, settled and begun. The transfer under way ends in error when the bus
            // goes, before the server is reported as gone.
            QTRY_COMPARE(mLog.mid(3),
                QStringList({ QStringLiteral("ended 1 error"), QStringLiteral("settled -") }));
        }
        mLog.clear();
        daemon.pid = startBus(listen, &address);
        FakeServer server(address, QStringLiteral("after"));
        QVERIFY(server.own());
        // Twice the five seconds QTRY_COMPARE allows, to leave the watcher room to connect again
        // on its own; start() is not called a second time.
        QTRY_COMPARE_WITH_TIMEOUT(
            mLog, QStringList({ QStringLiteral("looking"), settled(server) }), 10000);
    }

    void noBusAtAll_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("none named") << QString();
        QTest::newRow("nothing listening") << QStringLiteral("unix:path=/nonexistent/obex-bus");
    }

    void noBusAtAll()
    {
        QFETCH(QString, address);
        ObexWatcher watcher(address, mRoot, mState);
        record(watcher);
        watcher.start();
        // Compared without running the event loop: with no bus to reach, start() must report this
        // before it returns, so that nobody waits for a server.
        QCOMPARE(mLog.last(), QStringLiteral("settled -"));
    }

private:
    // Has to be called before start(), as some signals can come from within it. The connections
    // end with the watcher, so a test may destroy it while the log lives on.
    void record(ObexWatcher &watcher)
    {
        connect(&watcher, &ObexWatcher::lookingForServer, this,
            [this] { mLog << QStringLiteral("looking"); });
        connect(&watcher, &ObexWatcher::serverSettled, this, [this](const QString &instance) {
            mLog << QStringLiteral("settled ")
                    + (instance.isEmpty() ? QStringLiteral("-") : instance);
        });
        connect(&watcher, &ObexWatcher::transferBegun, this,
            [this](quint64 id, const QString &instance, const QString &path) {
                // Instance and path go in with one arg call, so that a percent sign in the first
                // is not taken as the place of the second. A line reads like "begun 1 0f3a :1.7
                // /org/bluez/obex/server/session1/transfer1".
                mLog << QStringLiteral("begun %1 %2 %3").arg(id).arg(instance, path);
            });
        connect(&watcher, &ObexWatcher::transferActive, this, [this](quint64 id, qint64 size) {
            mLog << QStringLiteral("active %1 %2").arg(id).arg(size);
        });
        connect(&watcher, &ObexWatcher::transferLooked, this,
            [this](quint64 id, const QList<QByteArray> &names) {
                QStringList files;
                for (const QByteArray &name : names)
                    files << QString::fromUtf8(name);
                mLog << QStringLiteral("looked %1 %2").arg(id).arg(files.join(QLatin1Char(',')));
            });
        connect(&watcher, &ObexWatcher::transferEnded, this, [this](quint64 id, bool complete) {
            mLog << QStringLiteral("ended %1 %2").arg(id).arg(complete ? "complete" : "error");
        });
    }

    // The expected line for a settled server. It asks the bus for the instance, so it can be used
    // only while that server is connected; a lost server is written out as "settled -".
    static QString settled(const FakeServer &server)
    {
        return QStringLiteral("settled ") + server.instance();
    }
    static QString begun(const FakeServer &server, int id, const QString &path)
    {
        return QStringLiteral("begun %1 %2 %3").arg(id).arg(server.instance(), path);
    }

    pid_t mBusDaemon = -1;
    QString mAddress;
    // What the watcher reported in the current test, oldest first. Some tests clear it midway and
    // count lines from there.
    QStringList mLog;
    std::optional<QTemporaryDir> mDir;
    QString mRoot;
    std::optional<QTemporaryDir> mStateDir;
    QString mState;
};

// Provides a QCoreApplication and its event loop, which QtDBus needs for signals and replies,
// without requiring a display.
QTEST_GUILESS_MAIN(TestObexWatcher)
#include "tst_obexwatcher.moc"
