/*
 * Wraps two generated D-Bus proxies, one for the agent interface and one for pairing requests,
 * behind blocking calls and typed Qt signals. connectToBus() has to succeed first, because it
 * creates the proxies that subscribe() and the calls dereference; subscribe() then ties the
 * proxies' signals to this object's own. A call goes out through a proxy as a pending call, and
 * finished() waits for it and turns it into an Outcome. Questions about who owns the service's
 * name go to the bus daemon instead and need no proxy.
 */
#include "agentclient.h"

#include "agentinterface.h"
#include "busnames.h"
#include "requestsinterface.h"

#include <QDBusConnectionInterface>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>

#include <algorithm>

namespace {
// Waits for the answer of a call made through the proxy.
AgentClient::Outcome finished(const char *method, QDBusPendingCall call)
{
    // The pending call shares its state with the reply object it was copied from, so once this
    // returns the caller can read the values from its own reply. On success error() is invalid,
    // which is what ok() tests.
    call.waitForFinished();
    return { QLatin1String(method), call.error() };
}
} // namespace

bool AgentClient::Outcome::serviceAbsent() const
{
    // QDBusError has no type for a name without an owner, so that error is recognised by its name.
    return error.type() == QDBusError::ServiceUnknown || error.name() == dbus::kNameHasNoOwnerError;
}

bool AgentClient::Outcome::accessDenied() const
{
    return error.type() == QDBusError::AccessDenied;
}

AgentClient::AgentClient(QObject *parent)
    : QObject(parent)
    , mBus(QDBusConnection::systemBus())
{
    // Registered at run time so that signals carrying these types can also be delivered through
    // queued connections.
    qRegisterMetaType<QVector<AgentClient::Device>>();
    qRegisterMetaType<AgentClient::Request>();
}

// Nothing to delete by hand: the proxies and the watcher have this object as their parent and go
// with it.
AgentClient::~AgentClient() = default;

bool AgentClient::connectToBus()
{
    // The proxies stay null on this path, so neither subscribe() nor any of the service calls may
    // follow a false.
    if (!mBus.isConnected())
        return false;
    mProxy = new OrgBluezAgent1Interface(agentbus::kServiceName, agentbus::kObjectPath, mBus, this);
    mRequests = new ComSotrelBluetoothAgentPairingRequests1Interface(
        agentbus::kServiceName, agentbus::kRequestsPath, mBus, this);
    auto *watcher = new QDBusServiceWatcher(
        agentbus::kServiceName, mBus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
        [this](const QString &, const QString &, const QString &newOwner) {
            // An empty new owner means that the name was given up. A direct change from one owner
            // to another reports true again, without a false in between.
            emit serviceOwnerChanged(!newOwner.isEmpty());
        });
    return true;
}

QDBusError AgentClient::busError() const
{
    return mBus.lastError();
}

void AgentClient::subscribe()
{
    // Connecting the same signals again would deliver each of them twice, so later calls do
    // nothing.
    if (mSubscribed)
        return;
    mSubscribed = true;
    // Each connection to a proxy signal adds its match rule on the bus before it returns.
    connect(
        mProxy, &OrgBluezAgent1Interface::TransferComplete, this, &AgentClient::transferCompleted);
    connect(
        mProxy, &OrgBluezAgent1Interface::ConnectionStatus, this, &AgentClient::connectionChanged);
    connect(mProxy, &OrgBluezAgent1Interface::RequestUserPin, this, &AgentClient::pinRequested);
    connect(mProxy, &OrgBluezAgent1Interface::RequestUserConfirmation, this,
        &AgentClient::confirmationRequested);
    // The announcement is an unsorted-by-alias map of address to alias; receivers get it as a list
    // already in display order.
    connect(mProxy, &OrgBluezAgent1Interface::BluetoothDevices, this,
        [this](const QVariantMap &devices) { emit devicesAnnounced(sortedDevices(devices)); });
    connect(mProxy, &OrgBluezAgent1Interface::PowerStateChanged, this, &AgentClient::powerChanged);
    connect(mRequests, &ComSotrelBluetoothAgentPairingRequests1Interface::RequestStarted, this,
        [this](uint id, const QString &kind, const QString &address, const QString &alias,
            uint passkey) {
            emit requestStarted({ id, kind, address, alias, passkey });
        });
    connect(mRequests, &ComSotrelBluetoothAgentPairingRequests1Interface::RequestEnded, this,
        &AgentClient::requestEnded);
}

