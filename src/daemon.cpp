#include "daemon.h"

#include "agentadaptor.h"
#include "agentbus.h"
#include "bluetoothadapterinterface.h"
#include "bluez.h"
#include "filemonitor.h"
#include "fileuploader.h"
#include "journallog.h"
#include "pairing_agent.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>

#include <systemd/sd-daemon.h>

Q_LOGGING_CATEGORY(lcDaemon, "BluetoothAgentDaemon", QtCriticalMsg)

namespace {
const QString kAgentPath = QLatin1String(agentbus::kObjectPath);
const QString kServiceName = QLatin1String(agentbus::kServiceName);
const QString kBluezService = QLatin1String(bluez::kService);
const QString kAgentManagerPath = QStringLiteral("/org/bluez");
const QString kAgentManagerInterface = QStringLiteral("org.bluez.AgentManager1");
const QString kAdapterPath = QLatin1String(bluez::kAdapterPath);
const QString kAdapterInterface = QStringLiteral("org.bluez.Adapter1");
const QString kObjectManagerInterface = QLatin1String(bluez::kObjectManagerInterface);
const QString kPropertiesInterface = QLatin1String(bluez::kPropertiesInterface);
// BlueZ's answer to a power write while it powers the adapter itself.
const QString kBusyError = QStringLiteral("org.bluez.Error.Busy");
// How long the first start waits for an adapter that BlueZ has not made yet; bluetoothd takes
// about half a second after taking its name.
constexpr int kAdapterAppearanceMs = 3000;
// How long BlueZ may take to power the adapter itself once it has answered "Busy".
constexpr int kOwnPoweringMs = 1500;
// Exit status when the system bus is lost, so that systemd starts the service again.
constexpr int kBusLostStatus = 1;
const QString kAgentCapability = QStringLiteral("DisplayYesNo");
const QString kHostnameFile = QStringLiteral("/etc/hostname");
const QString kDefaultAlias = QStringLiteral("SotrelEmbosser");
const QString kReceiveDirPrefix = QStringLiteral("/var/spool/lp/obex/");
constexpr uint kCloseWriteMask = 8; // IN_CLOSE_WRITE alone

// Calls the agent manager; returns whether BlueZ agreed, and otherwise what it said in *error.
bool callAgentManager(const QString &method, const QVariantList &arguments, QString *error)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        kBluezService, kAgentManagerPath, kAgentManagerInterface, method);
    call.setArguments(arguments);
    const QDBusMessage reply = QDBusConnection::systemBus().call(call);
    if (reply.type() == QDBusMessage::ReplyMessage)
        return true;
    *error = reply.errorMessage();
    return false;
}
} // namespace

QString getHostname()
{
    QFile file(kHostnameFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qCCritical(lcDaemon) << "could not open /etc/hostname";
        return kDefaultAlias;
    }
    QByteArray line = file.readLine();
    const int nul = line.indexOf('\0');
    if (nul != -1)
        line.truncate(nul);
    QString name = QString::fromUtf8(line);
    if (name.endsWith(QLatin1Char('\n')))
        name.chop(1);
    return name.isEmpty() ? kDefaultAlias : name;
}

Daemon::Daemon()
{
    auto *uploader = new FileUploader;
    uploader->moveToThread(&mUploaderThread);
    connect(&mUploaderThread, &QThread::finished, uploader, &QObject::deleteLater);
    connect(this, &Daemon::startUploader, uploader, &FileUploader::doWork);
    connect(uploader, &FileUploader::uploadDone, this, &Daemon::uploaderDone);
    connect(uploader, &FileUploader::error, this, &Daemon::uploadError);
    connect(uploader, &FileUploader::notOpened, this, &Daemon::uploaderNotOpened);
    connect(uploader, &FileUploader::retryDue, this, [this](const QString &name) {
        if (!mInProgress.contains(name))
            processFileEvent(name, kCloseWriteMask);
    });
    connect(this, &Daemon::removeLeftovers, uploader, &FileUploader::removeLeftovers);
    mUploaderThread.start();

    auto *monitor = new FileMonitor;
    monitor->moveToThread(&mMonitorThread);
    connect(&mMonitorThread, &QThread::finished, monitor, &QObject::deleteLater);
    connect(this, &Daemon::startMonitor, monitor, &FileMonitor::doWork);
    connect(monitor, &FileMonitor::fileEvent, this, &Daemon::processFileEvent);
    mMonitorThread.start();
}

