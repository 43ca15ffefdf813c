#include "obexwatcher.h"

#include "busnames.h"
#include "intakefs.h"
#include "journallog.h"
#include "logging.h"
#include "managedobjects.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <sys/inotify.h>

namespace {
// A lost bus is connected to again after this long, twice as long after each failure, and at
// least this often: a bus that is not there sends no signal of its return.
constexpr int kFirstReconnectMs = 1000;
constexpr int kLongestReconnectMs = 60 * 1000;
// How long the intake goes without the server's word before it says so once: enough for a
// server started beside the service, or restarting, to take its name.
constexpr int kAbsenceWarningMs = 5000;
// A look for a transfer's file takes the files written since a while before the transfer was
// reported (it may have begun before the service); a file that somebody keeps open unwritten
// for longer is not the server's.
constexpr qint64 kWrittenSinceSecs = 60;
// Long enough for the kernel to grant a lease on a file just closed (up to 26 ms measured on
// Debian 12's kernel, every CPU busy).
constexpr int kSecondLookMs = 40;
// How long a close that was seen keeps its file out of the looks.
constexpr qint64 kJustClosedMs = 1000;
const QString kStatus = QStringLiteral("Status");
const QString kSize = QStringLiteral("Size");
const QString kTransferred = QStringLiteral("Transferred");

QString warningText()
{
    return QStringLiteral("a transfer that its sender ended early cannot be told from a whole one");
}
} // namespace

ObexWatcher::ObexWatcher(
    QString address, const QString &receiveDir, const QString &stateDir, QObject *parent)
    : QObject(parent)
    , mAddress(std::move(address))
    , mReceiveDir(QDir::cleanPath(receiveDir))
    , mReceivePath(QFile::encodeName(mReceiveDir))
    , mNotes(QFile::encodeName(stateDir))
    , mBus(QString())
    , mReconnect(this)
    , mAbsenceWarning(this)
{
    mClock.start();
    struct timespec sinceBoot = {};
    clock_gettime(CLOCK_BOOTTIME, &sinceBoot);
    mBoot = QDateTime::currentMSecsSinceEpoch()
        - (qint64(sinceBoot.tv_sec) * 1000 + sinceBoot.tv_nsec / 1000000);
    qDBusRegisterMetaType<InterfaceMap>();
    qDBusRegisterMetaType<ManagedObjectMap>();
    qRegisterMetaType<std::vector<TransferLedger::Note>>();
    mReconnect.setSingleShot(true);
    mReconnect.setInterval(kFirstReconnectMs);
    connect(&mReconnect, &QTimer::timeout, this, &ObexWatcher::connectToBus);
    mAbsenceWarning.setSingleShot(true);
    mAbsenceWarning.setInterval(kAbsenceWarningMs);
    connect(&mAbsenceWarning, &QTimer::timeout, this, &ObexWatcher::warnOfAbsence);
}

void ObexWatcher::start()
{
    mNoted = mNotes.read();
    emit notesFound(mNoted, mBoot);
    if (mAddress.isEmpty()) {
        warnOfAbsence();
        settle(QString());
        return;
    }
    // Files wait from now on until the server is found or known to be absent.
    mSettled = false;
    emit lookingForServer();
    connectToBus();
}

// Once: an operator who looks at the journal learns that the intake goes on without the server's
// word. On stderr an info line (a test or a start by hand has no server as a rule).
void ObexWatcher::warnOfAbsence()
{
    mWarned = true;
    qCInfoToJournal(lcMonitor) << "no OBEX server:" << warningText();
}

ObexWatcher::~ObexWatcher()
{
    // A stop, not a cut: what was made meanwhile is as the server wrote it.
    if (!mFollowedSince.isEmpty())
        unnote(mFollowedSince, obex::kObjectManagerPath);
    if (!mBusName.isEmpty())
        QDBusConnection::disconnectFromBus(mBusName);
}

