#include "bluezpresence.h"

#include "bluetoothadapterinterface.h"
#include "busnames.h"
#include "journallog.h"
#include "logging.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDBusServiceWatcher>

namespace {
// How long the first start waits for an adapter that BlueZ has not made yet; bluetoothd takes
// about half a second after taking its name.
constexpr int kAdapterAppearanceMs = 3000;
// How long BlueZ may take to power the adapter itself once it has answered "Busy".
constexpr int kOwnPoweringMs = 1500;
const QString kAgentCapability = QStringLiteral("DisplayYesNo");

// Calls the agent manager; returns whether BlueZ agreed, and otherwise what it said in *error.
bool callAgentManager(const QString &method, const QVariantList &arguments, QString *error)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        bluez::kService, bluez::kAgentManagerPath, bluez::kAgentManagerInterface, method);
    call.setArguments(arguments);
    const QDBusMessage reply = QDBusConnection::systemBus().call(call);
    if (reply.type() == QDBusMessage::ReplyMessage)
        return true;
    *error = reply.errorMessage();
    return false;
}
} // namespace

BluezPresence::BluezPresence(QString (*alias)(), QObject *parent)
    : QObject(parent)
    , mAlias(alias)
    , mAdapter(new BluetoothAdapterInterface(
          bluez::kService, bluez::kAdapterPath, QDBusConnection::systemBus(), this))
{
    qDBusRegisterMetaType<InterfaceMap>();
    qDBusRegisterMetaType<ManagedObjectMap>();
    QDBusConnection bus = QDBusConnection::systemBus();
    auto *watcher = new QDBusServiceWatcher(
        bluez::kService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
        [this](const QString &, const QString &oldOwner, const QString &newOwner) {
            bluezOwnerChanged(oldOwner, newOwner);
        });
    bus.connect(bluez::kService, bluez::kObjectManagerPath, dbus::kObjectManagerInterface,
        QStringLiteral("InterfacesAdded"), this,
        SLOT(interfacesAdded(QDBusObjectPath, QVariantMap)));
    bus.connect(bluez::kService, bluez::kObjectManagerPath, dbus::kObjectManagerInterface,
        QStringLiteral("InterfacesRemoved"), this,
        SLOT(interfacesRemoved(QDBusObjectPath, QStringList)));
    // An empty path: one rule for every object of BlueZ, where one per device would pile up.
    bus.connect(bluez::kService, QString(), dbus::kPropertiesInterface,
        QStringLiteral("PropertiesChanged"), this,
        SLOT(anyPropertiesChanged(QString, QVariantMap, QDBusMessage)));

    mAppearanceDeadline.setSingleShot(true);
    mAppearanceDeadline.setInterval(kAdapterAppearanceMs);
    // An adapter that never came: the power write then fails as it would have at once.
    connect(&mAppearanceDeadline, &QTimer::timeout, this, &BluezPresence::prepareAdapter);
    mPoweringDeadline.setSingleShot(true);
    mPoweringDeadline.setInterval(kOwnPoweringMs);
    connect(&mPoweringDeadline, &QTimer::timeout, this, [this] { powerAdapter(false); });
}

void BluezPresence::start()
{
    // The owner is watched since construction, so that no change after this look-up is missed.
    const QDBusReply<QString> owner
        = QDBusConnection::systemBus().interface()->serviceOwner(bluez::kService);
    mOwner = owner.isValid() ? owner.value() : QString();
    mFirstStart = true;
    if (mOwner.isEmpty()) {
        qCCritical(lcDaemon) << "iface not valid, something went wrong!";
        endFirstStart(false);
        return;
    }
    bluezAppeared();
}

void BluezPresence::bluezOwnerChanged(const QString &oldOwner, const QString &newOwner)
{
    // A change from before the look-up of start(), which has seen where it led.
    if (oldOwner != mOwner)
        return;
    qCInfo(lcDaemon) << (newOwner.isEmpty() ? "BlueZ gone" : "BlueZ back");
    mOwner = newOwner;
    emit ownerChanged(newOwner);
    // A restarted BlueZ has forgotten the agent; tell it everything again.
    mAppearanceDeadline.stop();
    mPoweringDeadline.stop();
    mAdapterState = AdapterState::Absent;
    mAgentManagerPresent = false;
    mAgentRegistered = false;
    if (!newOwner.isEmpty()) {
        bluezAppeared();
    } else if (mFirstStart) {
        // Gone before its adapter could be prepared: as if it had not been there at all.
        qCCritical(lcDaemon) << "iface not valid, something went wrong!";
        endFirstStart(false);
    }
}

