#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

class FileUploader : public QObject {
    Q_OBJECT

public:
    FileUploader();

    // Moves one received file into the print spool and reports the outcome
    // with exactly one uploadDone or error.
    void doWork(const QString &path);

    // Removes the hidden spool files of ours that a killed process left behind.
    void removeLeftovers();

signals:
    void uploadDone(const QString &name);
    void error(const QString &message);
    // The received file could not be opened, so no close of ours will follow for it.
    void notOpened(const QString &name);

private:
    const QString mDestDir;
    const QString mOriginTag;
    const QStringList mExtensions;
    QMutex mMutex;
    quint32 mSequence = 0;
};
