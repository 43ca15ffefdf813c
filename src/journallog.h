#pragma once

#include <QByteArray>
#include <QDebug>
#include <QLoggingCategory>
#include <QMessageLogger>
#include <QVector>
#include <QtGlobal>

class QMessageLogContext;
class QString;

// Debian's Qt is built without journald support: under systemd every line would reach the
// journal through stderr at one priority, without its code location. JournalLog sends each
// message to the journal itself when stderr is the journal stream systemd set up for the
// service; elsewhere Qt's own output is left exactly as it is.
class JournalLog {
public:
    // One row of the priority table: the lines whose fixed text (the first item of the
    // message) is text, and, when detail is not null, whose rest begins with detail.
    struct Row {
        const char *text;
        QByteArray detail;
        int priority;
    };

    // Installs the journal handler when stderr is the journal stream; returns whether it did.
    static bool installIfJournalStream();

    // Whether the journal handler has been installed: the journal is where lines go.
    static bool installed();

    // Whether fd is the stream that JOURNAL_STREAM ("device:inode", set by systemd) names.
    static bool isJournalStream(const char *journalStream, int fd);

    // The journal's priority (syslog level) of a message type: that of a line not in the table.
    static int priority(QtMsgType type);

    // The journal's priority of a message: what its row of the table says, else its type's.
    static int priority(QtMsgType type, const QString &message);

    // Every line the service logs, with the journal priority of what it reports.
    static const QVector<Row> &table();

    // The row of the table that a message falls under, or null: the longest fixed text, and
    // among its rows the one whose detail matches, before the one without.
    static const Row *rowOf(const QString &message);

    // Writes one message to the journal, with its priority, code location and category as
    // fields and the text formatted as Qt would print it; to stderr when the journal is away.
    static void messageHandler(
        QtMsgType type, const QMessageLogContext &context, const QString &message);
};

// Like qCInfo(category), but under the journal the line is sent whatever the category's level,
// for the line that tells an operator that the service runs. Off the journal (stderr) it is an
// info line like any other, off by default.
#define qCInfoToJournal(category)                                                                  \
    for (bool sotrelInfoOn = JournalLog::installed() || category().isInfoEnabled(); sotrelInfoOn;  \
         sotrelInfoOn = false)                                                                     \
    QMessageLogger(                                                                                \
        QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC, category().categoryName())     \
        .info()
