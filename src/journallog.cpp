#include "journallog.h"

#include "uploadfailure.h"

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
QVector<JournalLog::Row> makeTable()
{
    QVector<JournalLog::Row> table = {
        // BluetoothAgentDaemon: start-up, BlueZ and the bus.
        { "regObj failed", {}, LOG_CRIT },
        { "regSrv failed", {}, LOG_CRIT },
        { "iface not valid, something went wrong!", {}, LOG_CRIT },
        { "not powered...", {}, LOG_ERR },
        { "RegisterAgent unsuccessful!", {}, LOG_ERR },
        { "RequestDefaultAgent unsuccessful!", {}, LOG_ERR },
        { "lost the system bus", {}, LOG_CRIT },
        { "sd_notify failed:", {}, LOG_ERR },
        { "could not open /etc/hostname", {}, LOG_WARNING },
        { "registered as default agent", {}, LOG_NOTICE },
        { "BlueZ gone", {}, LOG_NOTICE },
        { "BlueZ back", {}, LOG_NOTICE },
        // BluetoothAgentDaemon: the uploader's answer for one received file. A message without
        // a row of its own is taken for a failure of the spool.
        { "uploadError:", {}, LOG_ERR },
        // BluetoothPairingAgent: BlueZ's agent calls and the user interface's requests.
        { "pairing_agent::Release", {}, LOG_INFO },
        { "pairing_agent::RequestPinCode", {}, LOG_NOTICE },
        { "pairing_agent::DisplayPinCode", {}, LOG_NOTICE },
        { "pairing_agent::RequestPasskey", {}, LOG_NOTICE },
        { "pairing_agent::DisplayPasskey", {}, LOG_NOTICE },
        { "pairing_agent::RequestConfirmation", {}, LOG_NOTICE },
        { "pairing_agent::RequestAuthorization", {}, LOG_NOTICE },
        { "pairing answered:", {}, LOG_INFO },
        { "power change refused:", {}, LOG_WARNING },
        { "discoverable change refused:", {}, LOG_WARNING },
        // BluetoothFileMonitor: the watch of the receive directory and each received file.
        { "mInotifyFd = -1", {}, LOG_ERR },
        { "mWatchD = -1", {}, LOG_ERR },
        { "inotify read failed:", {}, LOG_ERR },
        { "spooled", {}, LOG_INFO },
        { "type refused:", {}, LOG_WARNING },
        { "intake budget: a unit given back twice", {}, LOG_ERR },
        { "no OBEX server:", {}, LOG_WARNING },
        { "OBEX server found", {}, LOG_NOTICE },
        { "OBEX server gone", {}, LOG_NOTICE },
        { "unable to write transfer notes", {}, LOG_ERR },
        { "looked for the file of", {}, LOG_DEBUG },
        { "no look for the file of", {}, LOG_DEBUG },
    };
    // The uploader's failures, by their message (quoted in the line), with the priority that
    // their table gives; one followed by a path is told by how it begins.
    for (const uploadfailure::Rule &rule : uploadfailure::kFailures)
        table.append({ "uploadError:", '"' + QByteArray(rule.message) + (rule.withPath ? "" : "\""),
            rule.priority });
    return table;
}

const QVector<JournalLog::Row> kTable = makeTable();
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
        const bool detailed = !row.detail.isNull();
        if (detailed && !message.midRef(text.size() + 1).startsWith(QLatin1String(row.detail)))
            continue;
        if (text.size() > foundLength || (text.size() == foundLength && detailed)) {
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
