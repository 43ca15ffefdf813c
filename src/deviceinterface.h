#pragma once

#include <QDBusAbstractInterface>
#include <QString>
#include <QVariantMap>

// The Device1 interface of one remote device. It does not subscribe to anything itself: the
// DeviceWatcher hands it the property changes of its path.
class DeviceInterface : public QDBusAbstractInterface {
    Q_OBJECT
    Q_PROPERTY(bool Connected READ connected)
    Q_PROPERTY(QString Alias READ alias)
    Q_PROPERTY(bool Paired READ paired)

public:
    DeviceInterface(const QString &service, const QString &path, const QDBusConnection &connection,
        QObject *parent);

    // Each read is a fresh blocking call to BlueZ; a failed one gives false or "".
    bool connected() const { return property("Connected").toBool(); }
    QString alias() const { return property("Alias").toString(); }
    bool paired() const { return property("Paired").toBool(); }

signals:
    void DeviceConnected(const QString &name, bool status);

public slots:
    void PropertiesChanged(const QString &interface, const QVariantMap &changed);

protected:
    void connectNotify(const QMetaMethod &signal) override;
    void disconnectNotify(const QMetaMethod &signal) override;
};
