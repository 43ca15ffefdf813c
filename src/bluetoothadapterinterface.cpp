/*
 * Fixes the proxy's interface to BlueZ's adapter, while the caller picks the service, path and
 * connection.
 */
#include "bluetoothadapterinterface.h"

#include "busnames.h"

BluetoothAdapterInterface::BluetoothAdapterInterface(
    const QString &service, const QString &path, const QDBusConnection &connection, QObject *parent)
    : QDBusAbstractInterface(
        service, path, bluez::kAdapterInterface.toLatin1().constData(), connection, parent)
{
}
