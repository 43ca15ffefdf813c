#pragma once

#include "managedobjects.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

class BluetoothAdapterInterface;

// BlueZ on the system bus, for the rest of the service: the connection that owns its name, its
// objects as they come and go and their property changes, each watched once here and passed
// on; and what each appearance of BlueZ asks of the service: power and name the adapter when
// it is there, and register the agent as the default once the agent manager is there.
//
// Every step follows BlueZ's signals, never a timer that polls. The two timers only bound a
// wait: for the adapter of the first start, and for BlueZ powering the adapter itself.
class BluezPresence : public QObject {
    Q_OBJECT

public:
    // alias gives the adapter's name, asked for again at each preparation.
    BluezPresence(QString (*alias)(), QObject *parent);

    // The connection that owns BlueZ's name; empty while BlueZ is away.
    QString owner() const { return mOwner; }

    // The first start: finds BlueZ and follows it from now on. firstStartEnded() tells, at once
    // or later, whether the adapter was prepared; with no adapter after a while, or BlueZ
    // absent or gone before, it was not.
    void start();

signals:
    void firstStartEnded(bool prepared);
    // BlueZ left the bus or was replaced: its objects and its calls in progress went with it.
    void ownerChanged(const QString &owner);
    // BlueZ's objects, read once each time it appears; not sent when the read fails.
    void objectsRead(const ManagedObjectMap &objects);
    void objectAdded(const QDBusObjectPath &path, const QVariantMap &interfaces);
    void objectRemoved(const QDBusObjectPath &path, const QStringList &interfaces);
    void propertiesChanged(
        const QString &path, const QString &interface, const QVariantMap &changed);

private slots:
    void interfacesAdded(const QDBusObjectPath &path, const QVariantMap &interfaces);
    void interfacesRemoved(const QDBusObjectPath &path, const QStringList &interfaces);
    void anyPropertiesChanged(
        const QString &interface, const QVariantMap &changed, const QDBusMessage &message);

private:
    // Where the preparation of the adapter stands for the BlueZ of the moment.
    enum class AdapterState { Absent, Powering, Prepared };

    void bluezOwnerChanged(const QString &oldOwner, const QString &newOwner);
    void bluezAppeared();
    void prepareAdapter();
    void powerAdapter(bool busyMeansWait);
    void adapterPropertiesChanged(const QString &interface, const QVariantMap &changed);
    void adapterPowered();
    void nameAdapter();
    void registerWhenDue();
    void endFirstStart(bool prepared);

    QString (*mAlias)();
    QString mOwner;
    BluetoothAdapterInterface *mAdapter;
    AdapterState mAdapterState = AdapterState::Absent;
    bool mAgentManagerPresent = false;
    bool mAgentRegistered = false;
    // Set while the first start waits for the adapter to be prepared.
    bool mFirstStart = false;
    QTimer mAppearanceDeadline;
    QTimer mPoweringDeadline;
};
