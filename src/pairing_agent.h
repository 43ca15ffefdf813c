#pragma once

#include "pairingrequests.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QVariantMap>

class BluezPresence;
class DeviceWatcher;

class PairingAgent : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.bluez.Agent1")

public:
    // Its devices are those that bluez reports.
    explicit PairingAgent(const BluezPresence *bluez);

    // The requests held for the user interface, with their ids and ends.
    PairingRequests *requests() const { return mRequests; }
    // The user's answer, given by the connection by: sent to the held call (if one was held),
    // which ends the open request.
    void answer(bool confirm, const QVariant &value, const QString &by);
    // The device at path is gone from BlueZ: it is in no announcement from now on.
    void deviceRemoved(const QString &path);

signals:
    void ConnectionStatus(const QString &device, bool status);
    void TransferComplete(const QString &file);
    void RequestUserPin();
    void RequestUserConfirmation(uint passkey);
    void BluetoothDevices(const QVariantMap &devs);

private slots:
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
    // by: the connection that answered, for the end of the request.
    void userConfirmation(bool confirm, const QString &by = QString());
    void userSuppliedPin(bool confirm, const QString &pin, const QString &by = QString());
    void getDevices();

private:
    void bluezChanged();
    void holdRequest(const QDBusMessage &msg, PairingRequests::Kind kind,
        const QDBusObjectPath &device, uint passkey);

    QDBusMessage mPendingRequest;
    DeviceWatcher *mDevices;
    PairingRequests *mRequests;
};
