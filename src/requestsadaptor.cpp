/*
 * Puts the pairing requests on D-Bus: their beginnings and ends go out as signals, and answers
 * come in by request id. Each answer passes through taken, which asks PairingRequests whether the
 * id may be answered now and sends the caller an error if not; only then does PairingAgent reply
 * to BlueZ.
 */
#include "requestsadaptor.h"

#include "pairing_agent.h"

#include <QDBusConnection>

namespace {
// BlueZ takes a PIN of 1 to 16 bytes and fails the pairing for any other.
constexpr int kMaxPinBytes = 16;
} // namespace

RequestsAdaptor::RequestsAdaptor(PairingRequests *requests, PairingAgent *agent)
    : QDBusAbstractAdaptor(requests)
    , mAgent(agent)
{
    // The signals are forwarded by hand below, as their names differ and the request and its enums
    // have to become plain D-Bus values.
    setAutoRelaySignals(false);
    connect(
        requests, &PairingRequests::started, this, [this](const PairingRequests::Request &request) {
            emit RequestStarted(request.id, PairingRequests::kindName(request.kind),
                request.address, request.alias, request.passkey);
        });
    connect(requests, &PairingRequests::ended, this,
        [this](uint id, PairingRequests::End how, const QString &by) {
            emit RequestEnded(id, PairingRequests::endName(how), by);
        });
}

PairingRequests *RequestsAdaptor::requests() const
{
    // The cast holds because the constructor makes the requests object the adaptor's parent.
    return static_cast<PairingRequests *>(parent());
}

void RequestsAdaptor::GetOpenRequest(
    uint &id, QString &kind, QString &address, QString &alias, uint &passkey)
{
    const PairingRequests::Request &open = requests()->openRequest();
    id = open.id;
    // An empty request has Confirmation as its default kind, so without this test the caller would
    // read "confirmation" when none is open.
    kind = open.id == 0 ? QString() : PairingRequests::kindName(open.kind);
    address = open.address;
    alias = open.alias;
    passkey = open.passkey;
}

void RequestsAdaptor::Accept(uint id, const QDBusMessage &msg)
{
    // The caller's bus name goes along as the one who answered, and comes back in RequestEnded.
    if (taken(id, PairingRequests::Kind::Confirmation, msg))
        mAgent->answer(true, QVariant(true), msg.service());
}

void RequestsAdaptor::SupplyPin(uint id, const QString &pin, const QDBusMessage &msg)
{
    if (!taken(id, PairingRequests::Kind::Pin, msg))
        return;
    // Bytes are counted, not characters: nine letters of two bytes each make 18 and are refused.
    const int bytes = pin.toUtf8().size();
    if (bytes < 1 || bytes > kMaxPinBytes) {
        refuse(msg, QDBusError::errorString(QDBusError::InvalidArgs),
            QStringLiteral("A PIN has 1 to %1 bytes in UTF-8, not %2: request %3 stays open")
                .arg(kMaxPinBytes)
                .arg(bytes)
                .arg(id));
        return;
    }
    mAgent->answer(true, QVariant(pin), msg.service());
}

void RequestsAdaptor::Refuse(uint id, const QDBusMessage &msg)
{
    // No kind is given, so a PIN request and a confirmation can both be refused this way.
    if (taken(id, std::nullopt, msg))
        mAgent->answer(false, QVariant(), msg.service());
}

bool RequestsAdaptor::taken(
    uint id, std::optional<PairingRequests::Kind> kind, const QDBusMessage &msg) const
{
    const auto refusal = requests()->refusal(id, kind);
    // The error has been sent by the time false is returned, so callers just return.
    if (refusal)
        refuse(msg, refusal->name, refusal->message);
    return !refusal;
}

void RequestsAdaptor::refuse(const QDBusMessage &msg, const QString &name, const QString &message)
{
    // Without the delayed mark QtDBus would also send its normal reply to the call.
    msg.setDelayedReply(true);
    QDBusConnection::systemBus().send(msg.createErrorReply(name, message));
}
