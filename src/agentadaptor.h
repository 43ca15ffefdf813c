/*
 * Declares the D-Bus face of PairingAgent. QtDBus exports the public slots and signals under the
 * interface named in Q_CLASSINFO, so their names and parameter types are the protocol that BlueZ
 * and user interfaces depend on. Calls come in through the slots, and events leave through the
 * signals.
 */
#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QString>
#include <QVariantMap>

class BluetoothAdapterInterface;
class BluezPresence;
class PairingAgent;

class AgentAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.bluez.Agent1")

public:
    // Agent calls are taken only from the connection that bluez names as BlueZ's.
    AgentAdaptor(PairingAgent *agent, const BluezPresence *bluez);

public slots:
    // From here to Cancel() the slots serve BlueZ alone; msg, which QtDBus fills in, gives the
    // sender to check.
    void Release(const QDBusMessage &msg);
    QString RequestPinCode(const QDBusObjectPath &device, const QDBusMessage &msg);
    void DisplayPinCode(
        const QDBusObjectPath &device, const QString &pincode, const QDBusMessage &msg);
    int RequestPasskey(const QDBusObjectPath &device, const QDBusMessage &msg);
    void DisplayPasskey(
        const QDBusObjectPath &device, uint passkey, ushort entered, const QDBusMessage &msg);
    void RequestConfirmation(const QDBusObjectPath &device, uint passkey, const QDBusMessage &msg);
    void RequestAuthorization(const QDBusObjectPath &device, const QDBusMessage &msg);
    void AuthorizeService(
        const QDBusObjectPath &device, const QString &uuid, const QDBusMessage &msg);
    void Cancel(const QDBusMessage &msg);
    void SetDiscoverable(bool mode);
    // msg names the user interface that answered; it is not part of the call on the bus.
    void userConfirmation(bool confirm, const QDBusMessage &msg);
    void userSuppliedPin(bool confirm, const QString &pin, const QDBusMessage &msg);
    // Asks BlueZ at each call, and gives false also when it does not answer.
    bool getPower();
    void setPower(bool state);
    void forgetDevice(const QString &btaddr);
    void getDevices();

signals:
    void TransferComplete(const QString &file);
    void ConnectionStatus(const QString &device, bool status);
    void RequestUserPin();
    void RequestUserConfirmation(uint passkey);
    void BluetoothDevices(const QVariantMap &);
    // Not relayed from the agent: setPower() emits it.
    void PowerStateChanged(bool state);

private:
    PairingAgent *agent() const;
    bool isFromBluez(const QDBusMessage &msg);

    // Not owned; it must outlive the adaptor, which asks it for BlueZ's owner at each agent call.
    const BluezPresence *mBluez;
    BluetoothAdapterInterface *mAdapter;
};