void BluezPresence::bluezAppeared()
{
    // A plain call: a dynamic interface would first ask BlueZ for its introspection data.
    const QDBusMessage call
        = QDBusMessage::createMethodCall(bluez::kService, bluez::kObjectManagerPath,
            dbus::kObjectManagerInterface, QStringLiteral("GetManagedObjects"));
    const QDBusReply<ManagedObjectMap> reply = QDBusConnection::systemBus().call(call);
    const ManagedObjectMap objects = reply.value();
    if (reply.isValid())
        emit objectsRead(objects);
    // Without an answer to the read, both are taken to be there: the calls tell.
    const auto present = [&reply, &objects](const QString &path, const QString &interface) {
        return !reply.isValid() || objects.value(QDBusObjectPath(path)).contains(interface);
    };
    mAgentManagerPresent = present(bluez::kAgentManagerPath, bluez::kAgentManagerInterface);
    if (present(bluez::kAdapterPath, bluez::kAdapterInterface))
        prepareAdapter();
    else if (mFirstStart)
        mAppearanceDeadline.start();
    registerWhenDue();
}

// The service's own handling of each of BlueZ's signals comes first, then the listeners'.
void BluezPresence::interfacesAdded(const QDBusObjectPath &path, const QVariantMap &interfaces)
{
    if (path.path() == bluez::kAdapterPath && interfaces.contains(bluez::kAdapterInterface)
        && mAdapterState == AdapterState::Absent) {
        mAppearanceDeadline.stop();
        prepareAdapter();
    } else if (path.path() == bluez::kAgentManagerPath
        && interfaces.contains(bluez::kAgentManagerInterface)) {
        mAgentManagerPresent = true;
    }
    registerWhenDue();
    emit objectAdded(path, interfaces);
}

void BluezPresence::interfacesRemoved(const QDBusObjectPath &path, const QStringList &interfaces)
{
    if (path.path() == bluez::kAdapterPath && interfaces.contains(bluez::kAdapterInterface)) {
        // A controller unplugged (or blocked): the next one to come is prepared afresh.
        mPoweringDeadline.stop();
        mAdapterState = AdapterState::Absent;
        if (mFirstStart)
            mAppearanceDeadline.start();
    } else if (path.path() == bluez::kAgentManagerPath
        && interfaces.contains(bluez::kAgentManagerInterface)) {
        mAgentManagerPresent = false;
        mAgentRegistered = false;
    }
    emit objectRemoved(path, interfaces);
}

void BluezPresence::anyPropertiesChanged(
    const QString &interface, const QVariantMap &changed, const QDBusMessage &message)
{
    if (message.path() == bluez::kAdapterPath)
        adapterPropertiesChanged(interface, changed);
    emit propertiesChanged(message.path(), interface, changed);
}

void BluezPresence::prepareAdapter()
{
    mAdapterState = AdapterState::Powering;
    if (mAdapter->powered())
        adapterPowered();
    else
        powerAdapter(true);
}

void BluezPresence::powerAdapter(bool busyMeansWait)
{
    if (mAdapterState != AdapterState::Powering)
        return;
    if (mAdapter->setPowered(true)) {
        adapterPowered();
        return;
    }
    if (busyMeansWait && mAdapter->lastError().name() == bluez::kBusyError) {
        // BlueZ is powering the adapter itself; its "Powered" change ends the wait. Should it
        // not come, one more write decides.
        mPoweringDeadline.start();
        return;
    }
    qCCritical(lcDaemon) << "not powered...";
    if (mFirstStart) {
        endFirstStart(false);
        return;
    }
    nameAdapter();
}

void BluezPresence::adapterPropertiesChanged(const QString &interface, const QVariantMap &changed)
{
    if (mAdapterState == AdapterState::Powering && mPoweringDeadline.isActive()
        && interface == bluez::kAdapterInterface
        && changed.value(QStringLiteral("Powered")).toBool()) {
        mPoweringDeadline.stop();
        adapterPowered();
    }
}

void BluezPresence::adapterPowered()
{
    nameAdapter();
    endFirstStart(true);
}

void BluezPresence::nameAdapter()
{
    mAdapter->setAlias(mAlias());
    mAdapterState = AdapterState::Prepared;
    registerWhenDue();
}

void BluezPresence::registerWhenDue()
{
    // After the adapter is prepared, or when there is none to prepare: the agent manager is
    // called once per appearance of BlueZ's agent manager.
    if (mAgentRegistered || !mAgentManagerPresent || mAdapterState == AdapterState::Powering
        || mAppearanceDeadline.isActive())
        return;
    mAgentRegistered = true;
    const QVariant agentPath = QVariant::fromValue(QDBusObjectPath(agentbus::kObjectPath));
    QString error;
    if (!callAgentManager(QStringLiteral("RegisterAgent"), { agentPath, kAgentCapability }, &error))
        qCCritical(lcDaemon) << "RegisterAgent unsuccessful!" << error;
    if (!callAgentManager(QStringLiteral("RequestDefaultAgent"), { agentPath }, &error)) {
        qCCritical(lcDaemon) << "RequestDefaultAgent unsuccessful!" << error;
        return;
    }
    // The journal's one line by default that says the service runs and is the default agent.
    qCInfoToJournal(lcDaemon) << "registered as default agent";
}

void BluezPresence::endFirstStart(bool prepared)
{
    if (!mFirstStart)
        return;
    mFirstStart = false;
    emit firstStartEnded(prepared);
}
