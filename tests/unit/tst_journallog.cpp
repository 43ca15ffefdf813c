#include "journallog.h"

#include "spooldirs.h"

#include <QLoggingCategory>
#include <QMap>
#include <QTemporaryFile>
#include <QtTest>

#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

Q_LOGGING_CATEGORY(lcTest, "tst.journal", QtDebugMsg)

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
        QVERIFY2(spool::isolated(&why), qPrintable(why));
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
    // the text as it would be printed.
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
            qCDebug(lcTest) << "spooled" << QStringLiteral("a.pdf");
            break;
        case QtInfoMsg:
            line = __LINE__ + 1;
            qCInfo(lcTest) << "spooled" << QStringLiteral("a.pdf");
            break;
        case QtWarningMsg:
            line = __LINE__ + 1;
            qCWarning(lcTest) << "spooled" << QStringLiteral("a.pdf");
            break;
        default:
            line = __LINE__ + 1;
            qCCritical(lcTest) << "spooled" << QStringLiteral("a.pdf");
            break;
        }
        Fields entry;
        QString why;
        QVERIFY2(receive(&entry, &why), qPrintable(why));
        QCOMPARE(entry.value("MESSAGE"), QByteArray("tst.journal: spooled \"a.pdf\""));
        QCOMPARE(entry.value("PRIORITY"), priority);
        QCOMPARE(entry.value("QT_CATEGORY"), QByteArray("tst.journal"));
        QVERIFY2(entry.value("CODE_FILE").endsWith("tst_journallog.cpp"), entry.value("CODE_FILE"));
        QCOMPARE(entry.value("CODE_LINE"), QByteArray::number(line));
        QVERIFY2(
            entry.value("CODE_FUNC").contains("TestJournalLog::fields"), entry.value("CODE_FUNC"));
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
