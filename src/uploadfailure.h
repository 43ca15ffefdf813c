#pragma once

#include <QList>
#include <QString>

#include <cstddef>
#include <iterator>
#include <syslog.h>

// Every way an upload can fail, each answered with one message (FileUploader::error). A failure
// is its entry here and its row in kFailures below, which says all else about it: the message,
// what becomes of the received file, and the priority of its line in the journal (JournalLog's
// rows for the uploader's messages are made from it).
enum class UploadFailure {
    Unopenable,
    WrongType,
    StillWritten,
    Changed,
    NoTemporary,
    NotCopied,
    DestinationTaken,
    NotRenamed,
    NotRecorded,
    NotFlushed,
    // The OBEX server said that the file's transfer ended in error.
    Incomplete,
    // The file may be half a document (a transfer that began and never said it was whole, say
    // after a power cut): not spooled on a guess, but not removed either.
    KeptAside,
    // Not a failure: how many there are.
    Count,
};

namespace uploadfailure {

// What becomes of the received file when a request fails. A file that cannot be taken, or that
// changed under us, is left to whoever changed it; one of a refused type, or of a transfer that
// ended in error, is removed; one the spool could not take is kept, and the receive directory is
// looked at again later; one that may be half a document is moved aside (kAsideDir).
enum class Afterwards { Left, Removed, Kept, Aside };

// Where a file that may be half a document is kept, in the receive directory: out of the intake's
// sight (it takes regular files only), on the same file system, for a technician to look at.
inline constexpr char kAsideDir[] = ".incomplete";

struct Rule {
    UploadFailure failure;
    const char *message;
    Afterwards received;
    // The message is followed by a path: the spooled file's, or the received file's name.
    bool withPath;
    // Its line's priority in the journal: a refusal of a file is a warning, a failure of the
    // spool an error, a file whose writer's close is still to come a routine trace.
    int priority;
};

inline constexpr Rule kFailures[] = {
    { UploadFailure::Unopenable, "unable to open file", Afterwards::Left, false, LOG_WARNING },
    { UploadFailure::WrongType, "wrong file type", Afterwards::Removed, false, LOG_WARNING },
    { UploadFailure::StillWritten, "received file still open for writing", Afterwards::Kept, false,
        LOG_INFO },
    { UploadFailure::Changed, "received file changed during upload", Afterwards::Left, false,
        LOG_WARNING },
    { UploadFailure::NoTemporary, "unable to open temp file", Afterwards::Kept, false, LOG_ERR },
    { UploadFailure::NotCopied, "unable to write temp file", Afterwards::Kept, false, LOG_ERR },
    { UploadFailure::DestinationTaken, "unable to remove destination file", Afterwards::Kept, true,
        LOG_ERR },
    { UploadFailure::NotRenamed, "unable to rename file", Afterwards::Kept, false, LOG_ERR },
    { UploadFailure::NotRecorded, "unable to write move record", Afterwards::Kept, false, LOG_ERR },
    { UploadFailure::NotFlushed, "unable to flush spool", Afterwards::Kept, false, LOG_ERR },
    { UploadFailure::Incomplete, "incomplete transfer removed: ", Afterwards::Removed, true,
        LOG_WARNING },
    { UploadFailure::KeptAside, "incomplete transfer kept aside: ", Afterwards::Aside, true,
        LOG_WARNING },
};

constexpr bool inOrder()
{
    for (size_t i = 0; i < std::size(kFailures); ++i) {
        if (kFailures[i].failure != UploadFailure(i))
            return false;
    }
    return std::size(kFailures) == size_t(UploadFailure::Count);
}
static_assert(inOrder(), "a row for every failure, in the order of UploadFailure");

constexpr const Rule &ruleOf(UploadFailure failure)
{
    return kFailures[size_t(failure)];
}

// The message of a failure; path is the spooled file's, for the one that names it.
QString message(UploadFailure failure, const QString &path = {});

QList<UploadFailure> all();

} // namespace uploadfailure
