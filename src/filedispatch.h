#pragma once

#include <QMetaType>
#include <QSet>
#include <QString>

// Which of the watcher's records and found files, and which ends of uploads, start an upload of
// a received file: the names in progress, and the echoes that may still come. Plain and
// synchronous; the Daemon holds it and its slots ask it, in the main thread. All of its rules
// are the table above FileDispatch::fileEvent (filedispatch.cpp).
class FileDispatch {
public:
    // What the caller does next with the name.
    enum class Next {
        Nothing,
        Upload, // FileUploader::doWork
        UploadIfThere, // FileUploader::doWorkIfThere
    };

    // How an upload ended, as the uploader tells it (FileUploader::requestEnded).
    enum class Ending {
        // Its close of the received file, the echo, has come or will come.
        Echoed,
        // The received file was not taken: no echo will come for it.
        NotOpened,
        // Echoed, and the name now holds the next document, whose writer's close may have been
        // merged with the echo by the kernel.
        RetryDue,
    };

    // A record of the watcher: the name it is about, and its mask as the kernel gave it.
    Next fileEvent(const QString &name, uint mask);
    // A file that a scan found waiting; closeMayCome: its close event may come as well.
    Next fileFound(const QString &name, bool closeMayCome);
    Next uploadEnded(const QString &name, Ending ending);

private:
    Next upload(const QString &name, bool ifThere);
    // The name has just left the list: its retry, if one is due (see fileEvent).
    Next retryIfDue(const QString &name);
    void addEchoMayCome(const QString &name);

    // A set: in a flood, the kernel's queue holds thousands of echoes still to come.
    QSet<QString> mInProgress;
    // Names in progress whose upload ended RetryDue: uploaded again once they leave the list.
    QSet<QString> mRetryAfterEcho;
    // The names (hashed) whose echo may still come though they are not in progress: the latest
    // and the generation before (see fileEvent).
    QSet<uint> mEchoesMayCome;
    QSet<uint> mOlderEchoesMayCome;
};

// Carried by a queued signal from the uploader's thread.
Q_DECLARE_METATYPE(FileDispatch::Ending)
