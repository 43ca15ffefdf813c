#include "journallog.h"

#include "uploadfailure.h"

#include "spooldirs.h"

#include <QDirIterator>
#include <QLoggingCategory>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QtTest>

#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

Q_LOGGING_CATEGORY(lcTest, "tst.journal", QtDebugMsg)
// Like the service's categories: only critical lines by default.
Q_LOGGING_CATEGORY(lcQuiet, "tst.quiet", QtCriticalMsg)

namespace {

// libsystemd's fixed path: the test's own mount over /run puts a socket of the test there.
const char kJournalDir[] = "/run/systemd/journal";
const char kJournalSocket[] = "/run/systemd/journal/socket";
constexpr int kReceiveTimeoutMs = 5000;

using Fields = QMap<QByteArray, QByteArray>;

// The journal's native protocol: "NAME=value\n", or for a value that holds a line feed
// "NAME\n", its length as 64-bit little endian, the value and "\n".
bool parseEntry(const QByteArray &datagram, Fields *fields, QString *why)
{
    int at = 0;
    while (at < datagram.size()) {
        const int newline = datagram.indexOf('\n', at);
        const int equals = datagram.indexOf('=', at);
        if (newline < 0) {
            *why = QStringLiteral("entry does not end with a line feed");
            return false;
        }
        if (equals >= 0 && equals < newline) {
            fields->insert(
                datagram.mid(at, equals - at), datagram.mid(equals + 1, newline - equals - 1));
            at = newline + 1;
            continue;
        }
        const QByteArray name = datagram.mid(at, newline - at);
        at = newline + 1;
        if (at + 8 > datagram.size()) {
            *why
                = QStringLiteral("binary field %1 without a length").arg(QString::fromLatin1(name));
            return false;
        }
        quint64 length = 0;
        for (int i = 7; i >= 0; --i)
            length = (length << 8) | quint8(datagram.at(at + i));
        at += 8;
        if (at + qint64(length) + 1 > datagram.size() || datagram.at(at + int(length)) != '\n') {
            *why = QStringLiteral("binary field %1 is cut short").arg(QString::fromLatin1(name));
            return false;
        }
        fields->insert(name, datagram.mid(at, int(length)));
        at += int(length) + 1;
    }
    return true;
}

// The text of the C++ string literal that begins at source[at] ('"'), its escapes of quote and
// backslash undone; *end is set to just past it. Null when it does not end.
QString stringLiteral(const QString &source, int at, int *end)
{
    QString text;
    for (int i = at + 1; i < source.size(); ++i) {
        const QChar c = source.at(i);
        if (c == QLatin1Char('"')) {
            *end = i + 1;
            return text;
        }
        if (c == QLatin1Char('\\') && i + 1 < source.size())
            text += source.at(++i);
        else
            text += c;
    }
    return QString();
}

// The source with its comments blanked out (line breaks kept, so that line numbers hold);
// string and character literals stay as they are.
QString withoutComments(const QString &source)
{
    QString out = source;
    for (int i = 0; i < out.size(); ++i) {
        const QChar c = out.at(i);
        if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            for (++i; i < out.size() && out.at(i) != c; ++i) {
                if (out.at(i) == QLatin1Char('\\'))
                    ++i;
            }
        } else if (out.midRef(i, 2) == QLatin1String("//")) {
            for (; i < out.size() && out.at(i) != QLatin1Char('\n'); ++i)
                out[i] = QLatin1Char(' ');
        } else if (out.midRef(i, 2) == QLatin1String("/*")) {
            for (; i < out.size() && out.midRef(i, 2) != QLatin1String("*/"); ++i) {
                if (out.at(i) != QLatin1Char('\n'))
                    out[i] = QLatin1Char(' ');
            }
            if (i < out.size())
                out[i] = out[i + 1] = QLatin1Char(' ');
            ++i;
        }
    }
    return out;
}

int skipSpaces(const QString &source, int at)
{
    while (at < source.size() && source.at(at).isSpace())
        ++at;
    return at;
}

// Where a log line of the service is written, and its fixed text (both texts of a choice
// between two), or why none could be read.
struct LogSite {
    QString where;
    QStringList texts;
    QString problem;
};