void ObexWatcher::connectToBus()
{
    if (!mBusName.isEmpty())
        QDBusConnection::disconnectFromBus(mBusName);
    // A name of its own for each connection in the process: Qt keeps a connection, lost or not,
    // under its name until it is disconnected by that name.
    static std::atomic<int> connections { 0 };
    mBusName = QStringLiteral("obex-server-bus-%1").arg(++connections);
    mBus = QDBusConnection::connectToBus(mAddress, mBusName);
    if (!mBus.isConnected()) {
        settle(QString());
        retryLater();
        return;
    }
    mReconnect.setInterval(kFirstReconnectMs);
    mBus.connect(QString(), dbus::kLocalPath, dbus::kLocalInterface, QStringLiteral("Disconnected"),
        this, SLOT(busDisconnected()));
    delete mOwnerWatch;
    mOwnerWatch = new QDBusServiceWatcher(
        obex::kService, mBus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(mOwnerWatch, &QDBusServiceWatcher::serviceOwnerChanged, this,
        [this](const QString &, const QString &oldOwner, const QString &newOwner) {
            ownerChanged(oldOwner, newOwner);
        });
    // Subscribed from any sender and sorted here by the owner looked up below: Qt's own sorting
    // by the name's owner, learnt later, would drop the signals that come before it.
    mBus.connect(QString(), obex::kObjectManagerPath, dbus::kObjectManagerInterface,
        QStringLiteral("InterfacesAdded"), this, SLOT(interfacesAdded(QDBusMessage)));
    mBus.connect(QString(), obex::kObjectManagerPath, dbus::kObjectManagerInterface,
        QStringLiteral("InterfacesRemoved"), this,
        SLOT(interfacesRemoved(QDBusObjectPath, QStringList, QDBusMessage)));
    // One rule for every transfer of the server.
    mBus.connect(QString(), QString(), dbus::kPropertiesInterface,
        QStringLiteral("PropertiesChanged"), { obex::kTransferInterface }, QString(), this,
        SLOT(propertiesChanged(QString, QVariantMap, QDBusMessage)));

    const QDBusMessage id = mBus.call(QDBusMessage::createMethodCall(
        dbus::kService, dbus::kPath, dbus::kService, QStringLiteral("GetId")));
    mBusId = id.arguments().value(0).toString();
    // The owner is watched from before this look-up: no change after it is missed.
    const QDBusReply<QString> owner = mBus.interface()->serviceOwner(obex::kService);
    mOwner = owner.isValid() ? owner.value() : QString();
    if (mOwner.isEmpty())
        settle(QString());
    else
        follow(mOwner);
}

void ObexWatcher::retryLater()
{
    mReconnect.start();
    mReconnect.setInterval(std::min(mReconnect.interval() * 2, kLongestReconnectMs));
}

void ObexWatcher::busDisconnected()
{
    mOwner.clear();
    lose();
    retryLater();
}

void ObexWatcher::ownerChanged(const QString &oldOwner, const QString &newOwner)
{
    // A change from before the look-up, which has seen where it led.
    if (oldOwner != mOwner)
        return;
    mOwner = newOwner;
    if (!oldOwner.isEmpty())
        lose();
    if (!newOwner.isEmpty())
        follow(newOwner);
}

void ObexWatcher::follow(const QString &owner)
{
    if (std::exchange(mSettled, false))
        emit lookingForServer();
    const QDBusMessage call = QDBusMessage::createMethodCall(owner, obex::kObjectManagerPath,
        dbus::kObjectManagerInterface, QStringLiteral("GetManagedObjects"));
    // Answered between the server's writes, which may take a while during a transfer.
    auto *reply = new QDBusPendingCallWatcher(mBus.asyncCall(call), this);
    connect(reply, &QDBusPendingCallWatcher::finished, this,
        [this, owner](QDBusPendingCallWatcher *call) { objectsRead(call, owner); });
}

void ObexWatcher::objectsRead(QDBusPendingCallWatcher *call, const QString &owner)
{
    call->deleteLater();
    // An answer of a server that has gone since.
    if (owner != mOwner)
        return;
    const QDBusPendingReply<ManagedObjectMap> reply = *call;
    // Sessions before their transfers, as the server announces them.
    const ManagedObjectMap objects = reply.value();
    for (int pass = 0; pass < 2; ++pass) {
        for (auto it = objects.begin(); it != objects.end(); ++it) {
            if (it.value().contains(obex::kSessionInterface) == (pass == 0))
                addObject(it.key().path(), it.value());
        }
    }
    settle(mBusId + QLatin1Char(' ') + owner);
}

// The server and its transfers are gone: each transfer under way ended in error.
void ObexWatcher::lose()
{
    const QHash<QString, Transfer> transfers = mTransfers;
    for (auto it = transfers.begin(); it != transfers.end(); ++it)
        end(it.key(), false);
    mSessions.clear();
    mEnded.clear();
    settle(QString());
}

void ObexWatcher::settle(const QString &instance)
{
    if (mSettled && instance == mInstance)
        return;
    if (instance.isEmpty() && !mInstance.isEmpty())
        qCInfo(lcMonitor) << "OBEX server gone";
    else if (!instance.isEmpty())
        qCInfo(lcMonitor) << "OBEX server found";
    // Files closed meanwhile wait for this.
    mInstance = instance;
    mSettled = true;
    // Once a run, before any transfer of it: a note of the server itself, nameless, from when it
    // was first followed. A power cut may come between a transfer's file being made and its own
    // note reaching the disk; the next boot then knows that a file made since, with no note of
    // its own, was made while the server was followed, and is not spooled on a guess.
    if (!instance.isEmpty() && mFollowedSince.isEmpty()) {
        mFollowedSince = instance;
        note({ instance, obex::kObjectManagerPath, {}, -1, false,
            QDateTime::currentMSecsSinceEpoch(), mBoot });
    }
    if (!instance.isEmpty())
        mAbsenceWarning.stop();
    else if (!mWarned)
        mAbsenceWarning.start();
    emit serverSettled(instance);
}

void ObexWatcher::interfacesAdded(const QDBusMessage &message)
{
    const QList<QVariant> arguments = message.arguments();
    if (!fromServer(message) || arguments.size() != 2)
        return;
    InterfaceMap interfaces;
    arguments.at(1).value<QDBusArgument>() >> interfaces;
    addObject(arguments.at(0).value<QDBusObjectPath>().path(), interfaces);
}

void ObexWatcher::addObject(const QString &path, const QMap<QString, QVariantMap> &interfaces)
{
    if (!path.startsWith(obex::kServerPathPrefix))
        return;
    if (interfaces.contains(obex::kSessionInterface)) {
        const QString root
            = interfaces.value(obex::kSessionInterface).value(QStringLiteral("Root")).toString();
        if (!root.isEmpty() && QDir::cleanPath(root) == mReceiveDir && !mSessions.contains(path))
            mSessions.append(path);
    }
    if (!interfaces.contains(obex::kTransferInterface) || mEnded.contains(path))
        return;
    const QVariantMap properties = interfaces.value(obex::kTransferInterface);
    // Known from its signals already when the objects are read: what they say now is newer.
    if (mTransfers.contains(path)) {
        update(path, properties);
        return;
    }
    const QString session
        = properties.value(QStringLiteral("Session")).value<QDBusObjectPath>().path();
    if (!mSessions.contains(session))
        return;
    Transfer transfer;
    transfer.id = ++mLastId;
    transfer.instance = mBusId + QLatin1Char(' ') + mOwner;
    transfer.begun = QDateTime::currentDateTimeUtc();
    mTransfers.insert(path, transfer);
    emit transferBegun(transfer.id, transfer.instance, path);
    // Noted before its file is made, as far as the server's word comes before it: after a power
    // cut, a file made since the transfer began is known to be its.
    note({ transfer.instance, path, {}, -1, false, transfer.begun.toMSecsSinceEpoch(), mBoot });
    update(path, properties);
}

void ObexWatcher::interfacesRemoved(
    const QDBusObjectPath &path, const QStringList &interfaces, const QDBusMessage &message)
{
    if (!fromServer(message))
        return;
    // Gone without its verdict, or after it.
    if (interfaces.contains(obex::kTransferInterface)) {
        end(path.path(), false);
        mEnded.remove(path.path());
    }
    if (interfaces.contains(obex::kSessionInterface))
        mSessions.removeAll(path.path());
}

void ObexWatcher::propertiesChanged(
    const QString &interface, const QVariantMap &changed, const QDBusMessage &message)
{
    if (fromServer(message) && interface == obex::kTransferInterface)
        update(message.path(), changed);
}

void ObexWatcher::update(const QString &path, const QVariantMap &properties)
{
    const auto it = mTransfers.find(path);
    if (it == mTransfers.end())
        return;
    const QString status = properties.value(kStatus).toString();
    if (status == QLatin1String("complete") || status == QLatin1String("error")) {
        end(path, status == QLatin1String("complete"));
        return;
    }
    if (it->status == Status::Queued && status == QLatin1String("active")) {
        it->status = Status::Active;
        const QVariant size = properties.value(kSize);
        it->size = size.isValid() ? size.toLongLong() : -1;
        emit transferActive(it->id, it->size);
        // The look as soon as the words already received allow: the file is open for a
        // moment only, when the transfer is short.
        lookForFile(path);
        amend(it->instance, path, [&](TransferLedger::Note &n) { n.size = it->size; });
    } else if (it->status == Status::Active && properties.contains(kTransferred)) {
        lookForFile(path);
    }
}

QList<QByteArray> ObexWatcher::openFiles(const Transfer &transfer) const
{
    const qint64 since = transfer.begun.toMSecsSinceEpoch() - kWrittenSinceSecs * 1000;
    const struct timespec written = { time_t(since / 1000), long(since % 1000) * 1000000 };
    QList<QByteArray> names;
    for (const QByteArray &name : intakefs::openForWriting(mReceivePath, written, transfer.size)) {
        const bool taken = std::any_of(mTransfers.begin(), mTransfers.end(),
            [&](const Transfer &other) { return fileFoundBy(name, other); });
        if (!taken && !mJustClosedNames.contains(name))
            names.append(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The look comes after every word of the server received so far: behind the server (the
// watcher's thread starved, say), a transfer that has ended since may have closed its file, and
// the file open then is a later transfer's. A transfer that has ended by the look is not looked
// for; the ledger ties its file by its verdict.
void ObexWatcher::lookForFile(const QString &path)
{
    QMetaObject::invokeMethod(
        this, [this, path] { lookNow(path); }, Qt::QueuedConnection);
}

// Debian 12's kernel refuses a read lease for up to some 26 ms after a writer's close, so a file
// just closed (the previous transfer's, say) may look open: when a look finds several files,
// another one a moment later keeps those still open.
void ObexWatcher::lookNow(const QString &path)
{
    const auto it = mTransfers.find(path);
    if (it == mTransfers.end()) {
        qCDebug(lcMonitor) << "no look for the file of" << path << "ended before its look";
        return;
    }
    Transfer &transfer = *it;
    if (!transfer.looked.isEmpty() || !transfer.firstLook.isEmpty())
        return;
    const QList<QByteArray> names = openFiles(transfer);
    if (names.size() <= 1) {
        report(path, transfer, names);
        return;
    }
    transfer.firstLook = names;
    QTimer::singleShot(kSecondLookMs, Qt::PreciseTimer, this, [this, path] {
        const auto it = mTransfers.find(path);
        if (it == mTransfers.end())
            return;
        QList<QByteArray> still;
        for (const QByteArray &name : openFiles(*it)) {
            if (it->firstLook.contains(name))
                still.append(name);
        }
        report(path, *it, still.isEmpty() ? it->firstLook : still);
    });
}

void ObexWatcher::report(const QString &path, Transfer &transfer, const QList<QByteArray> &names)
{
    qCDebug(lcMonitor) << "looked for the file of" << path << "found:" << names;
    if (names.isEmpty())
        return;
    transfer.looked = names;
    emit transferLooked(transfer.id, names);
    if (names.size() == 1)
        amend(transfer.instance, path, [&](TransferLedger::Note &n) { n.name = names.front(); });
}

void ObexWatcher::note(const TransferLedger::Note &note)
{
    unnote(note.instance, note.path);
    mNoted.push_back(note);
    writeNotes();
}

void ObexWatcher::amend(const QString &instance, const QString &path,
    const std::function<void(TransferLedger::Note &)> &change)
{
    const auto noted = std::find_if(mNoted.begin(), mNoted.end(),
        [&](const TransferLedger::Note &n) { return n.instance == instance && n.path == path; });
    if (noted == mNoted.end())
        return;
    change(*noted);
    writeNotes();
}

void ObexWatcher::unnote(const QString &instance, const QString &path)
{
    const auto end = std::remove_if(mNoted.begin(), mNoted.end(),
        [&](const TransferLedger::Note &n) { return n.instance == instance && n.path == path; });
    if (end == mNoted.end())
        return;
    mNoted.erase(end, mNoted.end());
    writeNotes();
}

void ObexWatcher::noteSettled(const QString &instance, const QString &path)
{
    unnote(instance, path);
}

void ObexWatcher::writeNotes()
{
    mNotes.post(mNoted);
}

void ObexWatcher::fileEvent(const QString &name, uint mask)
{
    const qint64 now = mClock.elapsed();
    while (!mJustClosed.empty() && mJustClosed.front().second < now - kJustClosedMs) {
        const auto count = mJustClosedNames.find(mJustClosed.front().first);
        if (--*count == 0)
            mJustClosedNames.erase(count);
        mJustClosed.pop_front();
    }
    if (!(mask & IN_CLOSE_WRITE))
        return;
    const QByteArray file = intakefs::toBytes(name);
    mJustClosed.emplace_back(file, now);
    ++mJustClosedNames[file];
}

bool ObexWatcher::fileFoundBy(const QByteArray &name, const Transfer &other) const
{
    return other.looked.size() == 1 && other.looked.front() == name;
}

void ObexWatcher::end(const QString &path, bool complete)
{
    const auto it = mTransfers.find(path);
    if (it == mTransfers.end())
        return;
    const quint64 id = it->id;
    const QString instance = it->instance;
    mTransfers.erase(it);
    mEnded.insert(path);
    emit transferEnded(id, complete);
    // Noted whole once the uploader has it: its rename does not wait for the note.
    if (complete)
        amend(instance, path, [](TransferLedger::Note &n) { n.complete = true; });
}

bool ObexWatcher::fromServer(const QDBusMessage &message) const
{
    // Only the server's own connection speaks for it.
    return !mOwner.isEmpty() && message.service() == mOwner;
}
