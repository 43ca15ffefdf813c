#include "pairing_agent.h"

#include "bluez.h"
#include "deviceinterface.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcAgent, "BluetoothPairingAgent", QtCriticalMsg)

namespace {
const QString kBluezService = QLatin1String(bluez::kService);
const QString kObjectManagerInterface = QStringLiteral("org.freedesktop.DBus.ObjectManager");
const QString kDeviceInterface = QLatin1String(bluez::kDeviceInterface);
const QString kRejectedError = QStringLiteral("org.bluez.Agent1.Rejected");
const QString kRejectedMessage = QStringLiteral("Rejected");

// The same Get a DeviceInterface makes, without building a proxy (an owner watch and a
// signal subscription) per device for every announcement: a third less time per read.
// Gives an invalid value when the read fails or the value is not of the expected type.
QVariant readDeviceProperty(const QString &path, const QString &name, int type)
{
    QDBusMessage get = QDBusMessage::createMethodCall(
        kBluezService, path, QLatin1String(bluez::kPropertiesInterface), QStringLiteral("Get"));
    get << kDeviceInterface << name;
    const QDBusMessage reply = QDBusConnection::systemBus().call(get);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("v"))
        return QVariant();
    const QVariant value = reply.arguments().first().value<QDBusVariant>().variant();
    return value.userType() == type ? value : QVariant();
}

// Path of the last non-device "InterfacesAdded" that led to an announcement.
QString lastRefreshPath = QStringLiteral("");
} // namespace

PairingAgent::PairingAgent()
{
    qDBusRegisterMetaType<InterfaceMap>();
    qDBusRegisterMetaType<ManagedObjectMap>();
    QDBusConnection::systemBus().connect(kBluezService, QStringLiteral("/"),
        kObjectManagerInterface, QStringLiteral("InterfacesAdded"), this,
        SLOT(interfaceAdded(QDBusObjectPath, QVariantMap)));
}

void PairingAgent::Release()
{
    qCCritical(lcAgent) << "pairing_agent::Release";
}

QString PairingAgent::RequestPinCode(const QDBusObjectPath &device, const QDBusMessage &msg)
{
    qCCritical(lcAgent) << "pairing_agent::RequestPinCode " << device.path();
    holdRequest(msg);
    emit RequestUserPin();
    return QString();
}

void PairingAgent::DisplayPinCode(
    const QDBusObjectPath &device, const QString &pincode, const QDBusMessage &msg)
{
    Q_UNUSED(pincode) // a PIN never reaches the log
    Q_UNUSED(msg)
    qCCritical(lcAgent) << "pairing_agent::DisplayPinCode " << device.path();
}

int PairingAgent::RequestPasskey(const QDBusObjectPath &device, const QDBusMessage &msg)
{
    Q_UNUSED(msg)
    qCCritical(lcAgent) << "pairing_agent::RequestPasskey " << device.path();
    return 0;
}

void PairingAgent::DisplayPasskey(
    const QDBusObjectPath &device, quint32 passkey, quint16 entered, const QDBusMessage &msg)
{
    Q_UNUSED(passkey) // a passkey on display never reaches the log
    Q_UNUSED(msg)
    qCCritical(lcAgent) << "pairing_agent::DisplayPasskey " << device.path() << " " << entered;
}

void PairingAgent::RequestConfirmation(
    const QDBusObjectPath &device, quint32 passkey, const QDBusMessage &msg)
{
    qCCritical(lcAgent) << "pairing_agent::RequestConfirmation " << device.path() << " " << passkey;
    holdRequest(msg);
    emit RequestUserConfirmation(passkey);
}

void PairingAgent::RequestAuthorization(const QDBusObjectPath &device, const QDBusMessage &msg)
{
    Q_UNUSED(msg)
    qCCritical(lcAgent) << "pairing_agent::RequestAuthorization " << device.path();
}

void PairingAgent::AuthorizeService(
    const QDBusObjectPath &device, const QString &uuid, const QDBusMessage &msg)
{
    Q_UNUSED(device)
    Q_UNUSED(uuid)
    msg.setDelayedReply(true);
    QDBusConnection::systemBus().send(msg.createErrorReply(kRejectedError, kRejectedMessage));
}

