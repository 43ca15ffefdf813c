#pragma once

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QLoggingCategory>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantMap>

typedef QMap<QString, QVariantMap> InterfaceMap;
typedef QMap<QDBusObjectPath, InterfaceMap> ManagedObjectMap;

// The pairing agent and its bus face.
Q_DECLARE_LOGGING_CATEGORY(lcAgent)

class PairingAgent : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.bluez.Agent1")

public:
    PairingAgent();

    void initDevices();

    // BlueZ left the bus or came back: the held call is forgotten unanswered, as its caller
    // is gone, and a path that a proxy watches already is not watched twice when the new
    // BlueZ first announces it.
    void bluezChanged();

signals:
    void ConnectionStatus(const QString &device, bool status);
    void TransferComplete(const QString &file);
    void RequestUserPin();
    void RequestUserConfirmation(uint passkey);
    void BluetoothDevices(const QVariantMap &devs);

private slots:
    void interfaceAdded(const QDBusObjectPath &path, const QVariantMap &args);
    void deviceConnected(const QString &devName, bool status);

public slots:
    void Release();
    QString RequestPinCode(const QDBusObjectPath &device, const QDBusMessage &msg);
    void DisplayPinCode(
        const QDBusObjectPath &device, const QString &pincode, const QDBusMessage &msg);
    int RequestPasskey(const QDBusObjectPath &device, const QDBusMessage &msg);
    void DisplayPasskey(
        const QDBusObjectPath &device, quint32 passkey, quint16 entered, const QDBusMessage &msg);
    void RequestConfirmation(
        const QDBusObjectPath &device, quint32 passkey, const QDBusMessage &msg);
    void RequestAuthorization(const QDBusObjectPath &device, const QDBusMessage &msg);
    void AuthorizeService(
        const QDBusObjectPath &device, const QString &uuid, const QDBusMessage &msg);
    void Cancel(const QDBusMessage &msg);
    void userConfirmation(bool confirm);
    void userSuppliedPin(bool confirm, const QString &pin);
    void getDevices();

private:
    friend class TestPairingAgent;

    void holdRequest(const QDBusMessage &msg);
    void answerPendingRequest(bool confirm, const QVariant &value);
    void watchDevice(const QString &path);
    static QString pathToAddress(const QString &path);

    QDBusMessage mPendingRequest;
    QMap<QString, QString> mDevices;
    QSet<QString> mWatchedPaths;
    QSet<QString> mAwaitingReannouncement;
};
