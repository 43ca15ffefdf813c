#include "deviceinterface.h"

#include "bluez.h"

#include <QDBusConnection>

DeviceInterface::DeviceInterface(
    const QString &service, const QString &path, const QDBusConnection &connection, QObject *parent)
    : QDBusAbstractInterface(service, path, bluez::kDeviceInterface, connection, parent)
{
    // No signature given: the third argument (invalidated names) is dropped.
    QDBusConnection::systemBus().connect(QLatin1String(bluez::kService), path,
        QLatin1String(bluez::kPropertiesInterface), QStringLiteral("PropertiesChanged"), this,
        SLOT(PropertiesChanged(QString, QVariantMap)));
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
