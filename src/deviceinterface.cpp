#include "deviceinterface.h"

#include <QDBusConnection>

DeviceInterface::DeviceInterface(
    const QString &service, const QString &path, const QDBusConnection &connection, QObject *parent)
    : QDBusAbstractInterface(service, path, "org.bluez.Device1", connection, parent)
{
    // No signature given: the third argument (invalidated names) is dropped.
    QDBusConnection::systemBus().connect(QStringLiteral("org.bluez"), path,
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
        this, SLOT(PropertiesChanged(QString, QVariantMap)));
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
