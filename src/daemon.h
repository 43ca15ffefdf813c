#pragma once

#include "filedispatch.h"
#include "intakebudget.h"
#include "intakefs.h"

#include <QObject>
#include <QString>
#include <QThread>

class BluezPresence;
class ObexWatcher;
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

    // Before the process ends: stops the watcher of the OBEX server, whose thread holds a bus.
    void stopObexWatch();

signals:
    void startUploader(const QString &path);
    void startUploaderIfThere(const QString &path);
    void startMonitor();
    void removeLeftovers();
    void awaitObexServer();

public slots:
    void uploaderDone(const QString &name);
    void uploadError(const QString &message);
    void processFileEvent(const QString &name, uint mask);
    void processFoundFile(const QString &name, bool closeMayCome);
    void uploaderEnded(const QString &name, FileDispatch::Ending ending);

private slots:
    void busDisconnected();

private:
    void dispatch(const QString &name, FileDispatch::Next next);

    // Shared with both workers, which the threads below run until the process ends.
    IntakeBudget mBudget;
    QThread mUploaderThread;
    QThread mMonitorThread;
    QThread mObexThread;
    BluezPresence *mBluez = nullptr;
    PairingAgent *mAgent = nullptr;
    // Lives in mObexThread.
    ObexWatcher *mObex;
    FileDispatch mDispatch;
    const QString mReceiveDirPrefix;
};

QString getHostname();
