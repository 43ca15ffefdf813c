#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

class BluetoothAdapterInterface;
class PairingAgent;

class Daemon : public QObject {
    Q_OBJECT

public:
    Daemon();

    // The start-up sequence on the system bus; false means the process must end.
    bool init();

signals:
    void startUploader(const QString &path);
    void startMonitor();
    void removeLeftovers();

public slots:
    void uploaderDone(const QString &name);
    void uploadError(const QString &message);
    void processFileEvent(const QString &name, uint mask);
    void uploaderNotOpened(const QString &name);

private:
    bool powerAdapter();
    void registerWithBluez();
    void bluezOwnerChanged(const QString &newOwner);

    QThread mUploaderThread;
    QThread mMonitorThread;
    PairingAgent *mAgent = nullptr;
    QStringList mInProgress;
    BluetoothAdapterInterface *mAdapter = nullptr;
};

QString getHostname();
