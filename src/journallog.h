#pragma once

#include <QtGlobal>

class QMessageLogContext;
class QString;

// Debian's Qt is built without journald support: under systemd every line would reach the
// journal through stderr at one priority, without its code location. JournalLog sends each
// message to the journal itself when stderr is the journal stream systemd set up for the
// service; elsewhere Qt's own output is left exactly as it is.
class JournalLog {
public:
    // Installs the journal handler when stderr is the journal stream; returns whether it did.
    static bool installIfJournalStream();

    // Whether fd is the stream that JOURNAL_STREAM ("device:inode", set by systemd) names.
    static bool isJournalStream(const char *journalStream, int fd);

    // The journal's priority (syslog level) of a message type.
    static int priority(QtMsgType type);

    // Writes one message to the journal, with its priority, code location and category as
    // fields and the text formatted as Qt would print it; to stderr when the journal is away.
    static void messageHandler(
        QtMsgType type, const QMessageLogContext &context, const QString &message);
};
