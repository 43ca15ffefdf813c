/*
 * Answers the pairing calls that BlueZ makes on its agent, holding those that need the user until
 * an answer comes. A PIN or confirmation call goes through holdRequest, which keeps the message,
 * signals the user interface and opens a request in PairingRequests; answer later sends the D-Bus
 * reply and ends that request. One message is held at a time, and a newer one takes its place.
 * Device news from DeviceWatcher is passed on as signals.
 */
#include "pairing_agent.h"

#include "bluezpresence.h"
#include "busnames.h"
#include "devicewatcher.h"
#include "logging.h"

#include <QDBusConnection>

namespace {
const QString kRejectedMessage = QStringLiteral("Rejected");
} // namespace

PairingAgent::PairingAgent(const BluezPresence *bluez)
    : mDevices(new DeviceWatcher(bluez, this))
    , mRequests(new PairingRequests(PairingRequests::kDeadline, this))
{
    connect(mDevices, &DeviceWatcher::DeviceConnected, this, &PairingAgent::deviceConnected);
    connect(mDevices, &DeviceWatcher::announcementDue, this, &PairingAgent::getDevices);
    connect(bluez, &BluezPresence::ownerChanged, this, &PairingAgent::bluezChanged);
}

void PairingAgent::Release()
{
    qCCritical(lcAgent) << "pairing_agent::Release";
}

// The empty string returned goes nowhere: holdRequest marks the message as delayed, so QtDBus
// sends no reply of its own and BlueZ waits until answer sends the PIN.
QString PairingAgent::RequestPinCode(const QDBusObjectPath &device, const QDBusMessage &msg)
{
    qCCritical(lcAgent) << "pairing_agent::RequestPinCode " << device.path();
    holdRequest(msg, PairingRequests::Kind::Pin, device, 0);
    return QString();
}

void PairingAgent::DisplayPinCode(
    const QDBusObjectPath &device, const QString &pincode, const QDBusMessage &msg)
{
    Q_UNUSED(pincode) // a PIN never reaches the log
    Q_UNUSED(msg)
    qCCritical(lcAgent) << "pairing_agent::DisplayPinCode " << device.path();
}

int PairingAgent::RequestPasskey(const QDBusObjectPath &device, const QDBusMessage &msg)
{
    Q_UNUSED(msg)
    qCCritical(lcAgent) << "pairing_agent::RequestPasskey " << device.path();
    return 0;
}

void PairingAgent::DisplayPasskey(
    const QDBusObjectPath &device, quint32 passkey, quint16 entered, const QDBusMessage &msg)
{
    Q_UNUSED(passkey) // a passkey on display never reaches the log
    Q_UNUSED(msg)
    qCCritical(lcAgent) << "pairing_agent::DisplayPasskey " << device.path() << " " << entered;
}

void PairingAgent::RequestConfirmation(
    const QDBusObjectPath &device, quint32 passkey, const QDBusMessage &msg)
{
    qCCritical(lcAgent) << "pairing_agent::RequestConfirmation " << device.path() << " " << passkey;
    holdRequest(msg, PairingRequests::Kind::Confirmation, device, passkey);
}

void PairingAgent::RequestAuthorization(const QDBusObjectPath &device, const QDBusMessage &msg)
{
    Q_UNUSED(msg)
    qCCritical(lcAgent) << "pairing_agent::RequestAuthorization " << device.path();
}

void PairingAgent::AuthorizeService(
    const QDBusObjectPath &device, const QString &uuid, const QDBusMessage &msg)
{
    Q_UNUSED(device)
    Q_UNUSED(uuid)
    msg.setDelayedReply(true);
    // The single reply to this call, whatever the device and service: the delayed mark keeps
    // QtDBus from sending an empty success as well.
    QDBusConnection::systemBus().send(
        msg.createErrorReply(bluez::kRejectedError, kRejectedMessage));
}

// The held call stays held, for the answers of the agent's interface; the request has ended.
void PairingAgent::Cancel(const QDBusMessage &msg)
{
    msg.setDelayedReply(true);
    // This replies to the Cancel call itself, not to the held one.
    QDBusConnection::systemBus().send(
        msg.createErrorReply(bluez::kRejectedError, kRejectedMessage));
    mRequests->end(PairingRequests::End::Cancelled);
}

// Takes no request id, so the answer goes to whichever call is held: once request 8 has replaced
// request 7, it goes to 8. Answers by id are checked in RequestsAdaptor before they reach answer.
void PairingAgent::userConfirmation(bool confirm, const QString &by)
{
    answer(confirm, QVariant(true), by);
}

void PairingAgent::userSuppliedPin(bool confirm, const QString &pin, const QString &by)
{
    answer(confirm, QVariant(pin), by);
}

void PairingAgent::holdRequest(const QDBusMessage &msg, PairingRequests::Kind kind,
    const QDBusObjectPath &device, uint passkey)
{
    // Kept before anyone is told of the request, since answer replies to whatever message is
    // stored here.
    mPendingRequest = msg;
    msg.setDelayedReply(true);
    if (kind == PairingRequests::Kind::Pin)
        emit RequestUserPin();
    else
        emit RequestUserConfirmation(passkey);
    // No call to BlueZ here: BlueZ announces a device before it asks about it.
    mRequests->open(kind, DeviceWatcher::pathToAddress(device.path()),
        mDevices->knownAlias(device.path()), passkey);
}

// The held call is forgotten unanswered, as the BlueZ that made it is gone.
void PairingAgent::bluezChanged()
{
    // Dropped before the end is announced, so that a slot of ended that calls answer finds an
    // invalid message and sends nothing.
    mPendingRequest = QDBusMessage();
    mRequests->end(PairingRequests::End::BluezGone);
}

void PairingAgent::answer(bool confirm, const QVariant &value, const QString &by)
{
    // A default-constructed message is invalid: no call has been held yet, or bluezChanged dropped
    // it.
    if (mPendingRequest.type() == QDBusMessage::InvalidMessage)
        return;
    // Whether, never with what: a PIN is not logged.
    qCInfo(lcAgent) << "pairing answered:" << (confirm ? "yes" : "no");
    // A yes carries value as the reply's argument; a no ignores it, so the caller may pass an
    // empty QVariant.
    QDBusConnection::systemBus().send(confirm
            ? mPendingRequest.createReply(value)
            : mPendingRequest.createErrorReply(bluez::kRejectedError, kRejectedMessage));
    // An answer while none is open goes to the last held call alone, as it always has.
    mRequests->end(PairingRequests::End::Answered, by);
}

void PairingAgent::deviceRemoved(const QString &path)
{
    mDevices->forget(path);
}

void PairingAgent::getDevices()
{
    emit BluetoothDevices(mDevices->pairedDevices());
}

void PairingAgent::deviceConnected(const QString &devName, bool status)
{
    emit ConnectionStatus(devName, status);
}
