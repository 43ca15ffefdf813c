#pragma once

#include <QByteArray>
#include <QString>

// What the watcher and the uploader both need to know about the files in the receive
// directory.
namespace intakefs {

// Received names are bytes chosen by the sending side and need not be valid UTF-8. Valid UTF-8
// is decoded as usual; every other byte b becomes the lone surrogate U+DC00 + b, which no valid
// UTF-8 can produce, so toBytes gives back exactly the bytes the kernel gave.
QString fromBytes(const QByteArray &bytes);
QByteArray toBytes(const QString &name);

enum class Writers {
    None, // the kernel granted a read lease: nobody has the file open for writing
    Present, // somebody has it open for writing (refused with EAGAIN)
    Unknown, // no lease can be had here (a file of another owner without CAP_LEASE, or a
             // file system without leases): the caller cannot tell
};

// Asks the kernel for a read lease on the file behind fd, without waiting: granted only while
// nobody has the file open for writing, and while it is held, an open for writing waits until
// dropLease. fd must be open read-only: a descriptor of our own open for writing counts as a
// writer. Hold a lease only for a few system calls: a writer waits for it.
Writers leaseRead(int fd);
void dropLease(int fd);

// leaseRead and dropLease at once: is anybody writing the file now?
Writers writersOf(int fd);

} // namespace intakefs
