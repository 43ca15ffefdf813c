/*
 * Keeps tables of the remote devices that BlueZ holds, fed by BluezPresence's signals. A full read
 * of BlueZ's objects fills them silently through scan(), while a later announcement goes through
 * interfacesAdded(), which also reports the connection state. Property changes are routed by path
 * to that device's proxy, whose DeviceConnected is passed on as this class's own. The removal of a
 * device drops its entries, and a change of BlueZ's owner empties the tables.
 */
#include "devicewatcher.h"

#include "busnames.h"
#include "deviceinterface.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

namespace {
// A plain Get, without building a proxy (an owner watch) per device for every announcement.
// Gives an invalid value when the read fails or the value is not of the expected type.
QVariant readDeviceProperty(const QString &path, const QString &name, int type)
{
    QDBusMessage get = QDBusMessage::createMethodCall(
        bluez::kService, path, dbus::kPropertiesInterface, QStringLiteral("Get"));
    get << bluez::kDeviceInterface << name;
    // Blocks without running an event loop, so no BlueZ signal is handled meanwhile and mDevices
    // stays unchanged while pairedDevices() walks it.
    const QDBusMessage reply = QDBusConnection::systemBus().call(get);
    // Past this check the reply holds exactly one variant, which first() below relies on.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("v"))
        return QVariant();
    const QVariant value = reply.arguments().first().value<QDBusVariant>().variant();
    return value.userType() == type ? value : QVariant();
}
} // namespace

DeviceWatcher::DeviceWatcher(const BluezPresence *bluez, QObject *parent)
    : QObject(parent)
{
    connect(bluez, &BluezPresence::ownerChanged, this, &DeviceWatcher::forgetAll);
    connect(bluez, &BluezPresence::objectsRead, this, &DeviceWatcher::scan);
    connect(bluez, &BluezPresence::objectAdded, this, &DeviceWatcher::interfacesAdded);
    connect(bluez, &BluezPresence::objectRemoved, this, &DeviceWatcher::interfacesRemoved);
    connect(bluez, &BluezPresence::propertiesChanged, this, &DeviceWatcher::propertiesChanged);
}

void DeviceWatcher::scan(const ManagedObjectMap &objects)
{
    for (auto it = objects.keyBegin(); it != objects.keyEnd(); ++it) {
        const QString path = it->path();
        if (!path.contains(QLatin1String("dev")))
            continue;
        watch(path);
        // The aliases come with the objects already read, so no call per device is needed; an
        // object without the device interface gets "".
        mAliases.insert(path,
            objects.value(*it)
                .value(bluez::kDeviceInterface)
                .value(QStringLiteral("Alias"))
                .toString());
        // One device under two adapters gives the same address twice, and the path inserted last
        // keeps it; forget() allows for that.
        mDevices.insert(pathToAddress(path), path);
    }
}

void DeviceWatcher::forgetAll()
{
    // clear() drops only the pointers, so the proxies are deleted first.
    qDeleteAll(mWatched);
    mWatched.clear();
    mDevices.clear();
    mAliases.clear();
}

void DeviceWatcher::watch(const QString &path)
{
    // A second proxy for the path would report each connection change twice.
    if (mWatched.contains(path))
        return;
    auto *device = new DeviceInterface(bluez::kService, path, QDBusConnection::systemBus(), this);
    connect(device, &DeviceInterface::DeviceConnected, this, &DeviceWatcher::DeviceConnected);
    mWatched.insert(path, device);
}

void DeviceWatcher::forget(const QString &path)
{
    // For a path that is not watched, take() gives null and the delete does nothing.
    delete mWatched.take(path);
    mAliases.remove(path);
    const QString address = pathToAddress(path);
    // The address may have moved on to a device of another adapter.
    if (mDevices.value(address) == path)
        mDevices.remove(address);
}

void DeviceWatcher::interfacesAdded(const QDBusObjectPath &path, const QVariantMap &interfaces)
{
    // An event that adds no interface tells nothing about a device and
    // changes nothing that the device list shows.
    if (interfaces.isEmpty())
        return;
    const QString p = path.path();
    // The map is sorted by key, so the interface name that sorts first decides alone.
    if (interfaces.firstKey() != bluez::kDeviceInterface) {
        // Only the last path is remembered: announcements for A, A, B, A emit three times.
        if (p == mLastRefreshPath)
            return;
        mLastRefreshPath = p;
        emit announcementDue();
        return;
    }
    watch(p);
    const QString alias
        = readDeviceProperty(p, QStringLiteral("Alias"), QMetaType::QString).toString();
    mAliases.insert(p, alias);
    // A device may be connected already when it is announced, so its state is read and reported at
    // once; a failed read counts as false.
    const bool connected
        = readDeviceProperty(p, QStringLiteral("Connected"), QMetaType::Bool).toBool();
    emit DeviceConnected(alias, connected);
    mDevices.insert(pathToAddress(p), p);
}

void DeviceWatcher::interfacesRemoved(const QDBusObjectPath &path, const QStringList &interfaces)
{
    // Losing some other interface leaves the device known.
    if (interfaces.contains(bluez::kDeviceInterface))
        forget(path.path());
}

void DeviceWatcher::propertiesChanged(
    const QString &path, const QString &interface, const QVariantMap &changed)
{
    DeviceInterface *device = mWatched.value(path);
    if (!device)
        return;
    const auto alias = changed.constFind(QStringLiteral("Alias"));
    if (interface == bluez::kDeviceInterface && alias != changed.constEnd())
        mAliases.insert(path, alias->toString());
    device->PropertiesChanged(interface, changed);
}

QString DeviceWatcher::knownAlias(const QString &path) const
{
    return mAliases.value(path);
}

QVariantMap DeviceWatcher::pairedDevices() const
{
    QVariantMap devs;
    for (auto it = mDevices.cbegin(); it != mDevices.cend(); ++it) {
        // A failed read counts as not paired.
        if (!readDeviceProperty(it.value(), QStringLiteral("Paired"), QMetaType::Bool).toBool())
            continue;
        const QString alias
            = readDeviceProperty(it.value(), QStringLiteral("Alias"), QMetaType::QString)
                  .toString();
        // Paired devices with the same alias share one key; the walk is in ascending order, so the
        // highest address stays.
        devs.insert(alias, it.key());
    }
    return devs;
}

// The skipped "/dev_" is 5 characters long: a path ending in "/dev_0A_1B" gives "0A:1B".
QString DeviceWatcher::pathToAddress(const QString &path)
{
    // Skips the slash and the "dev_" of the last path component.
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 5)
        .replace(QLatin1Char('_'), QLatin1Char(':'));
}
