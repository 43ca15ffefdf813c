#include "transferledger.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

bool TransferLedger::Note::operator==(const Note &other) const
{
    return instance == other.instance && path == other.path && name == other.name
        && size == other.size && complete == other.complete && begun == other.begun
        && boot == other.boot;
}

void TransferLedger::lookingForServer()
{
    mSettled = false;
}

void TransferLedger::serverSettled(const QString &instance)
{
    Q_UNUSED(instance) // a note names its server, but a file of its declared size is whole anyway
    mSettled = true;
    judgeNotes();
    for (File &f : mFiles) {
        if (f.unsettled) {
            f.unsettled = false;
            setCandidates(f);
        }
    }
}

void TransferLedger::transferBegun(Id transfer, const QString &instance, const QString &path)
{
    Transfer t;
    t.id = transfer;
    t.instance = instance;
    t.path = path;
    mTransfers.push_back(t);
}

void TransferLedger::transferSized(Id transfer, qint64 size)
{
    if (Transfer *t = this->transfer(transfer)) {
        t->size = size;
        t->active = true;
    }
}

void TransferLedger::transferEnded(Id transfer, bool complete, Clock::time_point at)
{
    Transfer *t = this->transfer(transfer);
    if (!t || t->state != State::UnderWay)
        return;
    t->state = complete ? State::Complete : State::Error;
    t->endedAt = at;
}

void TransferLedger::transferLooked(Id transfer, const std::vector<QByteArray> &names)
{
    Transfer *t = this->transfer(transfer);
    if (!t || t->openWhenLooked || names.empty())
        return;
    t->openWhenLooked = names;
    if (names.size() == 1) {
        t->name = names.front();
        // The transfer speaks for its file now, not a note of an earlier stop.
        dropJudged(t->name);
    }
}

TransferLedger::Fate TransferLedger::fileClosed(
    Id file, const QByteArray &name, qint64 size, Clock::time_point at)
{
    File f;
    f.id = file;
    f.name = name;
    f.size = size;
    f.closedAt = at;
    if (!mSettled) {
        f.unsettled = true;
        mFiles.push_back(f);
        return Fate::Wait;
    }
    setCandidates(f);
    if (!f.candidates.empty()) {
        mFiles.push_back(f);
        return Fate::Wait;
    }
    // No transfer could have written it: a note of a stop may still speak for it.
    const std::optional<Fate> noted = noteFate(f);
    if (!noted)
        return Fate::NoTransfer;
    f.decided = true;
    f.fate = *noted;
    mFiles.push_back(f);
    return *noted;
}

void TransferLedger::fileDone(Id file, bool spooled)
{
    const auto it = std::find_if(
        mFiles.begin(), mFiles.end(), [file](const File &f) { return f.id == file; });
    if (it == mFiles.end())
        return;
    if (it->note) {
        // Whole but not spooled: it stays whole for the next try.
        if (it->decided && it->fate == Fate::Whole && !spooled)
            mWholeKept.push_back(*it->note);
        else if (!it->note->path.isEmpty())
            mSettledNotes.push_back(*it->note);
    }
    if (it->transfer && !it->decided) {
        if (Transfer *t = transfer(*it->transfer))
            t->file.reset();
    }
    mFiles.erase(it);
}

void TransferLedger::restore(const std::vector<Note> &notes, qint64 boot)
{
    mRestored.insert(mRestored.end(), notes.begin(), notes.end());
    mBoot = boot;
}

std::vector<TransferLedger::Note> TransferLedger::namelessNotes() const
{
    std::vector<Note> nameless;
    std::copy_if(mJudged.begin(), mJudged.end(), std::back_inserter(nameless),
        [](const Note &note) { return note.name.isEmpty(); });
    return nameless;
}

void TransferLedger::nameNote(const Note &nameless, const QByteArray &name)
{
    Note named = nameless;
    named.name = name;
    mJudged.push_back(named);
}

