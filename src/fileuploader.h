#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <deque>
#include <memory>

class QTimer;

class FileUploader : public QObject {
    Q_OBJECT

public:
    // A received file the spool could not take is tried again this long after the last try.
    static constexpr int kRetryIntervalMs = 60 * 1000;

    explicit FileUploader(int retryIntervalMs = kRetryIntervalMs);
    ~FileUploader() override;

    // Moves one received file into the print spool and reports the outcome with exactly one
    // uploadDone or error. The copy is made at once; the rename that shows it to the spooler
    // follows once the sender has had time to take an aborted transfer back, so uploadDone may
    // come after doWork has returned, from this object's event loop.
    void doWork(const QString &path);

    // Removes the hidden spool files of ours that a killed process left behind. Only the owner
    // of the service's bus name may run it: another copy's files would be in use.
    void removeLeftovers();

signals:
    void uploadDone(const QString &name);
    void error(const QString &message);
    // The received file could not be opened, so no close of ours will follow for it.
    void notOpened(const QString &name);
    // A received file is due for another try (the spool could not take it earlier, or the name
    // was rewritten with the next document); nothing to do if it is in progress already.
    void retryDue(const QString &name);

private:
    struct Held;

    void finishDue();
    void finish(Held &held);
    void keep(const QString &path);
    void retryKept();

    const QString mDestDir;
    const QString mOriginTag;
    const QStringList mExtensions;
    QMutex mMutex;
    quint32 mSequence = 0;
    // Copies waiting out the rename margin, oldest first.
    std::deque<std::unique_ptr<Held>> mHeld;
    QTimer *mMarginTimer;
    // Received files kept because the spool could not take them; tried again by mRetryTimer,
    // which runs only while there are any.
    QStringList mKept;
    QTimer *mRetryTimer;
};
