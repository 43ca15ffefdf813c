#pragma once

#include "intakebudget.h"
#include "intakefs.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QThread>

class BluezPresence;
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
    void removeLeftovers();

public slots:
    void uploaderDone(const QString &name);
    void uploadError(const QString &message);
    void processFileEvent(const QString &name, uint mask);
    void processFoundFile(const QString &name, bool closeMayCome);
    void uploaderNotOpened(const QString &name);
    void uploaderRetryDue(const QString &name);

private slots:
    void busDisconnected();

private:
    void startUpload(const QString &name, bool mayBeRedundant);
    void addMaybeEcho(const QString &name);

    // Shared with both workers, which the threads below run until the process ends.
    IntakeBudget mBudget;
    QThread mUploaderThread;
    QThread mMonitorThread;
    BluezPresence *mBluez = nullptr;
    PairingAgent *mAgent = nullptr;
    // A set: in a flood, the kernel's queue holds thousands of echoes still to come.
    QSet<QString> mInProgress;
    // The names (hashed) whose echo may still come though they are not in progress: the latest
    // and the generation before (see processFileEvent).
    QSet<uint> mMaybeEchoes;
    QSet<uint> mOlderMaybeEchoes;
    const QString mReceiveDirPrefix;
};

QString getHostname();
