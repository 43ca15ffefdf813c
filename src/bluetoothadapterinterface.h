#pragma once

#include <QDBusAbstractInterface>
#include <QString>

// Every property access is a blocking call to BlueZ; nothing is cached.
class BluetoothAdapterInterface : public QDBusAbstractInterface {
    Q_OBJECT
    Q_PROPERTY(bool Discoverable READ discoverable WRITE setDiscoverable)
    Q_PROPERTY(bool Powered READ powered WRITE setPowered)
    Q_PROPERTY(QString Alias READ alias WRITE setAlias)

public:
    BluetoothAdapterInterface(const QString &service, const QString &path,
        const QDBusConnection &connection, QObject *parent);

    // Reads give false or "" when BlueZ does not answer; writes tell whether BlueZ accepted.
    bool discoverable() const { return property("Discoverable").toBool(); }
    bool setDiscoverable(bool value) { return setProperty("Discoverable", value); }
    bool powered() const { return property("Powered").toBool(); }
    bool setPowered(bool value) { return setProperty("Powered", value); }
    QString alias() const { return property("Alias").toString(); }
    bool setAlias(const QString &value) { return setProperty("Alias", value); }
};
