#pragma once

#include "filedispatch.h"
#include "intakefs.h"
#include "spoolcommit.h"
#include "transferledger.h"
#include "typepolicy.h"
#include "uploadfailure.h"

#include <QMutex>
#include <QObject>
#include <QString>

#include <chrono>
#include <deque>
#include <memory>
#include <vector>

class QTimer;

class FileUploader : public QObject {
    Q_OBJECT

public:
    // While a received file the spool could not take is kept, the receive directory is looked
    // at again this long after the last try.
    static constexpr int kRetryIntervalMs = 60 * 1000;

    explicit FileUploader(const intakefs::Dirs &dirs = {}, int retryIntervalMs = kRetryIntervalMs);
    ~FileUploader() override;

    // Moves one received file into the print spool and reports the outcome with exactly one
    // uploadDone or error; a request for a file already in hand reports nothing (see
    // FileDispatch::fileEvent). Every request then ends with requestEnded. The copy is made at
    // once; the rename that shows it to the spooler follows the OBEX server's word that the
    // file's transfer was whole, or, for a file of no transfer, once the sender has had time to
    // take an aborted transfer back; so uploadDone may come after doWork has returned, from this
    // object's event loop.
    void doWork(const QString &path);
    // The same, for an upload if there: a file found by a scan (whose list may be older than the
    // spooling of a file on it), or a close event that may be the close of an earlier request.
    // A file that is gone, or still open for writing, is another request's to report, or its
    // writer's close brings it: the request then ends without a word.
    void doWorkIfThere(const QString &path);

    // At start, before the first request, once the service owns its bus name: the leftovers
    // of a stop (SpoolCommit::removeLeftovers), reporting with uploadDone the documents spooled
    // before it. Holds the intake's lock for the rest of the object's life.
    void removeLeftovers();

    // The OBEX server's word (ObexWatcher's signals): until the first lookingForServer, there is
    // no server.
    void lookingForServer();
    void serverSettled(const QString &instance);
    void transferBegun(quint64 transfer, const QString &instance, const QString &path);
    void transferActive(quint64 transfer, qint64 size);
    void transferLooked(quint64 transfer, const QList<QByteArray> &names);
    void transferEnded(quint64 transfer, bool complete);
    void notesFound(const std::vector<TransferLedger::Note> &notes, qint64 boot);

signals:
    // A note of the OBEX server's watcher is no longer needed (ObexWatcher::noteSettled).
    void noteSettled(const QString &instance, const QString &path);
    void uploadDone(const QString &name);
    void error(const QString &message);
    // The one last answer to every request (doWork, doWorkIfThere), after its uploadDone or
    // error if any: how its echo fares (FileDispatch::Ending).
    void requestEnded(const QString &name, FileDispatch::Ending ending);
    // Something was kept that the spool could not take: time to look at the receive directory
    // again (a batch whose flush failed has been tried again just before).
    void rescanDue();

private:
    struct Job;
    using Ending = FileDispatch::Ending;
    using JobPtr = std::unique_ptr<Job>;

    void take(JobPtr job);
    bool inHand(const intakefs::Received &file, Job &job);
    void placeCopy(JobPtr job);
    void settleCopy(JobPtr job, TransferLedger::Fate fate);
    void queueForRename(JobPtr job);
    void actOnWord();
    void settleNotes();
    void nameFilesOfNamelessNotes();
    void recheckLater(JobPtr job);
    void recheckDue();
    void hold(JobPtr job);
    void finishDue();
    // What becomes of a copy held for its rename (verdict).
    enum class Verdict { Wait, Rename, RenameRewritten, Drop };
    static Verdict verdict(const Job &job, std::chrono::steady_clock::time_point now);
    void spool(std::vector<JobPtr> &batch);
    void reportSpooled(const std::vector<QByteArray> &receivedNames);
    void fail(JobPtr job, UploadFailure failure, const QString &path = {});
    void keep();

    const QByteArray mReceiveDir;
    const QString mDestDir;
    const QString mOriginTag;
    const TypePolicy mTypePolicy;
    QMutex mMutex;
    quint32 mSequence = 0;
    SpoolCommit mCommit;
    // What the OBEX server said of its transfers; before the requests, which tell it when they go.
    TransferLedger mLedger;
    // Files that somebody still had open for writing, looked at again shortly, soonest first.
    std::deque<JobPtr> mRechecks;
    QTimer *mRecheckTimer;
    // Copies waiting for their rename, the soonest first: out the margin, or none.
    std::deque<JobPtr> mHeld;
    QTimer *mMarginTimer;
    // Copies waiting for the OBEX server's word, and what the server said.
    std::vector<JobPtr> mAwaiting;
    TransferLedger::Id mLastCopy = 0;
    QTimer *mWordTimer;
    std::chrono::steady_clock::time_point mLastBatch;
    int mRequestsSinceTrim = 0;
    // Runs only while something is kept for another try.
    QTimer *mRetryTimer;
};
