#pragma once

#include <QObject>
#include <QString>

class FileMonitor : public QObject {
    Q_OBJECT

public:
    FileMonitor();

    // Blocks in the calling thread for the rest of the process; returns only when nothing can
    // be watched at all.
    void doWork();

signals:
    void fileEvent(const QString &name, uint mask);

private:
    bool setUp();
    void watchReceiveDir();
    void scan();

    int mInotifyFd = -1;
    int mWatchD = -1;
    // The receive directory's parent, so that a directory created, renamed into place or
    // replaced there is watched again.
    int mParentWatchD = -1;
};
