#include "daemon.h"

#include "agentadaptor.h"
#include "bluezpresence.h"
#include "busnames.h"
#include "filemonitor.h"
#include "fileuploader.h"
#include "logging.h"
#include "pairing_agent.h"
#include "requestsadaptor.h"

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
} // namespace

QString getHostname()
{
    QFile file(kHostnameFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qCCritical(lcDaemon) << "could not open /etc/hostname";
        return kDefaultAlias;
    }
    // As hostname(5) reads it: the first line that is neither blank nor a comment, without
    // the white space around it (each line ends at a NUL byte, if it holds one).
    while (!file.atEnd()) {
        QByteArray line = file.readLine();
        const int nul = line.indexOf('\0');
        if (nul != -1)
            line.truncate(nul);
        QString name = QString::fromUtf8(line).trimmed();
        if (!name.isEmpty() && !name.startsWith(QLatin1Char('#')))
            return name;
    }
    return kDefaultAlias;
}

Daemon::Daemon(const intakefs::Dirs &dirs)
    : mReceiveDirPrefix(dirs.receiveDir + QLatin1Char('/'))
{
    auto *uploader = new FileUploader(dirs);
    uploader->moveToThread(&mUploaderThread);
    connect(&mUploaderThread, &QThread::finished, uploader, &QObject::deleteLater);
    connect(this, &Daemon::startUploader, uploader, &FileUploader::doWork);
    connect(this, &Daemon::startUploaderIfThere, uploader, &FileUploader::doWorkIfThere);
    connect(uploader, &FileUploader::uploadDone, this, &Daemon::uploaderDone);
    connect(uploader, &FileUploader::error, this, &Daemon::uploadError);
    connect(uploader, &FileUploader::requestEnded, this, &Daemon::uploaderEnded);
    connect(this, &Daemon::removeLeftovers, uploader, &FileUploader::removeLeftovers);
    mUploaderThread.start();

    auto *monitor = new FileMonitor(dirs.receiveDir, &mBudget);
    monitor->moveToThread(&mMonitorThread);
    connect(&mMonitorThread, &QThread::finished, monitor, &QObject::deleteLater);
    connect(this, &Daemon::startMonitor, monitor, &FileMonitor::doWork);
    connect(monitor, &FileMonitor::fileEvent, this, &Daemon::processFileEvent);
    connect(monitor, &FileMonitor::fileFound, this, &Daemon::processFoundFile);
    // The watcher's thread stays in doWork: its request is answered from the caller's thread.
    connect(uploader, &FileUploader::rescanDue, monitor, &FileMonitor::requestScan,
        Qt::DirectConnection);
    mMonitorThread.start();
}

bool Daemon::init()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    mBluez = new BluezPresence(&getHostname, this);
    mAgent = new PairingAgent(mBluez);
    new AgentAdaptor(mAgent, mBluez);
    new RequestsAdaptor(mAgent->requests(), mAgent);
    const bool objectRegistered
        = bus.registerObject(agentbus::kObjectPath, mAgent, QDBusConnection::ExportAdaptors)
        && bus.registerObject(
            agentbus::kRequestsPath, mAgent->requests(), QDBusConnection::ExportAdaptors);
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

// Which records, found files and ends of uploads start an upload is the dispatch's
// (FileDispatch::fileEvent).
void Daemon::processFileEvent(const QString &name, uint mask)
{
    dispatch(name, mDispatch.fileEvent(name, mask));
}

void Daemon::processFoundFile(const QString &name, bool closeMayCome)
{
    dispatch(name, mDispatch.fileFound(name, closeMayCome));
}

void Daemon::uploaderEnded(const QString &name, FileDispatch::Ending ending)
{
    dispatch(name, mDispatch.uploadEnded(name, ending));
}

// Every record and found file of the watcher holds a unit of the intake's budget, and every
// upload the unit of what started it: it goes on with the upload that this starts, or back.
void Daemon::dispatch(const QString &name, FileDispatch::Next next)
{
    switch (next) {
    case FileDispatch::Next::Nothing:
        mBudget.release();
        break;
    case FileDispatch::Next::Upload:
        emit startUploader(mReceiveDirPrefix + name);
        break;
    case FileDispatch::Next::UploadIfThere:
        emit startUploaderIfThere(mReceiveDirPrefix + name);
        break;
    }
}

void Daemon::uploaderDone(const QString &name)
{
    emit mAgent->TransferComplete(name);
}

void Daemon::uploadError(const QString &message)
{
    qCCritical(lcDaemon) << "uploadError:" << message;
}