bool Daemon::init()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    mAgent = new PairingAgent;
    new AgentAdaptor(mAgent);
    const bool objectRegistered
        = bus.registerObject(kAgentPath, mAgent, QDBusConnection::ExportAdaptors);
    const bool serviceRegistered = bus.registerService(kServiceName);
    if (!objectRegistered) {
        qCCritical(lcDaemon) << "regObj failed";
        return false;
    }
    if (!serviceRegistered) {
        qCCritical(lcDaemon) << "regSrv failed";
        return false;
    }
    // Only now is no other copy of the service spooling: the hidden files are leftovers.
    emit removeLeftovers();

    mAdapter = new BluetoothAdapterInterface(kBluezService, kAdapterPath, bus, nullptr);
    if (!mAdapter->isValid()) {
        qCCritical(lcDaemon) << "iface not valid, something went wrong!";
        return false;
    }

    // libdbus tells of a lost connection with this local signal; nothing else would.
    bus.connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"),
        QStringLiteral("org.freedesktop.DBus.Local"), QStringLiteral("Disconnected"), this,
        SLOT(busDisconnected()));
    // The adapter and the agent manager may come after BlueZ's name, and go and come again.
    bus.connect(kBluezService, QStringLiteral("/"), kObjectManagerInterface,
        QStringLiteral("InterfacesAdded"), this,
        SLOT(bluezObjectAdded(QDBusObjectPath, QVariantMap)));
    bus.connect(kBluezService, QStringLiteral("/"), kObjectManagerInterface,
        QStringLiteral("InterfacesRemoved"), this,
        SLOT(bluezObjectRemoved(QDBusObjectPath, QStringList)));
    bus.connect(kBluezService, kAdapterPath, kPropertiesInterface,
        QStringLiteral("PropertiesChanged"), this,
        SLOT(adapterPropertiesChanged(QString, QVariantMap)));
    // A restarted BlueZ has forgotten the agent; tell it everything again.
    auto *watcher = new QDBusServiceWatcher(
        kBluezService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
        [this](const QString &, const QString &, const QString &newOwner) {
            bluezOwnerChanged(newOwner);
        });

    mAppearanceDeadline.setSingleShot(true);
    mAppearanceDeadline.setInterval(kAdapterAppearanceMs);
    // An adapter that never came: the power write then fails as it would have at once.
    connect(&mAppearanceDeadline, &QTimer::timeout, this, &Daemon::prepareAdapter);
    mPoweringDeadline.setSingleShot(true);
    mPoweringDeadline.setInterval(kOwnPoweringMs);
    connect(&mPoweringDeadline, &QTimer::timeout, this, [this] { powerAdapter(false); });

    // The first start ends only when the adapter is prepared or cannot be, so that its
    // failures still end the process; everything on the way is driven by BlueZ's signals.
    mFirstStart = true;
    bluezAppeared();
    if (mFirstStart) {
        QEventLoop loop;
        connect(this, &Daemon::firstStartEnded, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return mFirstStartOk;
}

void Daemon::bluezOwnerChanged(const QString &newOwner)
{
    qCInfo(lcDaemon) << (newOwner.isEmpty() ? "BlueZ gone" : "BlueZ back");
    // The old BlueZ's objects and registration went with it.
    mAgent->bluezChanged();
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

void Daemon::bluezAppeared()
{
    // Without an answer to the scan, both are taken to be there: the calls tell.
    const std::optional<ManagedObjectMap> objects = mAgent->initDevices();
    const auto present = [&objects](const QString &path, const QString &interface) {
        return !objects || objects->value(QDBusObjectPath(path)).contains(interface);
    };
    mAgentManagerPresent = present(kAgentManagerPath, kAgentManagerInterface);
    if (present(kAdapterPath, kAdapterInterface))
        prepareAdapter();
    else if (mFirstStart)
        mAppearanceDeadline.start();
    registerWhenDue();
}

void Daemon::bluezObjectAdded(const QDBusObjectPath &path, const QVariantMap &interfaces)
{
    if (path.path() == kAdapterPath && interfaces.contains(kAdapterInterface)
        && mAdapterState == AdapterState::Absent) {
        mAppearanceDeadline.stop();
        prepareAdapter();
    } else if (path.path() == kAgentManagerPath && interfaces.contains(kAgentManagerInterface)) {
        mAgentManagerPresent = true;
    }
    registerWhenDue();
}

void Daemon::bluezObjectRemoved(const QDBusObjectPath &path, const QStringList &interfaces)
{
    if (path.path() == kAdapterPath && interfaces.contains(kAdapterInterface)) {
        // A controller unplugged (or blocked): the next one to come is prepared afresh.
        mPoweringDeadline.stop();
        mAdapterState = AdapterState::Absent;
        if (mFirstStart)
            mAppearanceDeadline.start();
    } else if (path.path() == kAgentManagerPath && interfaces.contains(kAgentManagerInterface)) {
        mAgentManagerPresent = false;
        mAgentRegistered = false;
    }
}

void Daemon::prepareAdapter()
{
    mAdapterState = AdapterState::Powering;
    if (mAdapter->powered())
        adapterPowered();
    else
        powerAdapter(true);
}

void Daemon::powerAdapter(bool busyMeansWait)
{
    if (mAdapterState != AdapterState::Powering)
        return;
    if (mAdapter->setPowered(true)) {
        adapterPowered();
        return;
    }
    if (busyMeansWait && mAdapter->lastError().name() == kBusyError) {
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

void Daemon::adapterPropertiesChanged(const QString &interface, const QVariantMap &changed)
{
    if (mAdapterState == AdapterState::Powering && mPoweringDeadline.isActive()
        && interface == kAdapterInterface && changed.value(QStringLiteral("Powered")).toBool()) {
        mPoweringDeadline.stop();
        adapterPowered();
    }
}

void Daemon::adapterPowered()
{
    nameAdapter();
    endFirstStart(true);
}

void Daemon::nameAdapter()
{
    mAdapter->setAlias(getHostname());
    mAdapterState = AdapterState::Prepared;
    registerWhenDue();
}

void Daemon::registerWhenDue()
{
    // After the adapter is prepared, or when there is none to prepare: the agent manager is
    // called once per appearance of BlueZ's agent manager.
    if (mAgentRegistered || !mAgentManagerPresent || mAdapterState == AdapterState::Powering
        || mAppearanceDeadline.isActive())
        return;
    mAgentRegistered = true;
    const QVariant agentPath = QVariant::fromValue(QDBusObjectPath(kAgentPath));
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

void Daemon::notifyReady()
{
    // Under systemd (Type=notify) the unit becomes active only now: a start that ended with -1
    // before is a failed start, which the unit's restart policy answers. Without NOTIFY_SOCKET
    // (started by hand, in a test) nothing is sent.
    const int sent = sd_notify(0, "READY=1");
    if (sent < 0)
        qCCritical(lcDaemon) << "sd_notify failed:" << qt_error_string(-sent);
}

void Daemon::endFirstStart(bool ok)
{
    if (!mFirstStart)
        return;
    mFirstStart = false;
    mFirstStartOk = ok;
    emit firstStartEnded();
}

void Daemon::busDisconnected()
{
    qCCritical(lcDaemon) << "lost the system bus";
    QCoreApplication::exit(kBusLostStatus);
}

void Daemon::processFileEvent(const QString &name, uint mask)
{
    if (mask != kCloseWriteMask)
        return;
    // The uploader's own close of a file it took gives a second event for the name.
    if (mInProgress.removeOne(name))
        return;
    mInProgress.append(name);
    emit startUploader(kReceiveDirPrefix + name);
}

void Daemon::uploaderDone(const QString &name)
{
    emit mAgent->TransferComplete(name);
}

void Daemon::uploadError(const QString &message)
{
    qCCritical(lcDaemon) << "uploadError:" << message;
}

// Stands for the close of ours that will not come. When the name is no longer in progress, a
// close of the sender's came in meanwhile (a file found by a scan while its writer was still at
// it, say) and was taken for ours: that one is a document to take.
void Daemon::uploaderNotOpened(const QString &name)
{
    processFileEvent(name, kCloseWriteMask);
}
