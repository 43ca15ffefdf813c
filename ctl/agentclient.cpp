#include "agentclient.h"

#include "agentbus.h"
#include "console.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusServiceWatcher>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>

namespace {
const QString kServiceName = QLatin1String(agentbus::kServiceName);
const QString kObjectPath = QLatin1String(agentbus::kObjectPath);
const QString kInterface = QLatin1String(agentbus::kInterface);
} // namespace

AgentClient::AgentClient(QObject *parent)
    : QObject(parent)
    , mBus(QDBusConnection::systemBus())
{
}

bool AgentClient::connectToBus()
{
    if (!mBus.isConnected()) {
        printError(
            QStringLiteral("cannot connect to the system bus: %1").arg(mBus.lastError().message()));
        return false;
    }
    auto *watcher = new QDBusServiceWatcher(
        kServiceName, mBus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
        [this](const QString &, const QString &, const QString &newOwner) {
            emit serviceOwnerChanged(!newOwner.isEmpty());
        });
    return true;
}

bool AgentClient::isServiceAbsent(const QString &errorName)
{
    return errorName == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
        || errorName == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

bool AgentClient::call(const QString &method, const QVariantList &arguments, QDBusMessage *reply)
{
    QDBusMessage message
        = QDBusMessage::createMethodCall(kServiceName, kObjectPath, kInterface, method);
    message.setArguments(arguments);
    const QDBusMessage answer = mBus.call(message);
    if (reply)
        *reply = answer;
    if (answer.type() == QDBusMessage::ReplyMessage)
        return true;
    if (isServiceAbsent(answer.errorName()))
        printError(
            QStringLiteral("the Bluetooth agent service (%1) is not running").arg(kServiceName));
    else
        printError(QStringLiteral("%1 failed: %2: %3")
                       .arg(method, answer.errorName(), answer.errorMessage()));
    return false;
}

bool AgentClient::checkReachable()
{
    return call(QStringLiteral("getPower"));
}

bool AgentClient::subscribe(const QString &signal, QObject *receiver, const char *slot)
{
    if (mBus.connect(kServiceName, kObjectPath, kInterface, signal, receiver, slot))
        return true;
    printError(
        QStringLiteral("cannot subscribe to %1: %2").arg(signal, mBus.lastError().message()));
    return false;
}

bool AgentClient::collect(const QString &signal)
{
    return subscribe(signal, this, SLOT(keep(QDBusMessage)));
}

void AgentClient::keep(const QDBusMessage &message)
{
    mCollected.append(message);
}

QDBusMessage AgentClient::takeCollected(
    const QString &signal, const std::function<bool(const QDBusMessage &)> &accepted)
{
    for (int i = mCollected.size() - 1; i >= 0; --i) {
        const QDBusMessage &message = mCollected.at(i);
        if (message.member() == signal && (!accepted || accepted(message)))
            return mCollected.takeAt(i);
    }
    return QDBusMessage();
}

QDBusMessage AgentClient::waitFor(
    const QString &signal, int timeoutMs, const std::function<bool(const QDBusMessage &)> &accepted)
{
    QEventLoop loop;
    bool expired = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, [&expired] { expired = true; });
    deadline.start(timeoutMs);
    for (;;) {
        // Emissions that arrived during a blocking call are still queued: take them in first.
        loop.processEvents();
        QDBusMessage found = takeCollected(signal, accepted);
        if (found.type() != QDBusMessage::InvalidMessage || expired)
            return found;
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    }
}

QVector<AgentClient::Device> AgentClient::devicesOf(const QDBusMessage &announcement)
{
    QVector<Device> devices;
    const QVariantList arguments = announcement.arguments();
    if (arguments.size() != 1 || !arguments.first().canConvert<QDBusArgument>())
        return devices;
    const QVariantMap map = qdbus_cast<QVariantMap>(arguments.first());
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        devices.append({ it.key(), it.value().toString() });
    std::sort(devices.begin(), devices.end(), [](const Device &a, const Device &b) {
        const int byAlias = a.alias.compare(b.alias, Qt::CaseInsensitive);
        if (byAlias != 0)
            return byAlias < 0;
        if (a.alias != b.alias)
            return a.alias < b.alias;
        return a.address < b.address;
    });
    return devices;
}
