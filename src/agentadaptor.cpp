/*
 * Puts the pairing agent on D-Bus and sorts its callers. The methods that BlueZ calls pass through
 * isFromBluez(), which compares the sender with the owner that BluezPresence follows and answers
 * strangers itself; accepted calls go on to the agent. The methods for user interfaces skip that
 * check and either go to the agent or act on the adapter through blocking calls. The agent's
 * signals are relayed outward, while PowerStateChanged starts here.
 */
#include "agentadaptor.h"

#include "bluetoothadapterinterface.h"
#include "bluezpresence.h"
#include "busnames.h"
#include "logging.h"
#include "pairing_agent.h"

#include <QDBusConnection>

namespace {
// Tells whether text may stand in a D-Bus object path, which allows only ASCII letters, digits and
// underscores; QChar::isLetterOrNumber() would also let through letters such as "é". Empty text
// passes, as the callers put a prefix before it.
bool isObjectPathElement(const QString &text)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')
                || u == '_'))
            return false;
    }
    return true;
}
} // namespace

AgentAdaptor::AgentAdaptor(PairingAgent *agent, const BluezPresence *bluez)
    : QDBusAbstractAdaptor(agent)
    , mBluez(bluez)
{
    // The agent's signals are connected one by one below; automatic relaying as well would send
    // those with matching signatures twice.
    setAutoRelaySignals(false);
    mAdapter = new BluetoothAdapterInterface(
        bluez::kService, bluez::kAdapterPath, QDBusConnection::systemBus(), nullptr);

    connect(agent, &PairingAgent::ConnectionStatus, this, &AgentAdaptor::ConnectionStatus);
    connect(agent, &PairingAgent::TransferComplete, this, &AgentAdaptor::TransferComplete);
    connect(agent, &PairingAgent::RequestUserConfirmation, this,
        &AgentAdaptor::RequestUserConfirmation);
    connect(agent, &PairingAgent::RequestUserPin, this, &AgentAdaptor::RequestUserPin);
    connect(agent, &PairingAgent::BluetoothDevices, this, &AgentAdaptor::BluetoothDevices);
}

PairingAgent *AgentAdaptor::agent() const
{
    // The cast holds because the constructor makes the agent this adaptor's parent; it must not be
    // given another.
    return static_cast<PairingAgent *>(parent());
}

bool AgentAdaptor::isFromBluez(const QDBusMessage &msg)
{
    // The owner is followed by BluezPresence, so that no call has to wait for a name look-up.
    const QString owner = mBluez->owner();
    // While BlueZ is away the owner is empty, and without the first test a message with an empty
    // sender would match it.
    if (!owner.isEmpty() && msg.service() == owner)
        return true;
    // A delayed reply stops QtDBus from sending its own when the slot returns, so the error is the
    // one answer and the caller's placeholder return value is dropped.
    msg.setDelayedReply(true);
    QDBusConnection::systemBus().send(msg.createErrorReply(
        QDBusError::AccessDenied, QStringLiteral("Only BlueZ may call the agent methods")));
    return false;
}

void AgentAdaptor::Release(const QDBusMessage &msg)
{
    if (isFromBluez(msg))
        agent()->Release();
}

QString AgentAdaptor::RequestPinCode(const QDBusObjectPath &device, const QDBusMessage &msg)
{
    if (!isFromBluez(msg))
        return QString();
    return agent()->RequestPinCode(device, msg);
}

void AgentAdaptor::DisplayPinCode(
    const QDBusObjectPath &device, const QString &pincode, const QDBusMessage &msg)
{
    if (isFromBluez(msg))
        agent()->DisplayPinCode(device, pincode, msg);
}

int AgentAdaptor::RequestPasskey(const QDBusObjectPath &device, const QDBusMessage &msg)
{
    if (isFromBluez(msg))
        agent()->RequestPasskey(device, msg);
    // The agent's result is not used here: the value is the same 0 on both paths, and after a
    // refusal it is not sent.
    return 0;
}

void AgentAdaptor::DisplayPasskey(
    const QDBusObjectPath &device, uint passkey, ushort entered, const QDBusMessage &msg)
{
    if (isFromBluez(msg))
        agent()->DisplayPasskey(device, passkey, entered, msg);
}

void AgentAdaptor::RequestConfirmation(
    const QDBusObjectPath &device, uint passkey, const QDBusMessage &msg)
{
    if (isFromBluez(msg))
        agent()->RequestConfirmation(device, passkey, msg);
}

void AgentAdaptor::RequestAuthorization(const QDBusObjectPath &device, const QDBusMessage &msg)
{
    if (isFromBluez(msg))
        agent()->RequestAuthorization(device, msg);
}

void AgentAdaptor::AuthorizeService(
    const QDBusObjectPath &device, const QString &uuid, const QDBusMessage &msg)
{
    if (isFromBluez(msg))
        agent()->AuthorizeService(device, uuid, msg);
}

void AgentAdaptor::Cancel(const QDBusMessage &msg)
{
    if (isFromBluez(msg))
        agent()->Cancel(msg);
}

void AgentAdaptor::SetDiscoverable(bool mode)
{
    // A refusal is only logged; the D-Bus caller gets the same empty reply either way.
    if (!mAdapter->setDiscoverable(mode))
        qCInfo(lcAgent) << "discoverable change refused:" << (mode ? "on" : "off");
}

void AgentAdaptor::userConfirmation(bool confirm, const QDBusMessage &msg)
{
    // For a received call, service() is the sender's unique bus name, so the agent learns which
    // connection answered.
    agent()->userConfirmation(confirm, msg.service());
}

void AgentAdaptor::userSuppliedPin(bool confirm, const QString &pin, const QDBusMessage &msg)
{
    agent()->userSuppliedPin(confirm, pin, msg.service());
}

bool AgentAdaptor::getPower()
{
    return mAdapter->powered();
}

void AgentAdaptor::setPower(bool state)
{
    // The signal goes out only once BlueZ has accepted the write, and it carries the requested
    // state without reading it back.
    if (mAdapter->setPowered(state))
        emit PowerStateChanged(state);
    else
        qCInfo(lcAgent) << "power change refused:" << (state ? "on" : "off");
}

void AgentAdaptor::forgetDevice(const QString &btaddr)
{
    // BlueZ names device objects by address with underscores: "AA:BB:CC:DD:EE:FF" becomes
    // "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF". An address with a "-" in it fails the test below.
    const QString element = QString(btaddr).replace(QLatin1Char(':'), QLatin1Char('_'));
    // An address that cannot form an object path names no device: there is nothing to remove.
    if (isObjectPathElement(element)) {
        const QString path = bluez::kDevicePathPrefix + element;
        const QDBusMessage reply = mAdapter->call(
            QStringLiteral("RemoveDevice"), QVariant::fromValue(QDBusObjectPath(path)));
        // Gone, whether BlueZ's InterfacesRemoved has come before its reply or is still to come.
        if (reply.type() == QDBusMessage::ReplyMessage)
            agent()->deviceRemoved(path);
    }
    // Runs in every case, also after a refusal, and only after deviceRemoved(), so that the agent
    // knows of the removal before it is asked for the devices.
    getDevices();
}

void AgentAdaptor::getDevices()
{
    agent()->getDevices();
}
