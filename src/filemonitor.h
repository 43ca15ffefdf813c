#pragma once

#include <QLoggingCategory>
#include <QObject>
#include <QString>

// File intake: the spool watcher and the uploader.
Q_DECLARE_LOGGING_CATEGORY(lcMonitor)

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
