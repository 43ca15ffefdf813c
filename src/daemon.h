#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

class BluezPresence;
class PairingAgent;

class Daemon : public QObject {
    Q_OBJECT

public:
    Daemon();

    // The start-up sequence on the system bus; false means the process must end.
    bool init();

    // Tells systemd that start-up is done, once init() has succeeded.
    void notifyReady();

signals:
    void startUploader(const QString &path);
    void startMonitor();
    void removeLeftovers();

public slots:
    void uploaderDone(const QString &name);
    void uploadError(const QString &message);
    void processFileEvent(const QString &name, uint mask);
    void uploaderNotOpened(const QString &name);

private slots:
    void busDisconnected();

private:
    QThread mUploaderThread;
    QThread mMonitorThread;
    BluezPresence *mBluez = nullptr;
    PairingAgent *mAgent = nullptr;
    QStringList mInProgress;
};

QString getHostname();
