#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>
#include <vector>

// Which received file each of the OBEX server's transfers wrote, and what the server said of it,
// so that a document is spooled only on the server's word that it arrived whole.
//
// The server names no file: a transfer has a declared size and ends "complete" or "error", and
// the file's close comes a few milliseconds before that verdict (or, in principle, after it). The
// server opens the file before it says the transfer is active, and keeps it open until its
// close. So a file is tied to a transfer only by what is certain:
// - the transfer's file is one of those that the uploader's first look at the receive directory
//   found open for writing once the transfer was active (when that look found any); when it
//   found one alone, that one is it;
// - it may be only a file closed while the transfer was active (the server said so as it began
//   to write), or just after it ended unclaimed, no larger than declared; of that size if the
//   transfer was complete; and a transfer writes one file.
// A file that no transfer can have written takes the intake's way for files without a word (the
// rename margin). One that a transfer may have written waits for its verdict; one that several
// may have, for theirs. What the verdicts leave open is kept aside, never spooled on a guess.
// Nothing waits for ever: every transfer ends, at the latest when its server goes.
//
// After a stop, the notes (each named transfer, its declared size, and whether it was whole;
// ObexWatcher keeps them) tell the next start which files waiting in the receive directory are
// not whole; the ledger says which notes it no longer needs (takeSettled).
//
// A plain record: the uploader feeds it and acts on its decisions; it does no I/O.
class TransferLedger {
public:
    using Clock = std::chrono::steady_clock;
    using Id = quint64;

    enum class Fate {
        Wait, // the server's word is still to come
        Whole, // spool it
        Incomplete, // its transfer ended in error: remove it
        Unsure, // it may be half a document: keep it aside
        NoTransfer, // no transfer wrote it: the intake's way for files without a word
    };
    struct Decision {
        Id file;
        Fate fate;
    };
    // What a stop leaves of a named transfer.
    struct Note {
        // The server (its bus and its connection) and the transfer's object there.
        QString instance;
        QString path;
        // Empty while the transfer's file is not found.
        QByteArray name;
        qint64 size = -1; // -1: none declared
        bool complete = false;
        // When the transfer began, and when the machine's boot began (wall clock, ms since
        // 1970): a note of another boot is one that a power cut (or a reboot) may have left
        // with its file not as the server wrote it.
        qint64 begun = 0;
        qint64 boot = 0;
        bool operator==(const Note &other) const;
    };

    // How long a transfer that ended unclaimed waits for its file's close. The close has always
    // come first, 4 to 14 ms before the verdict. One whose file was found by its name waits
    // longer: its close cannot be taken for another's, and the intake may be behind.
    static constexpr std::chrono::milliseconds kUnclaimedWindow { 2000 };
    static constexpr std::chrono::milliseconds kNamedWindow { 60000 };

    // The server's word, as the watcher reports it. While the server is being looked for (from
    // lookingForServer to serverSettled) every file waits: the transfers under way are not known.
    void lookingForServer();
    // instance: the server followed from now on, whose transfers under way were reported; empty
    // when there is none. The notes of a stop are judged now: those of its transfers under way
    // name their files.
    void serverSettled(const QString &instance);
    void transferBegun(Id transfer, const QString &instance, const QString &path);
    // Active: the server writes its file.
    void transferSized(Id transfer, qint64 size);
    void transferEnded(Id transfer, bool complete, Clock::time_point at);

    // The files open for writing when transfer was active (ObexWatcher::transferLooked): the
    // first such look counts.
    void transferLooked(Id transfer, const std::vector<QByteArray> &names);
    // A sender's close of a file the uploader has copied, of that size.
    Fate fileClosed(Id file, const QByteArray &name, qint64 size, Clock::time_point at);
    // The request for the file ended: spooled (its note goes), or not (a note that it was whole
    // stays, for the next try).
    void fileDone(Id file, bool spooled);

    // The notes found at start, and when this boot began (as Note::boot).
    void restore(const std::vector<Note> &notes, qint64 boot);
    // When this boot began, as restore was told.
    qint64 boot() const { return mBoot; }
    // A note of another boot whose transfer's file was not found: a file written in the
    // receive directory since that transfer began, and before this boot, is taken for its file.
    // Once each is named (nameNote, for every file taken for its), they go.
    std::vector<Note> namelessNotes() const;
    void nameNote(const Note &nameless, const QByteArray &name);
    void dropNameless();
    // Received files that a batch being moved into the spool held when the service stopped
    // (the move record's): whole, as they were copied, whatever their notes say.
    void vouch(const QByteArray &name, qint64 size);
    // The notes no longer needed since the last call, as instance and path of their transfer.
    std::vector<Note> takeSettled();

    // The decisions reached since the last call, and when to call again at the latest.
    std::vector<Decision> decide(Clock::time_point now);
    std::optional<Clock::time_point> nextDeadline() const;

    // The notes of a stop judged at the server's settling, waiting for their files: a note whose
    // file is gone is dropped, so that it cannot speak for a later document of that name.
    std::vector<QByteArray> judgedNames() const;
    void dropJudged(const QByteArray &name);

private:
    enum class State { UnderWay, Complete, Error };
    struct Transfer {
        Id id;
        QString instance;
        QString path;
        qint64 size = -1;
        State state = State::UnderWay;
        bool active = false;
        Clock::time_point endedAt;
        // The files open for writing at its look: the transfer's is one of them; when there was
        // one alone, its name is the transfer's file.
        std::optional<std::vector<QByteArray>> openWhenLooked;
        QByteArray name;
        std::optional<Id> file;
    };
    struct File {
        Id id;
        QByteArray name;
        qint64 size;
        Clock::time_point closedAt;
        // The transfers that may have written it, as they stood at its close.
        std::vector<Id> candidates;
        std::optional<Id> transfer;
        // Closed while the server was looked for: candidates are set once it is settled.
        bool unsettled = false;
        bool decided = false;
        Fate fate = Fate::Wait;
        // The note that speaks for the file: its transfer's, or one of a stop.
        std::optional<Note> note;
    };

    Transfer *transfer(Id id);
    File *file(Id id);
    static std::chrono::milliseconds window(const Transfer &t);
    static bool fits(const Transfer &t, const File &f);
    bool mayHaveWritten(const Transfer &t, const File &f) const;
    std::vector<Id> possibleTransfers(const File &f) const;
    std::vector<Id> possibleFiles(const Transfer &t) const;
    void setCandidates(File &f);
    void pair(Transfer &t, File &f);
    void settle(File &f, Fate fate);
    bool pairByName();
    bool pairByVerdict();
    bool decideUnpaired();
    void decidePaired();
    void expire(Clock::time_point now);
    void judgeNotes();
    std::optional<Fate> noteFate(File &f);
    bool ofThisBoot(const Note &note) const;
    void forgetTransfer(Id id);

    bool mSettled = false;
    std::vector<Transfer> mTransfers;
    std::vector<File> mFiles;
    std::vector<Decision> mDecisions;
    // Notes of a stop not yet judged (until the server is settled), and judged ones waiting for
    // their file; notes of files decided whole whose spooling is still to be done; those no
    // longer needed.
    std::vector<Note> mRestored;
    std::vector<Note> mJudged;
    std::vector<Note> mWholeKept;
    std::vector<Note> mSettledNotes;
    qint64 mBoot = 0;
};