AgentClient::Outcome AgentClient::getPower(bool *state)
{
    QDBusPendingReply<bool> reply = mProxy->getPower();
    Outcome outcome = finished("getPower", reply);
    // On failure *state keeps whatever the caller put there, so it must be read only when the
    // outcome is ok.
    if (outcome.ok())
        *state = reply.value();
    return outcome;
}

AgentClient::Outcome AgentClient::setPower(bool state)
{
    return finished("setPower", mProxy->setPower(state));
}

AgentClient::Outcome AgentClient::setDiscoverable(bool mode)
{
    return finished("SetDiscoverable", mProxy->SetDiscoverable(mode));
}

AgentClient::Outcome AgentClient::getDevices()
{
    // The outcome tells only how the call went. The list itself arrives as devicesAnnounced(), so
    // subscribe() has to come before this.
    return finished("getDevices", mProxy->getDevices());
}

AgentClient::Outcome AgentClient::forgetDevice(const QString &address)
{
    return finished("forgetDevice", mProxy->forgetDevice(address));
}

AgentClient::Outcome AgentClient::openRequest(Request *request)
{
    QDBusPendingReply<uint, QString, QString, QString, uint> reply = mRequests->GetOpenRequest();
    Outcome outcome = finished("GetOpenRequest", reply);
    // The five reply arguments come in the order of Request's fields. A call can succeed and still
    // bring id 0, which means that no request is open.
    if (outcome.ok())
        *request = { reply.argumentAt<0>(), reply.argumentAt<1>(), reply.argumentAt<2>(),
            reply.argumentAt<3>(), reply.argumentAt<4>() };
    return outcome;
}

AgentClient::Outcome AgentClient::accept(uint id)
{
    return finished("Accept", mRequests->Accept(id));
}

AgentClient::Outcome AgentClient::supplyPin(uint id, const QString &pin)
{
    return finished("SupplyPin", mRequests->SupplyPin(id, pin));
}

AgentClient::Outcome AgentClient::refuse(uint id)
{
    return finished("Refuse", mRequests->Refuse(id));
}

AgentClient::Owner AgentClient::owner() const
{
    Owner found;
    const QDBusConnectionInterface *bus = mBus.interface();
    const QDBusReply<QString> name = bus->serviceOwner(agentbus::kServiceName);
    if (!name.isValid())
        return found;
    found.uniqueName = name.value();
    // Asked for the unique name just found, not the well-known one, so that both fields describe
    // the same connection even if the service's name changes hands between the two calls. If this
    // second question fails, the pid stays 0.
    const QDBusReply<uint> pid = bus->servicePid(found.uniqueName);
    if (pid.isValid())
        found.pid = pid.value();
    return found;
}

QString AgentClient::uniqueName() const
{
    return mBus.baseService();
}

QVector<AgentClient::Device> AgentClient::sortedDevices(const QVariantMap &announcement)
{
    QVector<Device> devices;
    for (auto it = announcement.cbegin(); it != announcement.cend(); ++it)
        devices.append({ it.key(), it.value().toString() });
    std::sort(devices.begin(), devices.end(), [](const Device &a, const Device &b) {
        // Case is ignored first, so "anna" comes before "Bob". Aliases differing only in case are
        // then ordered by code unit ("Anna" before "anna"), and equal ones by address, which is
        // unique as a map key, so the order never depends on the input.
        const int byAlias = a.alias.compare(b.alias, Qt::CaseInsensitive);
        if (byAlias != 0)
            return byAlias < 0;
        if (a.alias != b.alias)
            return a.alias < b.alias;
        return a.address < b.address;
    });
    return devices;
}