// The fixed texts of a log statement whose macro name begins at source[at]: the first item
// streamed after the macro, a string literal or a parenthesised choice between literals.
LogSite logSite(const QString &source, int at, const QString &where)
{
    LogSite site { where, {}, {} };
    const int open = source.indexOf(QLatin1Char('('), at);
    const int close = source.indexOf(QLatin1Char(')'), open);
    const QStringRef arguments = source.midRef(open + 1, close - open - 1);
    int item = skipSpaces(source, close + 1);
    if (arguments.contains(QLatin1Char(','))) {
        // qCCritical(category, "format", ...): the format is the fixed text.
        item = skipSpaces(source, open + arguments.indexOf(QLatin1Char(',')) + 2);
    } else if (source.midRef(item, 2) == QLatin1String("<<")) {
        item = skipSpaces(source, item + 2);
    } else {
        site.problem = QStringLiteral("no text follows the macro");
        return site;
    }
    int end = item;
    if (source.at(item) == QLatin1Char('"')) {
        site.texts << stringLiteral(source, item, &end).trimmed();
    } else if (source.at(item) == QLatin1Char('(')) {
        int depth = 0;
        for (int i = item; i < source.size(); ++i) {
            if (source.at(i) == QLatin1Char('"')) {
                site.texts << stringLiteral(source, i, &end).trimmed();
                i = end - 1;
            } else if (source.at(i) == QLatin1Char('(')) {
                ++depth;
            } else if (source.at(i) == QLatin1Char(')') && --depth == 0) {
                break;
            }
        }
    }
    if (site.texts.isEmpty())
        site.problem = QStringLiteral("its first item is not a fixed text");
    return site;
}

// Every log statement in the service's source, found by the name of its macro.
QList<LogSite> logSites(QStringList *uploaderErrors)
{
    QList<LogSite> sites;
    const QRegularExpression logMacro(
        QStringLiteral("\\bq(C)?(Debug|Info|Warning|Critical)\\w*\\s*\\("));
    QDirIterator files(
        QStringLiteral(SOTREL_SOURCE_DIR), { QStringLiteral("*.cpp"), QStringLiteral("*.h") });
    while (files.hasNext()) {
        QFile file(files.next());
        if (!file.open(QIODevice::ReadOnly)) {
            sites.append({ file.fileName(), {}, file.errorString() });
            continue;
        }
        const QString source = withoutComments(QString::fromUtf8(file.readAll()));
        const auto where = [&](int at) {
            return QStringLiteral("%1:%2")
                .arg(QFileInfo(file.fileName()).fileName())
                .arg(source.leftRef(at).count(QLatin1Char('\n')) + 1);
        };
        for (auto found = logMacro.globalMatch(source); found.hasNext();) {
            const QRegularExpressionMatch match = found.next();
            const int at = match.capturedStart();
            const int lineStart = source.lastIndexOf(QLatin1Char('\n'), at) + 1;
            if (source.midRef(lineStart, at - lineStart)
                    .trimmed()
                    .startsWith(QLatin1String("#define")))
                continue;
            if (match.captured(1).isEmpty())
                sites.append({ where(at), {}, QStringLiteral("a line without a category") });
            else
                sites.append(logSite(source, at, where(at)));
        }
    }
    // The uploader answers a failed request with one of its failure messages, and nothing else.
    for (const UploadFailure failure : uploadfailure::all())
        *uploaderErrors << uploadfailure::message(failure);
    return sites;
}

} // namespace

class TestJournalLog : public QObject {
    Q_OBJECT

    int mSocket = -1;
    QtMessageHandler mTestHandler = nullptr;

    // The next entry that arrives on the test's journal socket, within the deadline.
    bool receive(Fields *fields, QString *why)
    {
        pollfd pfd { mSocket, POLLIN, 0 };
        if (poll(&pfd, 1, kReceiveTimeoutMs) != 1) {
            *why = QStringLiteral("no journal entry within %1 ms").arg(kReceiveTimeoutMs);
            return false;
        }
        QByteArray datagram(64 * 1024, '\0');
        const ssize_t got = recv(mSocket, datagram.data(), size_t(datagram.size()), 0);
        if (got < 0) {
            *why = QString::fromLocal8Bit(strerror(errno));
            return false;
        }
        datagram.truncate(int(got));
        return parseEntry(datagram, fields, why);
    }

