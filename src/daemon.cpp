#include "daemon.h"

#include "agentadaptor.h"
#include "agentbus.h"
#include "bluetoothadapterinterface.h"
#include "bluez.h"
#include "filemonitor.h"
#include "fileuploader.h"
#include "pairing_agent.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QFile>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcDaemon, "BluetoothAgentDaemon", QtCriticalMsg)

namespace {
const QString kAgentPath = QLatin1String(agentbus::kObjectPath);
const QString kServiceName = QLatin1String(agentbus::kServiceName);
const QString kBluezService = QLatin1String(bluez::kService);
const QString kAgentManagerPath = QStringLiteral("/org/bluez");
const QString kAgentManagerInterface = QStringLiteral("org.bluez.AgentManager1");
const QString kAgentCapability = QStringLiteral("DisplayYesNo");
const QString kHostnameFile = QStringLiteral("/etc/hostname");
const QString kDefaultAlias = QStringLiteral("SotrelEmbosser");
const QString kReceiveDirPrefix = QStringLiteral("/var/spool/lp/obex/");
constexpr uint kCloseWriteMask = 8; // IN_CLOSE_WRITE alone

// Calls the agent manager; on an error reply logs what BlueZ said and goes on.
void callAgentManager(const QString &method, const QVariantList &arguments, const char *failure)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        kBluezService, kAgentManagerPath, kAgentManagerInterface, method);
    call.setArguments(arguments);
    const QDBusMessage reply = QDBusConnection::systemBus().call(call);
    if (reply.type() != QDBusMessage::ReplyMessage)
        qCCritical(lcDaemon) << failure << reply.errorMessage();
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

    mAdapter = new BluetoothAdapterInterface(
        kBluezService, QLatin1String(bluez::kAdapterPath), bus, nullptr);
    if (!mAdapter->isValid()) {
        qCCritical(lcDaemon) << "iface not valid, something went wrong!";
        return false;
    }
    if (!powerAdapter())
        return false;
    registerWithBluez();

    // A restarted BlueZ has forgotten the agent; tell it everything again.
    auto *watcher = new QDBusServiceWatcher(
        kBluezService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
        [this](const QString &, const QString &, const QString &newOwner) {
            bluezOwnerChanged(newOwner);
        });
    return true;
}

bool Daemon::powerAdapter()
{
    if (!mAdapter->powered() && !mAdapter->setPowered(true)) {
        qCCritical(lcDaemon) << "not powered...";
        return false;
    }
    return true;
}

void Daemon::registerWithBluez()
{
    mAdapter->setAlias(getHostname());

    mAgent->initDevices();

    const QVariant agentPath = QVariant::fromValue(QDBusObjectPath(kAgentPath));
    callAgentManager(QStringLiteral("RegisterAgent"), { agentPath, kAgentCapability },
        "RegisterAgent unsuccessful!");
    callAgentManager(
        QStringLiteral("RequestDefaultAgent"), { agentPath }, "RequestDefaultAgent unsuccessful!");
}

void Daemon::bluezOwnerChanged(const QString &newOwner)
{
    if (!newOwner.isEmpty()) {
        powerAdapter();
        registerWithBluez();
    }
    // After the scan, so that the devices it found count as watched already.
    mAgent->bluezChanged();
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