void TransferLedger::dropNameless()
{
    const auto named = [this](const Note &nameless) {
        return std::any_of(mJudged.begin(), mJudged.end(), [&nameless](const Note &note) {
            return !note.name.isEmpty() && note.instance == nameless.instance
                && note.path == nameless.path;
        });
    };
    std::vector<Note> kept;
    for (const Note &note : mJudged) {
        if (!note.name.isEmpty())
            kept.push_back(note);
        else if (!named(note))
            mSettledNotes.push_back(note); // no file taken for it: its note is of no use
        // else: the note goes with the last of its files
    }
    mJudged = std::move(kept);
}

// Within a few seconds: the wall clock may be set while the machine runs.
bool TransferLedger::ofThisBoot(const Note &note) const
{
    return std::abs(note.boot - mBoot) < 2000;
}

void TransferLedger::vouch(const QByteArray &name, qint64 size)
{
    mWholeKept.push_back({ QString(), QString(), name, size, true });
}

std::vector<TransferLedger::Note> TransferLedger::takeSettled()
{
    return std::exchange(mSettledNotes, {});
}

std::vector<TransferLedger::Decision> TransferLedger::decide(Clock::time_point now)
{
    expire(now);
    while (pairByName() || pairByVerdict() || decideUnpaired()) { }
    decidePaired();
    return std::exchange(mDecisions, {});
}

std::chrono::milliseconds TransferLedger::window(const Transfer &t)
{
    return t.name.isEmpty() ? kUnclaimedWindow : kNamedWindow;
}

std::optional<TransferLedger::Clock::time_point> TransferLedger::nextDeadline() const
{
    std::optional<Clock::time_point> next;
    for (const Transfer &t : mTransfers) {
        if (t.state != State::UnderWay && !t.file) {
            const Clock::time_point due = t.endedAt + window(t);
            if (!next || due < *next)
                next = due;
        }
    }
    return next;
}

std::vector<QByteArray> TransferLedger::judgedNames() const
{
    std::vector<QByteArray> names;
    for (const Note &judged : mJudged) {
        if (!judged.name.isEmpty())
            names.push_back(judged.name);
    }
    return names;
}

void TransferLedger::dropJudged(const QByteArray &name)
{
    const auto end = std::remove_if(mJudged.begin(), mJudged.end(), [&](const Note &judged) {
        if (judged.name != name)
            return false;
        mSettledNotes.push_back(judged);
        return true;
    });
    mJudged.erase(end, mJudged.end());
}

TransferLedger::Transfer *TransferLedger::transfer(Id id)
{
    const auto it = std::find_if(
        mTransfers.begin(), mTransfers.end(), [id](const Transfer &t) { return t.id == id; });
    return it == mTransfers.end() ? nullptr : &*it;
}

TransferLedger::File *TransferLedger::file(Id id)
{
    const auto it
        = std::find_if(mFiles.begin(), mFiles.end(), [id](const File &f) { return f.id == id; });
    return it == mFiles.end() ? nullptr : &*it;
}

// What the transfer says of its file: its name once found (whatever its size: the verdict judges
// that), or else one of the files open when it was looked for, and its size (no larger than
// declared while under way or cut short, that size when complete).
bool TransferLedger::fits(const Transfer &t, const File &f)
{
    if (!t.name.isEmpty())
        return t.name == f.name;
    // Active and not yet told what its look found (the look and a close reach the uploader on
    // two ways, in either order): any file may be its, a larger one sent beyond what was
    // declared too, until its verdict, which comes after its look.
    if (t.state == State::UnderWay && t.active && !t.openWhenLooked)
        return true;
    if (t.openWhenLooked
        && std::find(t.openWhenLooked->begin(), t.openWhenLooked->end(), f.name)
            == t.openWhenLooked->end())
        return false;
    return t.size < 0 || (t.state == State::Complete ? f.size == t.size : f.size <= t.size);
}