    bool nothingWaiting()
    {
        pollfd pfd { mSocket, POLLIN, 0 };
        return poll(&pfd, 1, 0) == 0;
    }

private slots:
    void initTestCase()
    {
        QString why;
        QVERIFY2(spool::ownMountNamespace(&why), qPrintable(why));
        // A tmpfs of this namespace over /run: the host's journal, if any, is never reached.
        QVERIFY2(mount("sotrel-run", "/run", "tmpfs", 0, "mode=0755") == 0, strerror(errno));
        QVERIFY(QDir().mkpath(QLatin1String(kJournalDir)));
        // What the service prints today, whatever the caller's environment says.
        qSetMessagePattern(QStringLiteral("%{if-category}%{category}: %{endif}%{message}"));
    }

    void init()
    {
        mSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        QVERIFY(mSocket >= 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, kJournalSocket, sizeof address.sun_path);
        unlink(kJournalSocket);
        QVERIFY2(bind(mSocket, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0,
            strerror(errno));
        mTestHandler = qInstallMessageHandler(JournalLog::messageHandler);
    }

    void cleanup()
    {
        qInstallMessageHandler(mTestHandler);
        if (mSocket >= 0)
            close(mSocket);
        unlink(kJournalSocket);
    }

    // Every message type with its priority, its code location and its category as fields, and
    // the text as it would be printed. A line that the priority table does not list keeps the
    // priority of its type.
    void fields_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("priority");
        QTest::newRow("debug") << int(QtDebugMsg) << QByteArray("7");
        QTest::newRow("info") << int(QtInfoMsg) << QByteArray("6");
        QTest::newRow("warning") << int(QtWarningMsg) << QByteArray("4");
        QTest::newRow("critical") << int(QtCriticalMsg) << QByteArray("2");
    }
    void fields()
    {
        QFETCH(int, type);
        QFETCH(QByteArray, priority);
        int line = 0;
        switch (QtMsgType(type)) {
        case QtDebugMsg:
            line = __LINE__ + 1;
            qCDebug(lcTest) << "unlisted" << QStringLiteral("a.pdf");
            break;
        case QtInfoMsg:
            line = __LINE__ + 1;
            qCInfo(lcTest) << "unlisted" << QStringLiteral("a.pdf");
            break;
        case QtWarningMsg:
            line = __LINE__ + 1;
            qCWarning(lcTest) << "unlisted" << QStringLiteral("a.pdf");
            break;
        default:
            line = __LINE__ + 1;
            qCCritical(lcTest) << "unlisted" << QStringLiteral("a.pdf");
            break;
        }
        Fields entry;
        QString why;
        QVERIFY2(receive(&entry, &why), qPrintable(why));
        QCOMPARE(entry.value("MESSAGE"), QByteArray("tst.journal: unlisted \"a.pdf\""));
        QCOMPARE(entry.value("PRIORITY"), priority);
        QCOMPARE(entry.value("QT_CATEGORY"), QByteArray("tst.journal"));
        QVERIFY2(entry.value("CODE_FILE").endsWith("tst_journallog.cpp"), entry.value("CODE_FILE"));
        QCOMPARE(entry.value("CODE_LINE"), QByteArray::number(line));
        QVERIFY2(
            entry.value("CODE_FUNC").contains("TestJournalLog::fields"), entry.value("CODE_FUNC"));
        QVERIFY(nothingWaiting());
    }

