#pragma once

#include <QString>

// The names on the system bus that the service and its command-line client use, as the strings
// they pass: BlueZ's, the bus daemon's and our own. The agent's interface, "org.bluez.Agent1", is
// named where moc needs a literal: Q_CLASSINFO of the agent and of its adaptor.

// The interface of the pairing requests, for Q_CLASSINFO (moc takes a literal or a macro).
#define SOTREL_PAIRING_REQUESTS_INTERFACE "com.sotrel.BluetoothAgent.PairingRequests1"
namespace bluez {
inline const QString kService = QStringLiteral("org.bluez");
inline const QString kAgentManagerPath = QStringLiteral("/org/bluez");
inline const QString kAgentManagerInterface = QStringLiteral("org.bluez.AgentManager1");
inline const QString kAdapterPath = QStringLiteral("/org/bluez/hci0");
inline const QString kAdapterInterface = QStringLiteral("org.bluez.Adapter1");
inline const QString kDevicePathPrefix = QStringLiteral("/org/bluez/hci0/dev_");
inline const QString kDeviceInterface = QStringLiteral("org.bluez.Device1");
// BlueZ's object manager is its root object.
inline const QString kObjectManagerPath = QStringLiteral("/");
// BlueZ's answer to a power write while it powers the adapter itself.
inline const QString kBusyError = QStringLiteral("org.bluez.Error.Busy");
// The one error that the agent sends: its "no" to BlueZ.
inline const QString kRejectedError = QStringLiteral("org.bluez.Agent1.Rejected");
} // namespace bluez

namespace dbus {
inline const QString kObjectManagerInterface = QStringLiteral("org.freedesktop.DBus.ObjectManager");
inline const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
// libdbus's own object, from which it tells of a lost connection.
inline const QString kLocalPath = QStringLiteral("/org/freedesktop/DBus/Local");
inline const QString kLocalInterface = QStringLiteral("org.freedesktop.DBus.Local");
inline const QString kNameHasNoOwnerError
    = QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner");
} // namespace dbus

// Where the service is found.
namespace agentbus {
inline const QString kServiceName = QStringLiteral("com.sotrel.BluetoothAgent");
inline const QString kObjectPath = QStringLiteral("/BluetoothAgent");
// The pairing requests, each with its id, device and end, on an object of our own: outside
// /BluetoothAgent, whose introspection stays as user interfaces have always known it.
inline const QString kRequestsPath = QStringLiteral("/com/sotrel/BluetoothAgent");
inline const QString kRequestsInterface = QStringLiteral(SOTREL_PAIRING_REQUESTS_INTERFACE);
// An answer that names no request the service has made.
inline const QString kNoSuchRequestError
    = QStringLiteral("com.sotrel.BluetoothAgent.Error.NoSuchRequest");
// An answer to a request that has ended; the message says how it ended.
inline const QString kRequestEndedError
    = QStringLiteral("com.sotrel.BluetoothAgent.Error.RequestEnded");
// A confirmation answered with a PIN, or a PIN request accepted without one.
inline const QString kWrongKindError = QStringLiteral("com.sotrel.BluetoothAgent.Error.WrongKind");
} // namespace agentbus
