#pragma once

#include <QDBusObjectPath>
#include <QMap>
#include <QString>
#include <QVariantMap>

// The nested maps of a D-Bus object manager (BlueZ's, the OBEX server's): each object's
// interfaces, each with its properties. Registered with Qt D-Bus by those who read them.
typedef QMap<QString, QVariantMap> InterfaceMap;
typedef QMap<QDBusObjectPath, InterfaceMap> ManagedObjectMap;