bool TransferLedger::mayHaveWritten(const Transfer &t, const File &f) const
{
    if (f.decided || f.unsettled || (t.file && *t.file != f.id)
        || (f.transfer && *f.transfer != t.id))
        return false;
    return std::find(f.candidates.begin(), f.candidates.end(), t.id) != f.candidates.end()
        && fits(t, f);
}

std::vector<TransferLedger::Id> TransferLedger::possibleTransfers(const File &f) const
{
    std::vector<Id> ids;
    for (const Transfer &t : mTransfers) {
        if (mayHaveWritten(t, f))
            ids.push_back(t.id);
    }
    return ids;
}

std::vector<TransferLedger::Id> TransferLedger::possibleFiles(const Transfer &t) const
{
    std::vector<Id> ids;
    for (const File &f : mFiles) {
        if (mayHaveWritten(t, f))
            ids.push_back(f.id);
    }
    return ids;
}

// The transfers that may have written a file closed now: those active, and those ended unclaimed
// within the window before (their file's close may come after the verdict). One only queued has
// not begun to write: its file is closed after its sender's last chunk, long after it is active.
void TransferLedger::setCandidates(File &f)
{
    f.candidates.clear();
    for (const Transfer &t : mTransfers) {
        const bool recent
            = t.state == State::UnderWay ? t.active : f.closedAt - t.endedAt <= kUnclaimedWindow;
        if (!t.file && recent && fits(t, f))
            f.candidates.push_back(t.id);
    }
}

void TransferLedger::pair(Transfer &t, File &f)
{
    t.file = f.id;
    f.transfer = t.id;
}

void TransferLedger::settle(File &f, Fate fate)
{
    f.decided = true;
    f.fate = fate;
    mDecisions.push_back({ f.id, fate });
}

// A file seen open for writing, and no other, while a transfer was under way, is its file: the
// latest close of that name (a same name written again is the next document).
bool TransferLedger::pairByName()
{
    bool paired = false;
    for (Transfer &t : mTransfers) {
        if (t.name.isEmpty() || t.file)
            continue;
        File *latest = nullptr;
        for (File &f : mFiles) {
            if (f.name == t.name && mayHaveWritten(t, f)
                && (!latest || f.closedAt >= latest->closedAt))
                latest = &f;
        }
        if (latest) {
            pair(t, *latest);
            paired = true;
        }
    }
    return paired;
}

// A transfer that ended and that only one file can be: a complete one vouches for it (only a file
// of its size may be it); one in error takes it only when no other transfer may have written it.
bool TransferLedger::pairByVerdict()
{
    for (Transfer &t : mTransfers) {
        if (t.state == State::UnderWay || t.file)
            continue;
        const std::vector<Id> files = possibleFiles(t);
        if (files.size() != 1)
            continue;
        File &f = *file(files.front());
        if (t.state == State::Complete || possibleTransfers(f) == std::vector<Id> { t.id }) {
            pair(t, f);
            return true;
        }
    }
    return false;
}

// A file that no transfer may have written now has no word; one that only complete transfers may
// have written is whole, whichever wrote it.
bool TransferLedger::decideUnpaired()
{
    for (File &f : mFiles) {
        if (f.decided || f.unsettled || f.transfer)
            continue;
        const std::vector<Id> ids = possibleTransfers(f);
        if (ids.empty()) {
            settle(f, noteFate(f).value_or(Fate::NoTransfer));
            return true;
        }
        const bool complete = std::all_of(ids.begin(), ids.end(),
            [this](Id id) { return transfer(id)->state == State::Complete; });
        if (complete) {
            // The one that began first, so that the others stay free for their own files.
            pair(*transfer(ids.front()), f);
            return true;
        }
    }
    return false;
}

