#pragma once

#include <QDBusConnection>
#include <QDBusError>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QVector>

class ComSotrelBluetoothAgentPairingRequests1Interface;
class OrgBluezAgent1Interface;

// The client's side of the service's bus objects, through the proxies generated from the
// interface descriptions that the service ships: blocking calls that return their outcome,
// and the service's signals as typed signals of this class. It prints nothing and knows no
// command: callers decide what an outcome means for the user.
class AgentClient : public QObject {
    Q_OBJECT

public:
    // What became of one call: the method called, and the error the caller got, if any.
    struct Outcome {
        QString method;
        QDBusError error;
        bool ok() const { return !error.isValid(); }
        // The service is not on the bus (or went away before it answered).
        bool serviceAbsent() const;
        // The bus refused the call for who the caller is.
        bool accessDenied() const;
    };

    struct Device {
        QString alias;
        QString address;
    };

    // A pairing request, as the service announces it; id 0 is none.
    struct Request {
        uint id = 0;
        QString kind; // "confirmation" or "pin"
        QString address;
        QString alias;
        uint passkey = 0;
    };

    // Who holds the service's name on the bus, as the bus daemon tells it.
    struct Owner {
        QString uniqueName; // empty when the service is not on the bus
        uint pid = 0;
    };

    explicit AgentClient(QObject *parent = nullptr);
    ~AgentClient() override;

    // False when there is no system bus to talk to; then busError() says why.
    bool connectToBus();
    QDBusError busError() const;

    // The signals below are delivered from the moment this returns until the end, so that
    // none sent in answer to a later call is missed.
    void subscribe();

    Outcome getPower(bool *state);
    Outcome setPower(bool state);
    Outcome setDiscoverable(bool mode);
    Outcome getDevices();
    Outcome forgetDevice(const QString &address);
    Outcome openRequest(Request *request);
    Outcome accept(uint id);
    Outcome supplyPin(uint id, const QString &pin);
    Outcome refuse(uint id);

    Owner owner() const;
    // This client's own unique name on the bus, as the service names whoever answered.
    QString uniqueName() const;

    // The devices of a BluetoothDevices announcement, sorted by alias, then address.
    static QVector<Device> sortedDevices(const QVariantMap &announcement);

signals:
    void serviceOwnerChanged(bool present);
    void transferCompleted(const QString &file);
    void connectionChanged(const QString &device, bool connected);
    void pinRequested();
    void confirmationRequested(uint passkey);
    void devicesAnnounced(const QVector<AgentClient::Device> &devices);
    void powerChanged(bool state);
    void requestStarted(const AgentClient::Request &request);
    // how: "answered" (by the unique name by), "cancelled", "timed-out", "replaced",
    // "bluez-gone".
    void requestEnded(uint id, const QString &how, const QString &by);

private:
    QDBusConnection mBus;
    OrgBluezAgent1Interface *mProxy = nullptr;
    ComSotrelBluetoothAgentPairingRequests1Interface *mRequests = nullptr;
    bool mSubscribed = false;
};

Q_DECLARE_METATYPE(AgentClient::Device)
Q_DECLARE_METATYPE(AgentClient::Request)
