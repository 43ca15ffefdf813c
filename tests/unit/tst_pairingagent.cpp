/*
 * Checks with data tables how a device's object path is turned into its address, and which
 * property changes make a DeviceInterface emit DeviceConnected. The slot is called directly and
 * its signal counted with a spy, so no event loop has to run.
 */
#include "deviceinterface.h"
#include "devicewatcher.h"

#include <QDBusConnection>
#include <QSignalSpy>
#include <QtTest>

// Runs without any bus: reads through the proxies fail and give "" or false.
class TestPairingAgent : public QObject {
    Q_OBJECT

private slots:
    // The rows fit one rule: take what follows the last slash, drop its first four characters and
    // turn underscores into colons. The prefix is not compared with "dev_", so "service000a" gives
    // "ice000a", and the four characters of "sep1" leave nothing.
    void pathToAddress_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("address");
        QTest::newRow("device") << "/org/bluez/hci0/dev_00_11_22_33_44_55"
                                << "00:11:22:33:44:55";
        QTest::newRow("lower case kept") << "/org/bluez/hci0/dev_aa_bb_cc_dd_ee_ff"
                                         << "aa:bb:cc:dd:ee:ff";
        QTest::newRow("below a device") << "/org/bluez/hci0/dev_00_11_22_33_44_55/sep1"
                                        << "";
        QTest::newRow("long last component") << "/org/bluez/hci0/dev_00_11/service000a"
                                             << "ice000a";
        QTest::newRow("no slash") << "dev_00_11_22"
                                  << "00:11:22";
        QTest::newRow("root") << "/"
                              << "";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("prefix not checked") << "/x/abcd_e_f"
                                            << ":e:f";
    }
    void pathToAddress()
    {
        QFETCH(QString, path);
        QFETCH(QString, address);
        QCOMPARE(DeviceWatcher::pathToAddress(path), address);
    }

    // A QVariantMap is ordered by key, whatever order the braces list. Connected is reported only
    // when it is the first key: Paired sorts after it and does no harm, while Alias sorts before
    // it and hides the change.
    void connectionChange_data()
    {
        QTest::addColumn<QVariantMap>("changed");
        QTest::addColumn<bool>("reported");
        QTest::addColumn<bool>("status");
        QTest::newRow("only Connected false")
            << QVariantMap { { "Connected", false } } << true << false;
        QTest::newRow("only Connected true")
            << QVariantMap { { "Connected", true } } << true << true;
        QTest::newRow("Connected sorts before Paired")
            << QVariantMap { { "Paired", true }, { "Connected", true } } << true << true;
        QTest::newRow("Alias sorts before Connected")
            << QVariantMap { { "Alias", "x" }, { "Connected", true } } << false << false;
        QTest::newRow("only Paired") << QVariantMap { { "Paired", true } } << false << false;
        QTest::newRow("case matters") << QVariantMap { { "connected", true } } << false << false;
        QTest::newRow("nothing changed") << QVariantMap {} << false << false;
    }
    void connectionChange()
    {
        QFETCH(QVariantMap, changed);
        QFETCH(bool, reported);
        QFETCH(bool, status);
        DeviceInterface device(QStringLiteral("org.bluez"),
            QStringLiteral("/org/bluez/hci0/dev_00"), QDBusConnection::systemBus(), nullptr);
        QSignalSpy spy(&device, &DeviceInterface::DeviceConnected);
        device.PropertiesChanged(QStringLiteral("org.bluez.Device1"), changed);
        // For rows that are not reported, the status column is only a filler and is not compared.
        QCOMPARE(spy.count(), reported ? 1 : 0);
        if (reported) {
            QCOMPARE(spy.at(0).at(0).toString(), QString()); // the alias cannot be read here
            QCOMPARE(spy.at(0).at(1).toBool(), status);
        }
    }
};

QTEST_GUILESS_MAIN(TestPairingAgent)
#include "tst_pairingagent.moc"
