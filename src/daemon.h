#pragma once

#include "intakebudget.h"
#include "intakefs.h"

#include <QDBusObjectPath>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QVariantMap>

class BluetoothAdapterInterface;
class PairingAgent;

class Daemon : public QObject {
    Q_OBJECT

public:
    // The intake works in dirs; the service uses the shipped directories.
    explicit Daemon(const intakefs::Dirs &dirs = {});

    // The start-up sequence on the system bus; false means the process must end.
    bool init();

    // Tells systemd that start-up is done, once init() has succeeded.
    void notifyReady();

signals:
    void startUploader(const QString &path);
    void startUploaderIfThere(const QString &path);
    void startMonitor();
    void firstStartEnded();
    void removeLeftovers();

public slots:
    void uploaderDone(const QString &name);
    void uploadError(const QString &message);
    void processFileEvent(const QString &name, uint mask);
    void processFoundFile(const QString &name, bool closeMayCome);
    void uploaderNotOpened(const QString &name);
    void uploaderRetryDue(const QString &name);

private slots:
    void bluezObjectAdded(const QDBusObjectPath &path, const QVariantMap &interfaces);
    void bluezObjectRemoved(const QDBusObjectPath &path, const QStringList &interfaces);
    void adapterPropertiesChanged(const QString &interface, const QVariantMap &changed);
    void busDisconnected();

private:
    // Where the preparation of the adapter stands for the BlueZ of the moment.
    enum class AdapterState { Absent, Powering, Prepared };

    void bluezOwnerChanged(const QString &newOwner);
    void bluezAppeared();
    void prepareAdapter();
    void powerAdapter(bool busyMeansWait);
    void adapterPowered();
    void nameAdapter();
    void registerWhenDue();
    void endFirstStart(bool ok);
    void startUpload(const QString &name, bool mayBeRedundant);
    void addMaybeEcho(const QString &name);

    // Shared with both workers, which the threads below run until the process ends.
    IntakeBudget mBudget;
    QThread mUploaderThread;
    QThread mMonitorThread;
    PairingAgent *mAgent = nullptr;
    // A set: in a flood, the kernel's queue holds thousands of echoes still to come.
    QSet<QString> mInProgress;
    // The names (hashed) whose echo may still come though they are not in progress: the latest
    // and the generation before (see processFileEvent).
    QSet<uint> mMaybeEchoes;
    QSet<uint> mOlderMaybeEchoes;
    const QString mReceiveDirPrefix;
    BluetoothAdapterInterface *mAdapter = nullptr;
    AdapterState mAdapterState = AdapterState::Absent;
    bool mAgentManagerPresent = false;
    bool mAgentRegistered = false;
    // Set while init() waits for the adapter of the first start to be prepared.
    bool mFirstStart = false;
    bool mFirstStartOk = false;
    QTimer mAppearanceDeadline;
    QTimer mPoweringDeadline;
};

QString getHostname();
