#pragma once

#include "noteswriter.h"
#include "transferledger.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <deque>
#include <functional>
#include <utility>

class QDBusPendingCallWatcher;
class QDBusServiceWatcher;

// The OBEX server's word on each document it receives into the receive directory: it follows
// the server on its bus (the service's session bus, the server's own) and reports each of the
// server's transfers into that directory as it begins, becomes active with its declared size,
// goes on, and ends "complete" or "error". The file system cannot tell a transfer that its sender
// ended early from a whole one; the server can.
//
// It only reads: the owner of the server's name, the server's objects once it appears, their
// signals. A transfer whose server goes away (killed, restarted, its bus gone) ended in error.
// The bus is connected to again after it is lost, and the server found again when its name has
// an owner again.
//
// The server names no file. It opens a transfer's file before it says the transfer is active,
// and keeps it open until its close; so, as soon as a transfer is active, the watcher looks at
// the receive directory for the files open for writing (transferLooked). A look has to follow
// the server's word closely, before the transfer's file is closed and the next one's opened: the
// watcher works in a thread of its own, which nothing else keeps busy. Its signals are for the
// uploader, in the uploader's thread.
//
// The watcher keeps the notes of the transfers under way (TransferNotes, beside the move
// record, written by a NotesWriter so that no look waits for the disk): a note is durable a
// moment after the server has the transfer, names its file a moment after it is found, and is
// marked whole a moment after the server says so, whatever the uploader is busy with, so that a
// power cut at any moment finds what the server said. A note goes when the uploader no longer needs
// it (noteSettled).
class ObexWatcher : public QObject {
    Q_OBJECT

public:
    // address: the bus to find the server on (empty: none); receiveDir: the directory whose
    // sessions count (the server's root for received files); stateDir: where the notes are.
    ObexWatcher(QString address, const QString &receiveDir, const QString &stateDir,
        QObject *parent = nullptr);
    ~ObexWatcher() override;

    // Reads the notes of a stop (notesFound), then looks for the server.
    void start();

    // The uploader no longer needs the note of this transfer.
    void noteSettled(const QString &instance, const QString &path);
    // Every record of the receive directory's watch (FileMonitor::fileEvent): a file whose close
    // was seen a moment ago is not open for writing, whatever the kernel's leases say yet.
    void fileEvent(const QString &name, uint mask);

signals:
    // boot: when this boot began (TransferLedger::Note::boot).
    void notesFound(const std::vector<TransferLedger::Note> &notes, qint64 boot);
    // The server's name has an owner whose transfers under way are being read: their files
    // wait for its word.
    void lookingForServer();
    // From now on this server is followed (its transfers under way reported before), or none
    // (instance empty): every transfer under way was reported ended.
    void serverSettled(const QString &instance);
    // instance and path: the transfer's server (its bus and connection) and its object there.
    void transferBegun(quint64 transfer, const QString &instance, const QString &path);
    // Receiving; size: the length its sender declared, -1 for none.
    void transferActive(quint64 transfer, qint64 size);
    // The first look, while the transfer was active, that found any file of the receive
    // directory open for writing (written lately, no larger than declared, not found alone by
    // another transfer under way): the transfer's is one of them. Another look is made when it
    // goes on, until one finds any.
    void transferLooked(quint64 transfer, const QList<QByteArray> &names);
    void transferEnded(quint64 transfer, bool complete);

private slots:
    // The signal's properties are read from the message itself: Qt gives the inner maps of a
    // QVariantMap argument as empty ones.
    void interfacesAdded(const QDBusMessage &message);
    void interfacesRemoved(
        const QDBusObjectPath &path, const QStringList &interfaces, const QDBusMessage &message);
    void propertiesChanged(
        const QString &interface, const QVariantMap &changed, const QDBusMessage &message);
    void busDisconnected();

private:
    enum class Status { Queued, Active, Ended };
    struct Transfer {
        quint64 id;
        QString instance;
        Status status = Status::Queued;
        qint64 size = -1;
        // When the watcher learnt of it: its file is written since.
        QDateTime begun;
        // The files of a first look that found several, and those reported.
        QList<QByteArray> firstLook;
        QList<QByteArray> looked;
    };

    void warnOfAbsence();
    void connectToBus();
    void retryLater();
    void ownerChanged(const QString &oldOwner, const QString &newOwner);
    void follow(const QString &owner);
    void objectsRead(QDBusPendingCallWatcher *call, const QString &owner);
    void lose();
    void settle(const QString &instance);
    void addObject(const QString &path, const QMap<QString, QVariantMap> &interfaces);
    void update(const QString &path, const QVariantMap &properties);
    void lookForFile(const QString &path);
    void lookNow(const QString &path);
    QList<QByteArray> openFiles(const Transfer &transfer) const;
    void report(const QString &path, Transfer &transfer, const QList<QByteArray> &names);
    bool fileFoundBy(const QByteArray &name, const Transfer &other) const;
    void end(const QString &path, bool complete);
    bool fromServer(const QDBusMessage &message) const;
    void note(const TransferLedger::Note &note);
    void amend(const QString &instance, const QString &path,
        const std::function<void(TransferLedger::Note &)> &change);
    void unnote(const QString &instance, const QString &path);
    void writeNotes();

    const QString mAddress;
    const QString mReceiveDir;
    const QByteArray mReceivePath;
    NotesWriter mNotes;
    std::vector<TransferLedger::Note> mNoted;
    QString mBusName;
    QDBusConnection mBus;
    QDBusServiceWatcher *mOwnerWatch = nullptr;
    QString mBusId;
    QString mOwner;
    // The server followed, once its objects are read; empty while there is none.
    QString mInstance;
    // The server first followed in this run, whose note says since when (settle).
    QString mFollowedSince;
    bool mSettled = false;
    // The server's sessions of pushes into the receive directory, and their transfers: those
    // under way, and those ended whose objects are still there (a read of the objects may list
    // them again).
    QStringList mSessions;
    QHash<QString, Transfer> mTransfers;
    QSet<QString> mEnded;
    // The files closed a moment ago, oldest first, and how many times each name is there.
    std::deque<std::pair<QByteArray, qint64>> mJustClosed;
    QHash<QByteArray, int> mJustClosedNames;
    QElapsedTimer mClock;
    qint64 mBoot = 0;
    quint64 mLastId = 0;
    // Children, so that they go with the watcher to any thread it is moved to.
    QTimer mReconnect;
    QTimer mAbsenceWarning;
    bool mWarned = false;
};

Q_DECLARE_METATYPE(std::vector<TransferLedger::Note>)
