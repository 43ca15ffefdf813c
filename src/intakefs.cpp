/*
 * Converts received names between kernel bytes and QString, judges from stat data and kernel
 * leases whether a file may be taken, and copies, moves and records files by direct system calls.
 * A stat taken when a file was opened or copied serves as the reference afterwards: the later
 * checks compare it with a fresh look at both the descriptor and the path before they answer or
 * act. Records are staged beside their final name, and the writing and the removing side derive
 * that staged name alike.
 */
#include "intakefs.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

// Received files of 2 GiB and more, and large inode numbers, need 64-bit file offsets on 32-bit
// targets too (the build defines _FILE_OFFSET_BITS=64).
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8, "64-bit file offsets and inode numbers");

namespace intakefs {

namespace {
    // Bytes below 0x80 always decode, so only U+DC80 to U+DCFF are produced: a lone byte 0xE9
    // becomes U+DCE9.
    constexpr ushort kEscapeBase = 0xDC00;
    // One sendfile call at most; the kernel copies without our memory either way.
    constexpr size_t kCopyChunk = 8 << 20;

    // Length of the valid UTF-8 sequence at bytes[i], or 0 when the byte there does not begin one
    // (overlong forms, encoded surrogates and values above U+10FFFF are not valid).
    int validSequence(const QByteArray &bytes, int i, char32_t *codePoint)
    {
        const auto byte = [&](int k) { return uchar(bytes.at(k)); };
        const uchar first = byte(i);
        int length;
        char32_t value;
        char32_t minimum;
        if (first < 0x80) {
            *codePoint = first;
            return 1;
        } else if ((first & 0xE0) == 0xC0) {
            // minimum is the smallest value that needs this length: C0 AF would give 0x2F, below
            // 0x80, and is refused as overlong.
            length = 2, value = first & 0x1F, minimum = 0x80;
        } else if ((first & 0xF0) == 0xE0) {
            length = 3, value = first & 0x0F, minimum = 0x800;
        } else if ((first & 0xF8) == 0xF0) {
            length = 4, value = first & 0x07, minimum = 0x10000;
        } else {
            return 0;
        }
        if (i + length > bytes.size())
            return 0;
        for (int k = 1; k < length; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80)
                return 0;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
            value = (value << 6) | (byte(i + k) & 0x3F);
        }
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return 0;
        *codePoint = value;
        return length;
    }
} // namespace

QString fromBytes(const QByteArray &bytes)
{
    QString name;
    name.reserve(bytes.size());
    for (int i = 0; i < bytes.size();) {
        char32_t codePoint;
        const int length = validSequence(bytes, i, &codePoint);
        if (length == 0) {
            name += QChar(ushort(kEscapeBase + uchar(bytes.at(i))));
            // Only one byte is consumed, so a valid sequence right behind a bad byte still
            // decodes: E2 82 41 gives U+DCE2, U+DC82 and "A".
            ++i;
            continue;
        }
        name += QString::fromUcs4(&codePoint, 1);
        i += length;
    }
    return name;
}

QByteArray toBytes(const QString &name)
{
    QByteArray bytes;
    bytes.reserve(name.size());
    int start = 0;
    // The loop runs one step past the end to flush the last run of ordinary characters; runs are
    // encoded whole, so surrogate pairs are not split.
    for (int i = 0; i <= name.size(); ++i) {
        // A low surrogate after a high one is half of an ordinary character, not an escape:
        // U+1F480 is D83D DC80, and its second half lies in the escape range.
        const bool escaped = i < name.size() && name.at(i).unicode() >= kEscapeBase + 0x80
            && name.at(i).unicode() <= kEscapeBase + 0xFF
            && !(i > 0 && name.at(i - 1).isHighSurrogate());
        if (!escaped && i < name.size())
            continue;
        bytes += name.midRef(start, i - start).toUtf8();
        if (escaped)
            bytes += char(name.at(i).unicode() - kEscapeBase);
        start = i + 1;
    }
    return bytes;
}

void UniqueFd::reset(int fd)
{
    if (mFd != -1)
        ::close(mFd);
    mFd = fd;
}

// mkostemps writes the unique name into mPath, so mPath must be initialised before mFd, and mFd
// before mSpooled. When creation fails, mSpooled starts true, and discard does not unlink a name
// that was not created here.
TemporaryFile::TemporaryFile(QByteArray pathTemplate, int suffixLength)
    : mPath(std::move(pathTemplate))
    , mFd(mkostemps(mPath.data(), suffixLength, O_CLOEXEC))
    , mSpooled(!mFd.valid())
{
}

// The source is left marked as spooled, so its destructor does not unlink the file that now
// belongs to this object.
TemporaryFile::TemporaryFile(TemporaryFile &&other) noexcept
    : mPath(std::move(other.mPath))
    , mFd(std::move(other.mFd))
    , mSpooled(std::exchange(other.mSpooled, true))
{
}

