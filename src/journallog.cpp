#include "journallog.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

namespace {
std::atomic<bool> sInstalled { false };

// What each line reports, for `journalctl -p`: routine traces at notice or info, refusals (of a
// file, by BlueZ) at warning, failures at err, and at crit those that end the process. The
// priority goes only to the journal; stderr shows every line as Qt prints it. Every line of
// the service has its row (tests/unit/tst_journallog.cpp finds them in the source); a line
// without one keeps its message type's priority, a critical line crit.
const QVector<JournalLog::Row> kTable = {
    // BluetoothAgentDaemon: start-up, BlueZ and the bus.
    { "regObj failed", nullptr, LOG_CRIT },
    { "regSrv failed", nullptr, LOG_CRIT },
    { "iface not valid, something went wrong!", nullptr, LOG_CRIT },
    { "not powered...", nullptr, LOG_ERR },
    { "RegisterAgent unsuccessful!", nullptr, LOG_ERR },
    { "RequestDefaultAgent unsuccessful!", nullptr, LOG_ERR },
    { "lost the system bus", nullptr, LOG_CRIT },
    { "sd_notify failed:", nullptr, LOG_ERR },
    { "could not open /etc/hostname", nullptr, LOG_WARNING },
    { "registered as default agent", nullptr, LOG_NOTICE },
    { "BlueZ gone", nullptr, LOG_NOTICE },
    { "BlueZ back", nullptr, LOG_NOTICE },
    // BluetoothAgentDaemon: the uploader's answer for one received file, by its message. A
    // message without a row of its own is taken for a failure of the spool.
    { "uploadError:", nullptr, LOG_ERR },
    { "uploadError:", "\"wrong file type\"", LOG_WARNING },
    { "uploadError:", "\"unable to open file\"", LOG_WARNING },
    { "uploadError:", "\"received file still open for writing\"", LOG_INFO },
    { "uploadError:", "\"received file changed during upload\"", LOG_WARNING },
    { "uploadError:", "\"unable to open temp file\"", LOG_ERR },
    { "uploadError:", "\"unable to write temp file\"", LOG_ERR },
    { "uploadError:", "\"unable to remove destination file", LOG_ERR },
    { "uploadError:", "\"unable to rename file\"", LOG_ERR },
    { "uploadError:", "\"unable to write move record\"", LOG_ERR },
    // BluetoothPairingAgent: BlueZ's agent calls and the user interface's requests.
    { "pairing_agent::Release", nullptr, LOG_INFO },
    { "pairing_agent::RequestPinCode", nullptr, LOG_NOTICE },
    { "pairing_agent::DisplayPinCode", nullptr, LOG_NOTICE },
    { "pairing_agent::RequestPasskey", nullptr, LOG_NOTICE },
    { "pairing_agent::DisplayPasskey", nullptr, LOG_NOTICE },
    { "pairing_agent::RequestConfirmation", nullptr, LOG_NOTICE },
    { "pairing_agent::RequestAuthorization", nullptr, LOG_NOTICE },
    { "pairing answered:", nullptr, LOG_INFO },
    { "power change refused:", nullptr, LOG_WARNING },
    { "discoverable change refused:", nullptr, LOG_WARNING },
    // BluetoothFileMonitor: the watch of the receive directory and each received file.
    { "mInotifyFd = -1", nullptr, LOG_ERR },
    { "mWatchD = -1", nullptr, LOG_ERR },
    { "inotify read failed:", nullptr, LOG_ERR },
    { "spooled", nullptr, LOG_INFO },
    { "type refused:", nullptr, LOG_WARNING },
    { "no OBEX server:", nullptr, LOG_WARNING },
    { "OBEX server found", nullptr, LOG_NOTICE },
    { "OBEX server gone", nullptr, LOG_NOTICE },
};
} // namespace

bool JournalLog::installIfJournalStream()
{
    if (!isJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO))
        return false;
    qInstallMessageHandler(messageHandler);
    sInstalled = true;
    return true;
}

bool JournalLog::installed()
{
    return sInstalled;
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

int JournalLog::priority(QtMsgType type, const QString &message)
{
    const Row *row = rowOf(message);
    return row ? row->priority : priority(type);
}

const QVector<JournalLog::Row> &JournalLog::table()
{
    return kTable;
}

const JournalLog::Row *JournalLog::rowOf(const QString &message)
{
    const Row *found = nullptr;
    int foundLength = -1;
    for (const Row &row : kTable) {
        const QLatin1String text(row.text);
        // The fixed text is a whole item: the line ends there or goes on after a space.
        if (!message.startsWith(text)
            || (message.size() > text.size() && message.at(text.size()) != QLatin1Char(' ')))
            continue;
        if (row.detail && !message.midRef(text.size() + 1).startsWith(QLatin1String(row.detail)))
            continue;
        if (text.size() > foundLength || (text.size() == foundLength && row.detail)) {
            found = &row;
            foundLength = text.size();
        }
    }
    return found;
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
    addField(fields, "PRIORITY", QByteArray::number(priority(type, message)));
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
