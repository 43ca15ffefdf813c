#include "daemon.h"

#include "agentadaptor.h"
#include "bluezpresence.h"
#include "busnames.h"
#include "filemonitor.h"
#include "fileuploader.h"
#include "logging.h"
#include "pairing_agent.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QEventLoop>
#include <QFile>

#include <optional>

#include <systemd/sd-daemon.h>

namespace {
// Exit status when the system bus is lost, so that systemd starts the service again.
constexpr int kBusLostStatus = 1;
const QString kHostnameFile = QStringLiteral("/etc/hostname");
const QString kDefaultAlias = QStringLiteral("SotrelEmbosser");
const QString kReceiveDirPrefix = QStringLiteral("/var/spool/lp/obex/");
constexpr uint kCloseWriteMask = 8; // IN_CLOSE_WRITE alone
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
    mBluez = new BluezPresence(&getHostname, this);
    mAgent = new PairingAgent(mBluez);
    new AgentAdaptor(mAgent, mBluez);
    const bool objectRegistered
        = bus.registerObject(agentbus::kObjectPath, mAgent, QDBusConnection::ExportAdaptors);
    const bool serviceRegistered = bus.registerService(agentbus::kServiceName);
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

    // libdbus tells of a lost connection with this local signal; nothing else would.
    bus.connect(QString(), dbus::kLocalPath, dbus::kLocalInterface, QStringLiteral("Disconnected"),
        this, SLOT(busDisconnected()));

    // main() returns what init() returns, and the adapter of the first start may come only
    // after BlueZ's name: so init() waits for it in an event loop of its own, which serves the
    // agent object's calls meanwhile (and ends unanswered when the bus is lost).
    std::optional<bool> prepared;
    QEventLoop loop;
    connect(mBluez, &BluezPresence::firstStartEnded, &loop, [&prepared, &loop](bool ok) {
        prepared = ok;
        loop.quit();
    });
    mBluez->start();
    if (!prepared)
        loop.exec();
    return prepared.value_or(false);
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