void TransferLedger::decidePaired()
{
    for (File &f : mFiles) {
        if (f.decided || !f.transfer)
            continue;
        const Transfer *t = transfer(*f.transfer);
        if (!t || t->state == State::UnderWay)
            continue;
        f.note = Note { t->instance, t->path, f.name, t->size, t->state == State::Complete };
        if (t->state == State::Error)
            settle(f, Fate::Incomplete);
        else if (t->size >= 0 && t->size != f.size)
            settle(f, Fate::Unsure);
        else
            settle(f, Fate::Whole);
        forgetTransfer(t->id);
        f.transfer.reset();
    }
}

// A transfer that ended and found no file of its own goes; a file that it may have written, and
// that its verdict could not settle, is left open for good: kept aside.
void TransferLedger::expire(Clock::time_point now)
{
    std::vector<Id> expired;
    for (const Transfer &t : mTransfers) {
        if (t.state != State::UnderWay && !t.file && t.endedAt + window(t) <= now)
            expired.push_back(t.id);
    }
    for (Id id : expired) {
        for (File &f : mFiles) {
            const std::vector<Id> ids = possibleTransfers(f);
            if (std::count(ids.begin(), ids.end(), id))
                settle(f, Fate::Unsure);
        }
        const Transfer &t = *transfer(id);
        // Its file never came, or went before it could be taken: its note is of no use.
        mSettledNotes.push_back({ t.instance, t.path, t.name, t.size, false, 0, 0 });
        forgetTransfer(id);
    }
}

// A note of a transfer the server still has under way names that transfer's file. Any other
// transfer ended while nobody listened. On this boot its file is whole if it has its declared
// size: all that its sender declared is there, and the server's "complete" and its note are a
// moment apart, in which a stop would otherwise keep aside a document that its sender was told
// had arrived. After a power cut (a note of another boot) the server never flushed what it
// wrote: whole only if the server said it was complete, and of its declared size.
void TransferLedger::judgeNotes()
{
    for (const Note &note : mRestored) {
        const auto live
            = std::find_if(mTransfers.begin(), mTransfers.end(), [&note](const Transfer &t) {
                  return t.instance == note.instance && t.path == note.path;
              });
        if (live != mTransfers.end()) {
            if (live->name.isEmpty())
                live->name = note.name;
            if (live->size < 0)
                live->size = note.size;
            continue;
        }
        // A transfer whose file was not found, ended while nobody listened: on this boot its file
        // is as the server left it, taken the intake's way.
        if (note.name.isEmpty() && ofThisBoot(note))
            mSettledNotes.push_back(note);
        else
            mJudged.push_back(note);
    }
    mRestored.clear();
}

std::optional<TransferLedger::Fate> TransferLedger::noteFate(File &f)
{
    const auto kept = std::find_if(mWholeKept.begin(), mWholeKept.end(),
        [&f](const Note &note) { return note.name == f.name; });
    if (kept != mWholeKept.end()) {
        f.note = *kept;
        mWholeKept.erase(kept);
        // A note of a stop of that name says no more than this.
        dropJudged(f.name);
        return f.note->size < 0 || f.note->size == f.size ? Fate::Whole : Fate::Unsure;
    }
    const auto judged = std::find_if(
        mJudged.begin(), mJudged.end(), [&f](const Note &j) { return j.name == f.name; });
    if (judged == mJudged.end())
        return std::nullopt;
    f.note = *judged;
    const bool sized = judged->size < 0 ? judged->complete : judged->size == f.size;
    // On this boot what the server wrote is there; after a power cut only the server's word that
    // it was whole and the declared size say so (the data may not have reached the disk).
    const bool whole = sized && (ofThisBoot(*judged) || judged->complete);
    mJudged.erase(judged);
    return whole ? Fate::Whole : Fate::Unsure;
}

void TransferLedger::forgetTransfer(Id id)
{
    mTransfers.erase(std::remove_if(mTransfers.begin(), mTransfers.end(),
                         [id](const Transfer &t) { return t.id == id; }),
        mTransfers.end());
}
