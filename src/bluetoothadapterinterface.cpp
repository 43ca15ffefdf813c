#include "bluetoothadapterinterface.h"

BluetoothAdapterInterface::BluetoothAdapterInterface(
    const QString &service, const QString &path, const QDBusConnection &connection, QObject *parent)
    : QDBusAbstractInterface(service, path, "org.bluez.Adapter1", connection, parent)
{
}