void TemporaryFile::discard()
{
    mFd.reset();
    if (!std::exchange(mSpooled, true))
        unlink(mPath.constData());
}

// st must come from lstat, fstat or a call with AT_SYMLINK_NOFOLLOW: a plain stat would describe
// the target of a symbolic link. A file already unlinked has a link count of 0 and is refused too.
bool mayTake(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

Writers leaseRead(int fd)
{
    // A writer opening the file while we hold the lease makes the kernel send the lease
    // holder SIGIO, whose default action ends the process. We never wait for that notice (the
    // lease is dropped a few calls later anyway), so the signal is ignored once for all.
    static const bool sigioIgnored = [] {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        return sigaction(SIGIO, &ignore, nullptr) == 0;
    }();
    (void)sigioIgnored;
    if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
        return Writers::None;
    return errno == EAGAIN ? Writers::Present : Writers::Unknown;
}

void dropLease(int fd)
{
    fcntl(fd, F_SETLEASE, F_UNLCK);
}

Received openReceived(const QByteArray &path)
{
    Received file;
    // Looking before opening keeps devices and FIFOs from being opened at all; should the name
    // change in between, O_NOFOLLOW refuses a link and O_NONBLOCK keeps a FIFO from blocking the
    // open.
    if (lstat(path.constData(), &file.st) != 0 || !mayTake(file.st))
        return file;
    file.reader.reset(open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Checked again on what was opened: the name may have changed in between.
    if (!file.reader.valid() || fstat(file.reader.get(), &file.st) != 0 || !mayTake(file.st)) {
        file.reader.reset();
        return file;
    }
    // The lease is dropped at once, so writers is only a snapshot; moveIfUnchanged asks again
    // before it acts.
    file.writers = leaseRead(file.reader.get());
    if (file.writers == Writers::None)
        dropLease(file.reader.get());
    return file;
}

// Goes through /proc, which must be mounted. Unlike dup, this gives a separate open file with its
// own offset and access mode.
UniqueFd reopen(int fd, int flags)
{
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    return UniqueFd(open(self.constData(), flags | O_CLOEXEC));
}

namespace {
    // Calls visit(dirFd, name) for each entry of dir, if it can be read.
    template<typename Visit> void forEachEntry(const QByteArray &dir, Visit &&visit)
    {
        // The visitor also gets "." and "..", and has to filter them by file type. name lasts only
        // until the next readdir, and dirFd belongs to the stream, so neither may be kept.
        DIR *stream = opendir(dir.constData());
        if (!stream)
            return;
        const int dirFd = dirfd(stream);
        while (const struct dirent *entry = readdir(stream))
            visit(dirFd, entry->d_name);
        closedir(stream);
    }

    bool sameTime(const struct timespec &a, const struct timespec &b)
    {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    }

    bool earlier(const struct timespec &a, const struct timespec &b)
    {
        return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
    }

    // lstat makes a symbolic link put at path count as a different file, even if it leads to the
    // same one.
    bool namesFile(const QByteArray &path, const struct stat &file)
    {
        struct stat named;
        return lstat(path.constData(), &named) == 0 && sameFile(named, file);
    }
} // namespace

// Inode numbers are reused once a file is gone, so a match with an older stat proves identity only
// while an open descriptor keeps that file alive.
bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The modification time can be set back by a program, but doing so updates the change time, so
// both are compared. A chmod or a new link also moves the change time and makes the files differ.
bool sameContent(const struct stat &a, const struct stat &b)
{
    return a.st_size == b.st_size && sameTime(a.st_mtim, b.st_mtim)
        && sameTime(a.st_ctim, b.st_ctim);
}

// The descriptor shows whether the file itself was touched, the path whether the name still leads
// to it; a file replaced by a rename fails only the second test.
bool unchangedSince(const struct stat &copied, int reader, const QByteArray &path)
{
    struct stat now;
    return fstat(reader, &now) == 0 && now.st_nlink > 0 && sameContent(now, copied)
        && namesFile(path, copied);
}

// An empty destination means removal, so a caller of moveIfUnchanged must not pass one by
// accident: the file would be deleted.
bool removeIfUnchanged(int reader, const struct stat &copied, const QByteArray &path)
{
    return moveIfUnchanged(reader, copied, path, QByteArray());
}

bool moveIfUnchanged(
    int reader, const struct stat &copied, const QByteArray &path, const QByteArray &destination)
{
    // The lease comes before the checks and is held past the rename or unlink; taken later, it
    // would let a writer in between the comparison and the move unnoticed.
    const Writers writers = leaseRead(reader);
    if (writers == Writers::Present)
        return false;
    struct stat now;
    const bool ours = fstat(reader, &now) == 0 && now.st_nlink == 1 && sameContent(now, copied)
        && namesFile(path, copied)
        // A writer that came in since the lease was granted has broken it.
        && (writers == Writers::Unknown || fcntl(reader, F_GETLEASE) == F_RDLCK);
    // rename replaces an existing destination, and fails across file systems, which leaves the
    // file in place and returns false.
    const bool moved = ours
        && (destination.isEmpty() ? unlink(path.constData())
                                  : rename(path.constData(), destination.constData()))
            == 0;
    if (writers == Writers::None)
        dropLease(reader);
    return moved;
}

std::vector<QByteArray> openForWriting(
    const QByteArray &dir, const struct timespec &since, off_t largest)
{
    std::vector<QByteArray> names;
    forEachEntry(dir, [&](int dirFd, const char *name) {
        struct stat st;
        // The cheap tests come first, so that only candidates are opened and no writer is made to
        // wait on a lease for a file that would be left out anyway.
        if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !mayTake(st)
            || earlier(st.st_mtim, since) || (largest >= 0 && st.st_size > largest))
            return;
        const UniqueFd fd(openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid())
            return;
        const Writers writers = leaseRead(fd.get());
        if (writers == Writers::None)
            dropLease(fd.get());
        else if (writers == Writers::Present)
            names.emplace_back(name);
    });
    return names;
}

std::vector<MadeFile> madeBetween(const QByteArray &dir, qint64 from, qint64 to)
{
    std::vector<MadeFile> files;
    forEachEntry(dir, [&](int dirFd, const char *name) {
        struct statx st;
        // statx can succeed without a birth time; only the returned mask tells whether stx_btime
        // was filled in.
        if (statx(dirFd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_SIZE | STATX_BTIME, &st) != 0
            || !S_ISREG(st.stx_mode) || !(st.stx_mask & STATX_BTIME))
            return;
        // Nanoseconds are cut down to whole milliseconds: 12 s and 345678901 ns give 12345.
        const qint64 made = qint64(st.stx_btime.tv_sec) * 1000 + st.stx_btime.tv_nsec / 1000000;
        if (made >= from && made < to)
            files.push_back({ name, made, qint64(st.stx_size) });
    });
    return files;
}

void keepNewest(const QByteArray &dir, size_t count)
{
    std::vector<std::pair<struct timespec, QByteArray>> files;
    forEachEntry(dir, [&](int dirFd, const char *name) {
        struct stat st;
        if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            files.emplace_back(st.st_mtim, name);
    });
    if (files.size() <= count)
        return;
    // The swapped arguments sort newest first. With count 3 and five files, indexes 3 and 4 are
    // removed; files with equal times come in no fixed order.
    std::sort(files.begin(), files.end(),
        [](const auto &a, const auto &b) { return earlier(b.first, a.first); });
    for (size_t i = count; i < files.size(); ++i)
        unlink((dir + '/' + files[i].second).constData());
}

namespace {
    // Copies [offset, end) of from to the same place in to.
    bool copyRange(int from, int to, off_t offset, off_t end)
    {
        // sendfile writes at the current position of to but reads at offset, which it advances
        // itself, so only to has to be positioned. An interrupted call leaves offset alone and is
        // simply repeated.
        if (lseek(to, offset, SEEK_SET) != offset)
            return false;
        while (offset < end) {
            const ssize_t n
                = sendfile(to, from, &offset, size_t(std::min<off_t>(end - offset, kCopyChunk)));
            if (n == 0)
                return true; // shorter than it was: the caller's checks find it changed
            if (n < 0 && errno != EINTR)
                return false;
        }
        return true;
    }
} // namespace

bool copyContent(int from, int to, off_t size)
{
    // Alternates between finding data and finding the hole behind it. With size 12288 and data
    // only in [4096, 8192), the first pass copies that range, the next finds no more data, and
    // ftruncate extends the copy to 12288.
    off_t offset = 0;
    while (offset < size) {
        off_t data = lseek(from, offset, SEEK_DATA);
        // SEEK_HOLE is skipped when SEEK_DATA failed, so that errno below still belongs to the
        // first call.
        off_t hole = data < 0 ? -1 : lseek(from, data, SEEK_HOLE);
        if (data < 0 && errno == ENXIO)
            break; // only a hole is left
        if (data < 0 || hole < 0) {
            // No hole information here: everything is data.
            data = offset;
            hole = size;
        }
        // The source may have grown since size was taken; the clamp keeps later bytes out of the
        // copy. If data itself lies beyond size, nothing is copied and offset ends the loop.
        hole = std::min(hole, size);
        if (data < hole && !copyRange(from, to, data, hole))
            return false;
        offset = std::max(hole, data);
    }
    // The trailing hole, if any, and the size the copy must have.
    return ftruncate(to, size) == 0;
}

bool syncDirectory(const QByteArray &dir)
{
    const UniqueFd fd(open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() && fsync(fd.get()) == 0;
}

namespace {
    // The name is fixed, so a leftover can be found and overwritten; it also means that two writes
    // of the same record must not run at once.
    QByteArray stagedName(const QByteArray &path)
    {
        return path + ".new";
    }
} // namespace

bool writeDurably(const QByteArray &dir, const QByteArray &name, const QByteArray &content)
{
    const QByteArray path = dir + '/' + name;
    const QByteArray staged = stagedName(path);
    UniqueFd fd(open(staged.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    bool ok = fd.valid();
    for (qsizetype done = 0; ok && done < content.size();) {
        const ssize_t n
            = write(fd.get(), content.constData() + done, size_t(content.size() - done));
        // A write of 0 bytes counts as a failure, so the loop cannot spin; after an interruption
        // done stays put and the same bytes are tried again.
        ok = n > 0 || (n < 0 && errno == EINTR);
        done += std::max<ssize_t>(n, 0);
    }
    // The content must reach the disk before the rename, or a power cut could leave the final name
    // on an incomplete file.
    ok = ok && fsync(fd.get()) == 0;
    fd.reset();
    // If only the directory flush fails, the result is false although the new content already
    // stands under path.
    ok = ok && rename(staged.constData(), path.constData()) == 0 && syncDirectory(dir);
    if (!ok)
        unlink(staged.constData());
    return ok;
}

void removeDurably(const QByteArray &dir, const QByteArray &name)
{
    const QByteArray path = dir + '/' + name;
    unlink(stagedName(path).constData());
    if (unlink(path.constData()) == 0)
        syncDirectory(dir);
}

std::vector<QList<QByteArray>> readRecord(
    const QByteArray &dir, const QByteArray &name, const QByteArray &header, int fields)
{
    std::vector<QList<QByteArray>> rows;
    QFile file(QFile::decodeName(dir + '/' + name));
    if (!file.open(QIODevice::ReadOnly))
        return rows;
    const QList<QByteArray> lines = file.readAll().split('\n');
    if (lines.isEmpty() || lines.first() != header)
        return rows;
    for (int i = 1; i < lines.size(); ++i) {
        // The text after a final newline is an empty line, which splits into one empty field and
        // is dropped unless fields is 1. A double space adds an empty field, so such a line no
        // longer matches its count.
        QList<QByteArray> row = lines.at(i).split(' ');
        if (row.size() == fields)
            rows.push_back(std::move(row));
    }
    return rows;
}

Moment now()
{
    Moment t;
    // The coarse clock is read first, so that coarse does not lie after fine; WaitingFiles treats
    // the two as the ends of an uncertain span.
    clock_gettime(CLOCK_REALTIME_COARSE, &t.coarse);
    clock_gettime(CLOCK_REALTIME, &t.fine);
    return t;
}

WaitingFiles::WaitingFiles(const QByteArray &dir, const Moment &since)
{
    DIR *stream = opendir(dir.constData());
    if (!stream)
        return;
    const Moment listed = now();
    const int dirFd = dirfd(stream);
    while (const struct dirent *entry = readdir(stream)) {
        struct stat st;
        if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !mayTake(st))
            continue;
        const struct timespec &written = st.st_mtim;
        // With since.coarse 10.000, since.fine 10.003 and listed.fine 10.050: a stamp of 9.900 is
        // listed without the flag, 10.000 with it, 10.020 is left out, and 11.000, ahead of the
        // clock, is listed with the flag.
        const bool before = earlier(written, since.coarse);
        const bool after = earlier(since.fine, written) && !earlier(listed.fine, written);
        if (after)
            continue;
        // Offsets are 32 bits wide, so the packed names must stay below 4 GiB. The name "ab" takes
        // four bytes: flag, a, b, NUL.
        mStarts.push_back(uint32_t(mEntries.size()));
        mEntries += before ? '\0' : '\1';
        mEntries.append(entry->d_name);
        mEntries += '\0';
    }
    closedir(stream);
    // Taken only after the last append, since growth can move the buffer. Sorting moves just the
    // offsets, and strcmp compares bytes as unsigned.
    const char *entries = mEntries.data();
    std::sort(mStarts.begin(), mStarts.end(), [entries](uint32_t a, uint32_t b) {
        return std::strcmp(entries + a + 1, entries + b + 1) < 0;
    });
}

// i must be below size(); the copy starts behind the flag byte and ends at the entry's NUL.
QByteArray WaitingFiles::name(size_t i) const
{
    return QByteArray(mEntries.data() + mStarts[i] + 1);
}

bool WaitingFiles::closeMayCome(size_t i) const
{
    return mEntries[mStarts[i]] != '\0';
}

} // namespace intakefs
