#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

// The file-system work of the intake, shared by the watcher and the uploader: the names and
// descriptors of received files, the tests that decide whether one may be taken, the copy, and
// the durable writes.
namespace intakefs {

// Where the intake works. The service uses the shipped directories; tests hand in their own.
struct Dirs {
    // Written by the OBEX server; watched.
    QString receiveDir = QStringLiteral("/var/spool/lp/obex");
    // Read by the print spooler; the uploader writes hidden files here and renames them.
    QString spoolDir = QStringLiteral("/var/spool/lp/www");
    // The service's own: the record of the documents being moved into the spool.
    QString stateDir = QStringLiteral("/var/lib/sotrel-bluetooth-agent");
};

// Received names are bytes chosen by the sending side and need not be valid UTF-8. Valid UTF-8
// is decoded as usual; every other byte b becomes the lone surrogate U+DC00 + b, which no valid
// UTF-8 can produce, so toBytes gives back exactly the bytes the kernel gave.
QString fromBytes(const QByteArray &bytes);
QByteArray toBytes(const QString &name);

// One owner for a descriptor: closed when the owner goes, so no exit path leaves one open.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : mFd(fd)
    {
    }
    UniqueFd(UniqueFd &&other) noexcept
        : mFd(std::exchange(other.mFd, -1))
    {
    }
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        reset(std::exchange(other.mFd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return mFd; }
    bool valid() const { return mFd != -1; }
    void reset(int fd = -1);

private:
    int mFd = -1;
};

// A hidden spool file being written: removed when its owner goes, unless it was spooled.
class TemporaryFile {
public:
    // Creates a file from pathTemplate exclusively, mode 0600, its last six X before the
    // suffix of suffixLength bytes made unique; valid() tells whether that worked.
    TemporaryFile(QByteArray pathTemplate, int suffixLength);
    TemporaryFile(TemporaryFile &&other) noexcept;
    TemporaryFile &operator=(TemporaryFile &&) = delete;
    ~TemporaryFile() { discard(); }

    bool valid() const { return mFd.valid(); }
    // Removes the file now, unless it was spooled.
    void discard();
    const QByteArray &path() const { return mPath; }
    int fd() const { return mFd.get(); }
    void close() { mFd.reset(); }
    // Renamed into the spool: no longer ours to remove.
    void spooled() { mSpooled = true; }

private:
    QByteArray mPath;
    UniqueFd mFd;
    bool mSpooled = false;
};

// The one test of whether a received name may be taken: a regular file with no other name.
// The names in the receive directory come from the sending side, and a root service must not
// copy a file that a link made elsewhere also points at.
bool mayTake(const struct stat &st);

enum class Writers {
    None, // the kernel granted a read lease: nobody has the file open for writing
    Present, // refused with EAGAIN: somebody has it open for writing, or had until a moment ago
    Unknown, // no lease can be had here (a file of another owner without CAP_LEASE, or a
             // file system without leases): the caller cannot tell
};

// A received file opened read-only, never through a symbolic link; reader is invalid when the
// name cannot be taken (missing, not mayTake, not readable).
struct Received {
    UniqueFd reader;
    struct stat st = {};
    Writers writers = Writers::Unknown;
};
Received openReceived(const QByteArray &path);

// Asks the kernel for a read lease on the file behind fd, without waiting: granted only while
// nobody has the file open for writing, and while it is held, an open for writing waits until
// dropLease. fd must be open read-only: a descriptor of our own open for writing counts as a
// writer. Hold a lease only for a few system calls: a writer waits for it.
Writers leaseRead(int fd);
void dropLease(int fd);

// Another descriptor of the very file behind fd, even when its name now points elsewhere or
// nowhere.
UniqueFd reopen(int fd, int flags);

// The same inode, and the same size and time stamps: nothing was written since.
bool sameFile(const struct stat &a, const struct stat &b);
bool sameContent(const struct stat &a, const struct stat &b);

// Whether the received file behind reader, copied when it looked like copied, still is that
// file under path, unchanged and whole: nobody deleted, replaced or rewrote it meanwhile.
bool unchangedSince(const struct stat &copied, int reader, const QByteArray &path);

// Removes path only while it still names the file behind reader, unchanged since copied, with
// no other name. Under a read lease, a writer that opens the file from now on waits until we
// are done, and a writer who has it open already makes us leave it; where no lease can be had,
// only the checks remain. reader must be open read-only. Returns whether it was removed.
bool removeIfUnchanged(int reader, const struct stat &copied, const QByteArray &path);
// The same, but renamed to destination (on the same file system) rather than removed.
bool moveIfUnchanged(
    int reader, const struct stat &copied, const QByteArray &path, const QByteArray &destination);

// The names of the files of dir that may be taken, written since since, of at most largest bytes
// (any size when negative), that somebody has open for writing (their read lease refused): the
// files being received. A file whose writers cannot be told (no lease to be had) is left out.
std::vector<QByteArray> openForWriting(
    const QByteArray &dir, const struct timespec &since, off_t largest);

// A file of the receive directory and when it was made (its birth time, wall clock ms since
// 1970), with its size.
struct MadeFile {
    QByteArray name;
    qint64 made;
    qint64 size;
};
// The regular files of dir made in [from, to): none where the file system does not keep birth
// times.
std::vector<MadeFile> madeBetween(const QByteArray &dir, qint64 from, qint64 to);

// Leaves the count newest regular files of dir, by time of writing, and removes the others.
void keepNewest(const QByteArray &dir, size_t count);

// Copies the first size bytes of from into to, which must be empty, in the kernel and keeping
// the holes of a sparse file: the copy takes no more space than the data. False on a failure
// to read or write; a source that ends early is for the caller to find changed.
bool copyContent(int from, int to, off_t size);

// Makes the entries of dir durable (after a rename, a creation or a removal in it).
bool syncDirectory(const QByteArray &dir);

// Replaces dir/name with content, durably: written to a temporary name, flushed, renamed and the
// directory flushed, so that a power cut leaves the old file or the new one, whole.
bool writeDurably(const QByteArray &dir, const QByteArray &name, const QByteArray &content);
// Removes dir/name durably, with what a stop during writeDurably left of it.
void removeDurably(const QByteArray &dir, const QByteArray &name);
// The lines of a record that writeDurably wrote, after its header line, each as its fields
// (separated by single spaces); only lines of exactly fields fields. None when dir/name cannot
// be read or does not begin with header.
std::vector<QList<QByteArray>> readRecord(
    const QByteArray &dir, const QByteArray &name, const QByteArray &header, int fields);

// A moment as the file system stamps files: its coarse clock, which stamps them on most
// kernels, and the fine one, which some use.
struct Moment {
    struct timespec coarse;
    struct timespec fine;
};
Moment now();

// The files of a directory that may be taken (mayTake) and have no close event to come, in byte
// order of their names; packed into one buffer, so that a directory of any size costs little more
// than its names. A file written after the moment the list is made for has its own events to come
// and is left out. One stamped within that moment's tick of the coarse clock may have been
// written before or after it: it is listed, with closeMayCome. So is one whose time stamp lies
// ahead of the clock (set back meanwhile).
class WaitingFiles {
public:
    WaitingFiles() = default;
    // Empty when dir cannot be read.
    WaitingFiles(const QByteArray &dir, const Moment &since);

    size_t size() const { return mStarts.size(); }
    QByteArray name(size_t i) const;
    bool closeMayCome(size_t i) const;

private:
    // Each entry: a flag byte (closeMayCome), the name, a NUL.
    std::string mEntries;
    std::vector<uint32_t> mStarts;
};

} // namespace intakefs
