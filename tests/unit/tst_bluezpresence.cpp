#include "bluezpresence.h"

#include "busnames.h"

#include <QDBusConnection>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// BluezPresence on a bus daemon of the test's own, with BlueZ's name held by connections of the
// test, which serve no object: every call to "BlueZ" fails at once.
class TestBluezPresence : public QObject {
    Q_OBJECT

private slots:
    // dbus-daemon is started with fork and exec: QProcess starts a child with a clone flag that
    // qemu-user, which runs this test for the ARM builds, does not carry out.
    void initTestCase()
    {
        int out[2];
        QVERIFY(pipe2(out, O_CLOEXEC) == 0);
        mBusDaemon = fork();
        QVERIFY(mBusDaemon != -1);
        if (mBusDaemon == 0) {
            dup2(out[1], STDOUT_FILENO);
            char *const argv[]
                = { const_cast<char *>("dbus-daemon"), const_cast<char *>("--session"),
                      const_cast<char *>("--nofork"), const_cast<char *>("--nopidfile"),
                      const_cast<char *>("--print-address=1"), nullptr };
            execvp(argv[0], argv);
            _exit(127);
        }
        close(out[1]);
        QFile address;
        QVERIFY(address.open(out[0], QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
        mAddress = QString::fromUtf8(address.readLine()).trimmed();
        QVERIFY2(!mAddress.isEmpty(), "dbus-daemon gave no address");
        // Before the first use of the system bus, which the service takes from here.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", mAddress.toUtf8());
        QVERIFY(QDBusConnection::systemBus().isConnected());
    }

    void cleanupTestCase()
    {
        if (mBusDaemon > 0) {
            kill(mBusDaemon, SIGTERM);
            waitpid(mBusDaemon, nullptr, 0);
        }
    }

    // The owner watch is in place from construction, start() looks the owner up later: a change
    // in between arrives after the look-up and must not count as BlueZ leaving and coming back.
    void ownerChangeBeforeStartIsPassedOver()
    {
        QDBusConnection first = QDBusConnection::connectToBus(mAddress, QStringLiteral("first"));
        QDBusConnection second = QDBusConnection::connectToBus(mAddress, QStringLiteral("second"));
        QVERIFY(first.isConnected() && second.isConnected());
        QVERIFY(first.registerService(bluez::kService));

        BluezPresence presence([] { return QStringLiteral("embosser"); }, nullptr);
        QSignalSpy owners(&presence, &BluezPresence::ownerChanged);
        QSignalSpy ended(&presence, &BluezPresence::firstStartEnded);
        QVERIFY(first.unregisterService(bluez::kService));
        QVERIFY(second.registerService(bluez::kService));

        presence.start();
        QCOMPARE(presence.owner(), second.baseService());
        // This BlueZ has no adapter to power.
        QCOMPARE(ended.count(), 1);
        QCOMPARE(ended.at(0).at(0).toBool(), false);

        // Its leaving comes after the two changes from before start(): once it is seen, they
        // have been handled too.
        QVERIFY(second.unregisterService(bluez::kService));
        QTRY_COMPARE(owners.count(), 1);
        QCOMPARE(owners.at(0).at(0).toString(), QString());
        QCOMPARE(presence.owner(), QString());
        QCOMPARE(ended.count(), 1);
    }

private:
    pid_t mBusDaemon = -1;
    QString mAddress;
};

QTEST_GUILESS_MAIN(TestBluezPresence)
#include "tst_bluezpresence.moc"
