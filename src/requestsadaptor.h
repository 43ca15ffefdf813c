#pragma once

#include "busnames.h"
#include "pairingrequests.h"

#include <QDBusAbstractAdaptor>
#include <QDBusMessage>
#include <QString>

#include <optional>

class PairingAgent;

// The pairing requests on the bus, beside the agent's interface: each request announced with
// its id and device when it begins and with how it ended when it ends, and answered by its id.
// An answer that is not for the open request is refused with an error that says why, and
// nothing goes to BlueZ. Hand-written to packaging/com.sotrel.BluetoothAgent.PairingRequests1.xml.
class RequestsAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", SOTREL_PAIRING_REQUESTS_INTERFACE)

public:
    // The adaptor of requests, whose answers agent sends to BlueZ.
    RequestsAdaptor(PairingRequests *requests, PairingAgent *agent);

public slots:
    // The open request, for a user interface that starts while it is open; id 0 when none is.
    void GetOpenRequest(uint &id, QString &kind, QString &address, QString &alias, uint &passkey);
    void Accept(uint id, const QDBusMessage &msg);
    void SupplyPin(uint id, const QString &pin, const QDBusMessage &msg);
    void Refuse(uint id, const QDBusMessage &msg);

signals:
    void RequestStarted(
        uint id, const QString &kind, const QString &address, const QString &alias, uint passkey);
    void RequestEnded(uint id, const QString &how, const QString &by);

private:
    PairingRequests *requests() const;
    // Whether an answer to request id may go to BlueZ; if not, msg is answered with the reason.
    bool taken(uint id, std::optional<PairingRequests::Kind> kind, const QDBusMessage &msg) const;
    // Answers the call msg with an error, in place of the reply the binding would send.
    static void refuse(const QDBusMessage &msg, const QString &name, const QString &message);

    PairingAgent *mAgent;
};
