#pragma once

#include <QObject>
#include <QString>

class FileMonitor : public QObject {
    Q_OBJECT

public:
    FileMonitor();

    // Blocks in the calling thread for the rest of the process; returns only
    // when the watch cannot be set up.
    void doWork();

signals:
    void fileEvent(const QString &name, uint mask);

private:
    int mInotifyFd = -1;
    int mWatchD = -1;
};
