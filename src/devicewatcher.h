#pragma once

#include "bluezpresence.h"

#include <QDBusObjectPath>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class DeviceInterface;

// The remote devices that BlueZ holds now, and their connection changes, as BluezPresence
// passes on BlueZ's signals.
//
// Those signals are subscribed once, however many devices come and go, so the service's match
// rules on the bus stay the same; a path gets one proxy however often it is announced, and
// loses it when BlueZ removes the device or leaves the bus.
class DeviceWatcher : public QObject {
    Q_OBJECT

public:
    DeviceWatcher(const BluezPresence *bluez, QObject *parent);

    // Alias to address text of the registered devices whose "Paired" reads true.
    QVariantMap pairedDevices() const;
    int watchedCount() const { return mWatched.size(); }
    // The device's alias as BlueZ last told it, without asking BlueZ again; "" for a device
    // that BlueZ has not announced.
    QString knownAlias(const QString &path) const;
    // The device at path is gone from BlueZ, whether or not its InterfacesRemoved has come.
    void forget(const QString &path);

    static QString pathToAddress(const QString &path);

signals:
    void DeviceConnected(const QString &name, bool status);
    // A non-device object appeared at a path other than that of the last such event.
    void announcementDue();

private:
    // Takes the devices among BlueZ's objects (every path containing "dev"), without a word.
    void scan(const ManagedObjectMap &objects);
    // BlueZ left the bus: none of its objects is there any more.
    void forgetAll();
    void interfacesAdded(const QDBusObjectPath &path, const QVariantMap &interfaces);
    void interfacesRemoved(const QDBusObjectPath &path, const QStringList &interfaces);
    void propertiesChanged(
        const QString &path, const QString &interface, const QVariantMap &changed);
    void watch(const QString &path);

    // Address text to device path; only devices that BlueZ holds now.
    QMap<QString, QString> mDevices;
    QHash<QString, DeviceInterface *> mWatched;
    // Path to alias, as BlueZ's objects gave it when they were read or announced, and as their
    // changes tell.
    QHash<QString, QString> mAliases;
    QString mLastRefreshPath;
};