    // Under the journal the priority follows what a line reports, from its fixed text and, for
    // the uploader's answers, its message; the text itself is sent as it is.
    void priorities_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("priority");
        const int critical = QtCriticalMsg;
        const int info = QtInfoMsg;
        QTest::newRow("start-up failure")
            << critical << QStringLiteral("regSrv failed") << QByteArray("2");
        QTest::newRow("power failure")
            << critical << QStringLiteral("not powered...") << QByteArray("3");
        QTest::newRow("registration failure")
            << critical << QStringLiteral("RegisterAgent unsuccessful! \"Already Exists\"")
            << QByteArray("3");
        QTest::newRow("bus lost") << critical << QStringLiteral("lost the system bus")
                                  << QByteArray("2");
        QTest::newRow("host name")
            << critical << QStringLiteral("could not open /etc/hostname") << QByteArray("4");
        QTest::newRow("release") << critical << QStringLiteral("pairing_agent::Release")
                                 << QByteArray("6");
        // The passkey stays in the line: both screens show it to be compared.
        QTest::newRow("confirmation")
            << critical
            << QStringLiteral("pairing_agent::RequestConfirmation  "
                              "\"/org/bluez/hci0/dev_00_11_22_33_44_55\"   123456")
            << QByteArray("5");
        QTest::newRow("refused type")
            << critical << QStringLiteral("uploadError: \"wrong file type\"") << QByteArray("4");
        QTest::newRow("spool failure")
            << critical << QStringLiteral("uploadError: \"unable to write temp file\"")
            << QByteArray("3");
        QTest::newRow("detail as the beginning")
            << critical
            << QStringLiteral(
                   "uploadError: \"unable to remove destination file/var/spool/lp/www/a.pdf\"")
            << QByteArray("3");
        QTest::newRow("uploader message without a row")
            << critical << QStringLiteral("uploadError: \"new trouble\"") << QByteArray("3");
        QTest::newRow("detail elsewhere than after the text")
            << critical << QStringLiteral("uploadError: \"x\" \"wrong file type\"")
            << QByteArray("3");
        QTest::newRow("info line")
            << info << QStringLiteral("spooled \"a.pdf\" as \"b.pdf\"") << QByteArray("6");
        QTest::newRow("info refusal")
            << info << QStringLiteral("type refused: \"setup.exe\"") << QByteArray("4");
        QTest::newRow("default agent")
            << info << QStringLiteral("registered as default agent") << QByteArray("5");
        QTest::newRow("not listed, critical")
            << critical << QStringLiteral("something else") << QByteArray("2");
        QTest::newRow("not listed, info")
            << info << QStringLiteral("something else") << QByteArray("6");
        QTest::newRow("text only as a prefix")
            << critical << QStringLiteral("spooledX") << QByteArray("2");
        QTest::newRow("text in the middle")
            << critical << QStringLiteral("x regSrv failed") << QByteArray("2");
        QTest::newRow("empty") << critical << QString() << QByteArray("2");
    }
    void priorities()
    {
        QFETCH(int, type);
        QFETCH(QString, message);
        QFETCH(QByteArray, priority);
        if (type == QtInfoMsg)
            qCInfo(lcTest, "%s", qUtf8Printable(message));
        else
            qCCritical(lcTest, "%s", qUtf8Printable(message));
        Fields entry;
        QString why;
        QVERIFY2(receive(&entry, &why), qPrintable(why));
        QCOMPARE(entry.value("MESSAGE"), "tst.journal: " + message.toUtf8());
        QCOMPARE(entry.value("PRIORITY"), priority);
    }

    // Every line that the service's source can log has its row in the table, and every row is
    // of a line that the source logs: a new line, or a changed text, is classified on purpose.
    void everyLineHasItsRow()
    {
        QStringList uploaderErrors;
        const QList<LogSite> sites = logSites(&uploaderErrors);
        QStringList problems;
        QSet<const JournalLog::Row *> used;
        for (const LogSite &site : sites) {
            if (!site.problem.isEmpty())
                problems << site.where + QStringLiteral(": ") + site.problem;
            for (const QString &text : site.texts) {
                const JournalLog::Row *row = JournalLog::rowOf(text);
                if (!row || !row->detail.isNull() || QLatin1String(row->text) != text)
                    problems << QStringLiteral("%1: no row for \"%2\"").arg(site.where, text);
                else
                    used << row;
            }
        }
        // The uploader's messages reach the log as "uploadError:" and the quoted message.
        for (const QString &error : uploaderErrors) {
            const QString line = QStringLiteral("uploadError: \"%1\"").arg(error);
            const JournalLog::Row *row = JournalLog::rowOf(line);
            if (!row || row->detail.isNull())
                problems << QStringLiteral("no row of its own for %1").arg(line);
            else
                used << row;
        }
        for (const JournalLog::Row &row : JournalLog::table()) {
            if (!used.contains(&row))
                problems << QStringLiteral("row \"%1\" %2 is of no line in the source")
                                .arg(QLatin1String(row.text), QLatin1String(row.detail));
        }
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    }

    // The line that says the service runs is on under the journal whatever its category's
    // level, at notice, with its code location.
    void infoToJournal()
    {
        struct stat st;
        QVERIFY(fstat(STDERR_FILENO, &st) == 0);
        qputenv("JOURNAL_STREAM",
            QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino)));
        const bool installed = JournalLog::installIfJournalStream();
        qunsetenv("JOURNAL_STREAM");
        QVERIFY(installed);
        QVERIFY(JournalLog::installed());
        QVERIFY(!lcQuiet().isInfoEnabled());
        const int line = __LINE__ + 1;
        qCInfoToJournal(lcQuiet) << "registered as default agent";
        Fields entry;
        QString why;
        QVERIFY2(receive(&entry, &why), qPrintable(why));
        QCOMPARE(entry.value("MESSAGE"), QByteArray("tst.quiet: registered as default agent"));
        QCOMPARE(entry.value("PRIORITY"), QByteArray("5"));
        QCOMPARE(entry.value("QT_CATEGORY"), QByteArray("tst.quiet"));
        QCOMPARE(entry.value("CODE_LINE"), QByteArray::number(line));
        // Other info lines of the category stay off.
        qCInfo(lcQuiet) << "registered as default agent";
        QVERIFY(nothingWaiting());
    }

    // A message of several lines stays one entry, its text intact.
    void multiLine()
    {
        qCCritical(lcTest, "first\nsecond");
        Fields entry;
        QString why;
        QVERIFY2(receive(&entry, &why), qPrintable(why));
        QCOMPARE(entry.value("MESSAGE"), QByteArray("tst.journal: first\nsecond"));
        QCOMPARE(entry.value("PRIORITY"), QByteArray("2"));
    }

    // With the journal stopped (its socket left, no one reading it) the line goes to stderr,
    // not nowhere.
    void journalAway()
    {
        close(mSocket);
        mSocket = -1;
        QTemporaryFile capture;
        QVERIFY(capture.open());
        fflush(stderr);
        const int savedStderr = dup(STDERR_FILENO);
        QVERIFY(savedStderr >= 0);
        dup2(capture.handle(), STDERR_FILENO);
        qCCritical(lcTest) << "unable to open file" << QStringLiteral("a.pdf");
        fflush(stderr);
        dup2(savedStderr, STDERR_FILENO);
        close(savedStderr);
        capture.seek(0);
        QCOMPARE(capture.readAll(), QByteArray("tst.journal: unable to open file \"a.pdf\"\n"));
    }

    // Only the stream systemd named in JOURNAL_STREAM counts as the journal.
    void journalStream_data()
    {
        QTest::addColumn<QString>("value"); // %1: device, %2: inode of the file
        QTest::addColumn<bool>("journal");
        QTest::newRow("unset") << QString() << false;
        QTest::newRow("this stream") << QStringLiteral("%1:%2") << true;
        QTest::newRow("another inode") << QStringLiteral("%1:1%2") << false;
        QTest::newRow("another device") << QStringLiteral("1%1:%2") << false;
        QTest::newRow("trailing text") << QStringLiteral("%1:%2x") << false;
        QTest::newRow("inode missing") << QStringLiteral("%1:") << false;
        QTest::newRow("empty") << QStringLiteral("") << false;
        QTest::newRow("not numbers") << QStringLiteral("journal") << false;
    }
    void journalStream()
    {
        QFETCH(QString, value);
        QFETCH(bool, journal);
        QTemporaryFile file;
        QVERIFY(file.open());
        struct stat st;
        QVERIFY(fstat(file.handle(), &st) == 0);
        if (value.isNull()) {
            QCOMPARE(JournalLog::isJournalStream(nullptr, file.handle()), journal);
            return;
        }
        if (value.contains(QLatin1String("%1")))
            value = value.arg(quint64(st.st_dev));
        if (value.contains(QLatin1String("%2")))
            value = value.arg(quint64(st.st_ino));
        QCOMPARE(JournalLog::isJournalStream(value.toLatin1().constData(), file.handle()), journal);
    }

    // The service decides from its own environment and its own stderr.
    void installIfJournalStream_data()
    {
        QTest::addColumn<bool>("matching");
        QTest::newRow("stderr named") << true;
        QTest::newRow("another stream named") << false;
    }
    void installIfJournalStream()
    {
        QFETCH(bool, matching);
        QTemporaryFile other;
        QVERIFY(other.open());
        struct stat st;
        QVERIFY(fstat(matching ? STDERR_FILENO : other.handle(), &st) == 0);
        const QByteArray value
            = QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino));
        qInstallMessageHandler(mTestHandler);
        qputenv("JOURNAL_STREAM", value);
        const bool installed = JournalLog::installIfJournalStream();
        qunsetenv("JOURNAL_STREAM");
        const QtMessageHandler current = qInstallMessageHandler(JournalLog::messageHandler);
        QCOMPARE(installed, matching);
        QCOMPARE(current == JournalLog::messageHandler, matching);
    }
};

QTEST_GUILESS_MAIN(TestJournalLog)
#include "tst_journallog.moc"
