#include "journallog.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

bool JournalLog::installIfJournalStream()
{
    if (!isJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO))
        return false;
    qInstallMessageHandler(messageHandler);
    return true;
}

bool JournalLog::isJournalStream(const char *journalStream, int fd)
{
    // systemd passes the device and inode of the stream it connected; a child that inherited
    // the variable but writes elsewhere (a terminal, a pipe of a test) must keep its stderr.
    if (!journalStream)
        return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    int consumed = 0;
    if (std::sscanf(journalStream, "%llu:%llu%n", &device, &inode, &consumed) != 2
        || journalStream[consumed] != '\0')
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    return st.st_dev == device && st.st_ino == inode;
}

int JournalLog::priority(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return LOG_DEBUG;
    case QtInfoMsg:
        return LOG_INFO;
    case QtWarningMsg:
        return LOG_WARNING;
    case QtCriticalMsg:
        return LOG_CRIT;
    case QtFatalMsg:
        return LOG_ALERT;
    }
    return LOG_INFO;
}

namespace {
// One field of a journal entry; kept as text so that its iovec stays valid until sent.
void addField(QVector<QByteArray> &fields, const char *name, const QByteArray &value)
{
    fields.append(QByteArray(name) + '=' + value);
}
} // namespace

void JournalLog::messageHandler(
    QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QByteArray text = qFormatLogMessage(type, context, message).toUtf8();
    QVector<QByteArray> fields;
    addField(fields, "MESSAGE", text);
    addField(fields, "PRIORITY", QByteArray::number(priority(type)));
    // Qt's own libraries are built without the message context: leave out what is unknown.
    if (context.file)
        addField(fields, "CODE_FILE", context.file);
    if (context.line > 0)
        addField(fields, "CODE_LINE", QByteArray::number(context.line));
    if (context.function)
        addField(fields, "CODE_FUNC", context.function);
    if (context.category)
        addField(fields, "QT_CATEGORY", context.category);

    QVector<iovec> iov;
    iov.reserve(fields.size());
    for (const QByteArray &field : fields)
        iov.append({ const_cast<char *>(field.constData()), size_t(field.size()) });
    if (sd_journal_sendv(iov.constData(), iov.size()) < 0) {
        // The journal refused it (stopped, say): the line is not lost.
        std::fprintf(stderr, "%s\n", text.constData());
        std::fflush(stderr);
    }
}
