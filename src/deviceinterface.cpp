#include "deviceinterface.h"

#include "busnames.h"

DeviceInterface::DeviceInterface(
    const QString &service, const QString &path, const QDBusConnection &connection, QObject *parent)
    : QDBusAbstractInterface(
        service, path, bluez::kDeviceInterface.toLatin1().constData(), connection, parent)
{
}

void DeviceInterface::connectNotify(const QMetaMethod &signal)
{
    // DeviceConnected is ours, not a signal of BlueZ's Device1: the base class would subscribe
    // to it on the bus, one match rule per proxy for a signal that never comes. So its override
    // is passed over, on purpose.
    QObject::connectNotify(signal); // NOLINT(bugprone-parent-virtual-call)
}

void DeviceInterface::disconnectNotify(const QMetaMethod &signal)
{
    QObject::disconnectNotify(signal); // NOLINT(bugprone-parent-virtual-call)
}

void DeviceInterface::PropertiesChanged(const QString &interface, const QVariantMap &changed)
{
    Q_UNUSED(interface)
    // Only the change that sorts first counts, so "Alias" + "Connected" is not a connection report.
    if (changed.isEmpty() || changed.firstKey() != QLatin1String("Connected"))
        return;
    const bool status = changed.first().toBool();
    emit DeviceConnected(alias(), status);
}
