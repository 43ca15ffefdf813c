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

#include <sys/inotify.h>
#include <systemd/sd-daemon.h>
#include <utility>

namespace {
// Exit status when the system bus is lost, so that systemd starts the service again.
constexpr int kBusLostStatus = 1;
const QString kHostnameFile = QStringLiteral("/etc/hostname");
const QString kDefaultAlias = QStringLiteral("SotrelEmbosser");
constexpr uint kCloseWriteMask = 8; // IN_CLOSE_WRITE alone
// Records after which close events of the receive directory may be missing: the kernel's queue
// overflowed, or the watch ended with the directory.
constexpr uint kEventsLostMask
    = IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
// Events and found files handed on by the watcher and not yet through with: enough to keep the
// uploader busy through its rename margin (about a thousand small documents a second).
constexpr int kIntakeBudget = 256;
// The most echoes that one loss of events can leave still to come: a full kernel queue (its
// default length) of them, and those of the uploads under way.
constexpr int kMaybeEchoGeneration = 16384 + kIntakeBudget;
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
    : mBudget(kIntakeBudget)
    , mReceiveDirPrefix(dirs.receiveDir + QLatin1Char('/'))
{
    auto *uploader = new FileUploader(dirs, &mBudget);
    uploader->moveToThread(&mUploaderThread);
    connect(&mUploaderThread, &QThread::finished, uploader, &QObject::deleteLater);
    connect(this, &Daemon::startUploader, uploader, &FileUploader::doWork);
    connect(this, &Daemon::startUploaderIfThere, uploader, &FileUploader::doWorkIfThere);
    connect(uploader, &FileUploader::uploadDone, this, &Daemon::uploaderDone);
    connect(uploader, &FileUploader::error, this, &Daemon::uploadError);
    connect(uploader, &FileUploader::notOpened, this, &Daemon::uploaderNotOpened);
    connect(uploader, &FileUploader::retryDue, this, &Daemon::uploaderRetryDue);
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

// The uploader opens every file it takes read-write and closes it once the copy is checked, so
// each upload gives one close event of its own for the name: its echo. The in-progress list
// tells a sender's close (an upload to start) from an echo (nothing to do). These are all the
// rules for it; the uploader's side of them is that every request gives exactly one echo, or
// notOpened in its stead when it took nothing (FileUploader::fail), and that a request for a
// file it already has in hand gives its echo and nothing else (FileUploader::inHand).
//
// | what arrives                                 | name not in progress | name in progress  |
// |----------------------------------------------|----------------------|-------------------|
// | close event, mask exactly IN_CLOSE_WRITE     | add; upload (1)      | remove: the echo  |
// | notOpened: the echo that will not come       | add; upload (2)(3)   | remove            |
// | found by a scan; retryDue                    | add; upload (3)      | nothing (4)       |
// | a record after which events may be lost (5)  | the list is emptied                      |
// | any other record                             | nothing              | nothing           |
//
// (1) A sender's close; but for a name whose echo may still come (mMaybeEchoes, see (5)), the
//     upload is one that may be redundant (3), and that echo is counted come.
// (2) A sender's close came while the upload was under way and was taken for its echo.
// (3) An upload that may be redundant: a scan's list may be older than the spooling of a file
//     on it, and a close taken for an echo may have been an earlier upload's. It is
//     doWorkIfThere, which finds the file in hand already, or gone because it was spooled, and
//     then says nothing. A scan leaves out the files whose close events are still to come
//     (FileMonitor::scan), or says when it cannot tell (closeMayCome); after retryDue, the
//     writer's close may come yet. Such a close would be taken for the upload's echo, and the
//     echo is then one that may still come (mMaybeEchoes).
// (4) An upload is under way already and takes the file as it is now.
// (5) kEventsLostMask: the echoes of uploads under way may be among the lost, so none is waited
//     for any more, and nothing stays in progress for ever; each may still come (mMaybeEchoes).
// A document is never spooled twice: the uploader spools what it took once (FileUploader::take).
//
// Every record and found file of the watcher holds a unit of the intake's budget: it goes with
// the upload it starts, or back at once.
void Daemon::processFileEvent(const QString &name, uint mask)
{
    if (mask & kEventsLostMask) {
        for (const QString &inProgress : qAsConst(mInProgress))
            addMaybeEcho(inProgress);
        mInProgress.clear();
    }
    if (mask == kCloseWriteMask && !mInProgress.remove(name)) {
        const uint hash = qHash(name);
        const bool maybeEcho = mMaybeEchoes.remove(hash) || mOlderMaybeEchoes.remove(hash);
        startUpload(name, maybeEcho);
        return;
    }
    mBudget.release();
}

void Daemon::processFoundFile(const QString &name, bool closeMayCome)
{
    // Its close would be taken for the echo of the upload of it.
    if (closeMayCome)
        addMaybeEcho(name);
    if (mInProgress.contains(name)) {
        mBudget.release();
        return;
    }
    startUpload(name, true);
}

void Daemon::startUpload(const QString &name, bool mayBeRedundant)
{
    mInProgress.insert(name);
    if (mayBeRedundant)
        emit startUploaderIfThere(mReceiveDirPrefix + name);
    else
        emit startUploader(mReceiveDirPrefix + name);
}

// Kept as hashes: a name taken for another's only makes an upload say nothing when it finds
// nothing. Bounded: the oldest go, a generation at a time (at worst an upload of a name spooled
// already then logs that it found nothing to open).
void Daemon::addMaybeEcho(const QString &name)
{
    mMaybeEchoes.insert(qHash(name));
    if (mMaybeEchoes.size() > kMaybeEchoGeneration)
        mOlderMaybeEchoes = std::exchange(mMaybeEchoes, {});
}

void Daemon::uploaderDone(const QString &name)
{
    emit mAgent->TransferComplete(name);
}

void Daemon::uploadError(const QString &message)
{
    qCCritical(lcDaemon) << "uploadError:" << message;
}

void Daemon::uploaderNotOpened(const QString &name)
{
    if (mInProgress.remove(name))
        return;
    mBudget.overdraw();
    startUpload(name, true);
}

void Daemon::uploaderRetryDue(const QString &name)
{
    mBudget.overdraw();
    // The writer's close of the next document may come yet, and be taken for this echo.
    processFoundFile(name, true);
}
