#include "bluezpresence.h"

#include "busnames.h"

#include <QDBusConnection>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

// BluezPresence on a bus daemon of the test's own, with BlueZ's name held by connections of the
// test, which serve no object: every call to "BlueZ" fails at once.
class TestBluezPresence : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        mBusDaemon.start(QStringLiteral("dbus-daemon"),
            { QStringLiteral("--session"), QStringLiteral("--nofork"),
                QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1") });
        QVERIFY2(mBusDaemon.waitForStarted(), qPrintable(mBusDaemon.errorString()));
        while (!mBusDaemon.canReadLine())
            QVERIFY(mBusDaemon.waitForReadyRead());
        mAddress = QString::fromUtf8(mBusDaemon.readLine()).trimmed();
        // Before the first use of the system bus, which the service takes from here.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", mAddress.toUtf8());
        QVERIFY(QDBusConnection::systemBus().isConnected());
    }

    void cleanupTestCase()
    {
        mBusDaemon.kill();
        mBusDaemon.waitForFinished();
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
    QProcess mBusDaemon;
    QString mAddress;
};

QTEST_GUILESS_MAIN(TestBluezPresence)
#include "tst_bluezpresence.moc"