void PairingAgent::Cancel(const QDBusMessage &msg)
{
    msg.setDelayedReply(true);
    QDBusConnection::systemBus().send(msg.createErrorReply(kRejectedError, kRejectedMessage));
}

void PairingAgent::userConfirmation(bool confirm)
{
    answerPendingRequest(confirm, QVariant(true));
}

void PairingAgent::userSuppliedPin(bool confirm, const QString &pin)
{
    answerPendingRequest(confirm, QVariant(pin));
}

void PairingAgent::holdRequest(const QDBusMessage &msg)
{
    mPendingRequest = msg;
    msg.setDelayedReply(true);
}

void PairingAgent::bluezChanged()
{
    mPendingRequest = QDBusMessage();
    mAwaitingReannouncement = mWatchedPaths;
}

void PairingAgent::answerPendingRequest(bool confirm, const QVariant &value)
{
    if (mPendingRequest.type() == QDBusMessage::InvalidMessage)
        return;
    // Whether, never with what: a PIN is not logged.
    qCInfo(lcAgent) << "pairing answered:" << (confirm ? "yes" : "no");
    QDBusConnection::systemBus().send(confirm
            ? mPendingRequest.createReply(value)
            : mPendingRequest.createErrorReply(kRejectedError, kRejectedMessage));
}

void PairingAgent::watchDevice(const QString &path)
{
    // Watching proxies live as long as the process; the connection is their only link.
    auto *device = new DeviceInterface(kBluezService, path, QDBusConnection::systemBus(), nullptr);
    connect(device, &DeviceInterface::DeviceConnected, this, &PairingAgent::deviceConnected);
    mWatchedPaths.insert(path);
}

void PairingAgent::initDevices()
{
    QDBusInterface manager(
        kBluezService, QStringLiteral("/"), kObjectManagerInterface, QDBusConnection::systemBus());
    const QDBusReply<ManagedObjectMap> reply = manager.call(QStringLiteral("GetManagedObjects"));
    if (!reply.isValid())
        return;
    const ManagedObjectMap objects = reply.value();
    for (auto it = objects.keyBegin(); it != objects.keyEnd(); ++it) {
        const QString path = it->path();
        if (!path.contains(QLatin1String("dev")))
            continue;
        // A scan after a BlueZ restart finds paths whose proxies still watch them.
        if (!mWatchedPaths.contains(path))
            watchDevice(path);
        mDevices.insert(pathToAddress(path), path);
    }
}

void PairingAgent::interfaceAdded(const QDBusObjectPath &path, const QVariantMap &args)
{
    // An event that adds no interface tells nothing about a device and
    // changes nothing that the device list shows.
    if (args.isEmpty())
        return;
    const QString p = path.path();
    if (args.firstKey() != kDeviceInterface) {
        if (p == lastRefreshPath)
            return;
        lastRefreshPath = p;
        getDevices();
        return;
    }
    // The proxies made before a BlueZ restart follow the new BlueZ, which announces
    // their devices again.
    if (!mAwaitingReannouncement.remove(p))
        watchDevice(p);
    const QString alias
        = readDeviceProperty(p, QStringLiteral("Alias"), QMetaType::QString).toString();
    const bool connected
        = readDeviceProperty(p, QStringLiteral("Connected"), QMetaType::Bool).toBool();
    deviceConnected(alias, connected);
    mDevices.insert(pathToAddress(p), p);
}

void PairingAgent::getDevices()
{
    QVariantMap devs;
    for (auto it = mDevices.cbegin(); it != mDevices.cend(); ++it) {
        if (!readDeviceProperty(it.value(), QStringLiteral("Paired"), QMetaType::Bool).toBool())
            continue;
        const QString alias
            = readDeviceProperty(it.value(), QStringLiteral("Alias"), QMetaType::QString)
                  .toString();
        devs.insert(alias, it.key());
    }
    emit BluetoothDevices(devs);
}

void PairingAgent::deviceConnected(const QString &devName, bool status)
{
    emit ConnectionStatus(devName, status);
}

QString PairingAgent::pathToAddress(const QString &path)
{
    // Skips the slash and the "dev_" of the last path component.
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 5)
        .replace(QLatin1Char('_'), QLatin1Char(':'));
}
