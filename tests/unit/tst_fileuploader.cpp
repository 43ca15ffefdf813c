#include "fileuploader.h"
#include "moverecord.h"

#include "flushfaults.h"
#include "spooldirs.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <functional>
#include <optional>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <thread>

using namespace spool;

namespace {

// A spooled name: origin tag, sequence number, "-", six generated characters, extension.
const QRegularExpression kSpooledName(
    QStringLiteral("^\\\\\"bluetooth-agent\\\\\"([1-9][0-9]*)-[A-Za-z0-9]{6}(\\.[a-z]+)$"));

// Runs action at the nth access of one kind (FAN_ACCESS_PERM: a read; FAN_OPEN_PERM: an open) to
// the received file, while that access waits, so that a change "during the copy" or "between two
// looks" happens at a known point instead of by timing.
class OnAccess {
public:
    OnAccess(const QString &path, uint64_t access, int nth, std::function<void()> action)
        : mAction(std::move(action))
        , mNth(nth)
    {
        // Permission events take CAP_SYS_ADMIN in the first user namespace: root, outside
        // isolated.sh.
        mFd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
        if (mFd == -1) {
            mError = QStringLiteral("fanotify_init: %1 (permission events need root)")
                         .arg(qt_error_string(errno));
            return;
        }
        if (fanotify_mark(mFd, FAN_MARK_ADD, access, AT_FDCWD, local(path).constData()) != 0) {
            mError = QStringLiteral("fanotify_mark: %1").arg(qt_error_string(errno));
            return;
        }
        mThread = std::thread([this] { serve(); });
    }
    ~OnAccess()
    {
        mStop = true;
        if (mThread.joinable())
            mThread.join();
        // Closing the group lets any access still waiting go on.
        if (mFd != -1)
            close(mFd);
    }
    QString error() const { return mError; }
    bool fired() const { return mSeen >= mNth; }

private:
    void serve()
    {
        while (!mStop) {
            struct pollfd pfd = { mFd, POLLIN, 0 };
            if (poll(&pfd, 1, 50) <= 0)
                continue;
            alignas(struct fanotify_event_metadata) char buffer[4096];
            const ssize_t length = read(mFd, buffer, sizeof buffer);
            auto *event = reinterpret_cast<struct fanotify_event_metadata *>(buffer);
            for (ssize_t left = length; FAN_EVENT_OK(event, left);
                 event = FAN_EVENT_NEXT(event, left)) {
                if (++mSeen == mNth)
                    mAction();
                struct fanotify_response response = { event->fd, FAN_ALLOW };
                if (write(mFd, &response, sizeof response) != sizeof response)
                    mError = qt_error_string(errno);
                close(event->fd);
            }
        }
    }

    std::function<void()> mAction;
    const int mNth;
    int mFd = -1;
    QString mError;
    std::atomic<bool> mStop { false };
    std::atomic<int> mSeen { 0 };
    std::thread mThread;
};

// How each request ended (FileUploader::requestEnded): its name, and for the endings other than
// Echoed how it ended.
class Endings : public QObject {
public:
    explicit Endings(FileUploader *uploader)
    {
        connect(uploader, &FileUploader::requestEnded, this,
            [this](const QString &name, FileDispatch::Ending ending) {
                mAll << name
                        + (ending == FileDispatch::Ending::NotOpened       ? " not opened"
                                : ending == FileDispatch::Ending::RetryDue ? " retry due"
                                                                           : "");
            });
    }
    QStringList all() const { return mAll; }

private:
    QStringList mAll;
};

struct Outcome {
    QStringList done;
    QStringList errors;
    QStringList ended;
};

bool exists(const QString &path)
{
    struct stat st;
    return lstat(local(path).constData(), &st) == 0;
}

} // namespace

class TestFileUploader : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        mArea.emplace();
        QVERIFY(mArea->isValid());
    }
    void cleanup() { mArea.reset(); }

    void typeCheck_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("extension"); // empty: refused

        // Which names are taken is TypePolicy's (tst_typepolicy); here, what becomes of them.
        QTest::newRow("Report.pdf") << "Report.pdf" << 300000 << ".pdf";
        QTest::newRow("empty file") << "empty.brf" << 0 << ".brf";
        QTest::newRow("UTF-8 name") << "Résumé 2024 (final).docx" << 100 << ".docx";
        QTest::newRow("name with the origin tag's characters")
            << "\\\"quoted\\\".rtf" << 100 << ".rtf";
        QTest::newRow("larger than one copy chunk") << "big.pdf" << (8 << 20) + 12345 << ".pdf";
        QTest::newRow("upper-case extension") << "SCAN0001.PDF" << 10 << ".pdf";
        QTest::newRow("no dot") << "README" << 10 << "";
        QTest::newRow("accepted type not last") << "document.pdf.bak" << 10 << "";
    }
    void typeCheck()
    {
        QFETCH(QString, name);
        QFETCH(int, size);
        QFETCH(QString, extension);
        const QByteArray content = pattern(size);
        QVERIFY(writeFile(mArea->received(name), content));

        FileUploader uploader(mArea->dirs());
        const Outcome outcome = upload(uploader, name);

        QVERIFY2(!exists(mArea->received(name)), "the received file must be removed either way");
        QCOMPARE(outcome.ended, QStringList { name });
        const QStringList spooled = entries(mArea->spoolDir);
        if (extension.isEmpty()) {
            QCOMPARE(outcome.errors, QStringList { "wrong file type" });
            QCOMPARE(outcome.done, QStringList());
            QCOMPARE(spooled, QStringList());
            return;
        }
        QCOMPARE(outcome.errors, QStringList());
        QCOMPARE(outcome.done, QStringList { name });
        QCOMPARE(spooled.size(), 1);
        const QRegularExpressionMatch match = kSpooledName.match(spooled.first());
        QVERIFY2(match.hasMatch(), qPrintable(spooled.first()));
        QCOMPARE(match.captured(1), QStringLiteral("1"));
        QCOMPARE(match.captured(2), extension);
        QVERIFY(readFile(mArea->spoolDir + QLatin1Char('/') + spooled.first()) == content);
    }

    // The sequence number is taken by every file that passes the type check, and only by those.
    void numbering_data()
    {
        QTest::addColumn<QStringList>("names"); // a trailing "/" makes a directory
        QTest::addColumn<QList<int>>("numbers"); // 0: nothing spooled

        QTest::newRow("refused type between")
            << QStringList { "a.pdf", "b.exe", "c.txt" } << QList<int> { 1, 0, 2 };
        QTest::newRow("refused first") << QStringList { "README", "a.pdf" } << QList<int> { 0, 1 };
        QTest::newRow("unopenable between")
            << QStringList { "a.pdf", "dir.txt/", "c.txt" } << QList<int> { 1, 0, 2 };
        QTest::newRow("same name again")
            << QStringList { "a.pdf", "a.pdf", "a.pdf" } << QList<int> { 1, 2, 3 };
    }
    void numbering()
    {
        QFETCH(QStringList, names);
        QFETCH(QList<int>, numbers);
        FileUploader uploader(mArea->dirs());
        for (int i = 0; i < names.size(); ++i) {
            QString name = names.at(i);
            if (name.endsWith(QLatin1Char('/'))) {
                name.chop(1);
                QVERIFY(QDir().mkdir(mArea->received(name)));
            } else {
                QVERIFY(writeFile(mArea->received(name), pattern(64, i)));
            }
            const QStringList before = entries(mArea->spoolDir);
            upload(uploader, name);
            QStringList added = entries(mArea->spoolDir);
            for (const QString &old : before)
                added.removeOne(old);
            if (numbers.at(i) == 0) {
                QCOMPARE(added, QStringList());
                continue;
            }
            QCOMPARE(added.size(), 1);
            const QRegularExpressionMatch match = kSpooledName.match(added.first());
            QVERIFY2(match.hasMatch(), qPrintable(added.first()));
            QCOMPARE(match.captured(1).toInt(), numbers.at(i));
            QVERIFY(readFile(mArea->spoolDir + QLatin1Char('/') + added.first()) == pattern(64, i));
        }
    }

    // The spooler must never see a partly written document: the content goes into a name with
    // a leading dot, and the visible name comes into being only by the rename.
    void visibleOnlyByRename()
    {
        const QString name = QStringLiteral("a.docx");
        const QByteArray content = pattern(3 << 20);
        QVERIFY(writeFile(mArea->received(name), content));
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(watch != -1);
        QVERIFY(inotify_add_watch(watch, local(mArea->spoolDir).constData(),
                    IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY)
            != -1);

        FileUploader uploader(mArea->dirs());
        QCOMPARE(upload(uploader, name).done, QStringList { name });

        QStringList events;
        alignas(struct inotify_event) char buffer[64 * 1024];
        ssize_t length;
        while ((length = read(watch, buffer, sizeof buffer)) > 0) {
            for (ssize_t offset = 0; offset < length;) {
                const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + offset);
                const QString what = event->mask & IN_CREATE ? "create"
                    : event->mask & IN_MODIFY                ? "modify"
                    : event->mask & IN_CLOSE_WRITE           ? "close"
                    : event->mask & IN_MOVED_FROM            ? "from"
                                                             : "to";
                events << what + QLatin1Char(' ') + QString::fromUtf8(event->name);
                offset += sizeof *event + event->len;
            }
        }
        close(watch);

        const QStringList spooled = entries(mArea->spoolDir);
        QCOMPARE(spooled.size(), 1);
        const QString visible = spooled.first();
        const QString hidden = QLatin1Char('.') + visible;
        QVERIFY(!events.isEmpty());
        QCOMPARE(events.first(), "create " + hidden);
        QCOMPARE(events.filter(QRegularExpression("^create ")), QStringList { "create " + hidden });
        QCOMPARE(
            events.filter(QRegularExpression("^\\w+ " + QRegularExpression::escape(visible) + "$")),
            QStringList { "to " + visible });
        const int renamed = events.indexOf("to " + visible);
        QVERIFY(renamed > 0);
        QCOMPARE(events.at(renamed - 1), "from " + hidden);
        QVERIFY(readFile(mArea->spoolDir + QLatin1Char('/') + visible) == content);
    }

    void unopenable_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("missing") << "missing";
        QTest::newRow("directory") << "directory";
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("symbolic link to a regular file") << "symlink";
        QTest::newRow("dangling symbolic link") << "dangling";
        QTest::newRow("hard link of a file elsewhere") << "hardlink";
        QTest::newRow("hard link of a file elsewhere, that name gone") << "hardlink-kept";
    }
    void unopenable()
    {
        QFETCH(QString, kind);
        const QString name = QStringLiteral("x.pdf");
        const QString path = mArea->received(name);
        const QString target = mArea->lp + QStringLiteral("/target.pdf");
        const QByteArray targetContent = pattern(100);
        QVERIFY(writeFile(target, targetContent));
        if (kind == "directory")
            QVERIFY(QDir().mkdir(path));
        else if (kind == "fifo")
            QCOMPARE(mkfifo(local(path).constData(), 0644), 0);
        else if (kind == "symlink")
            QCOMPARE(symlink(local(target).constData(), local(path).constData()), 0);
        else if (kind == "dangling")
            QCOMPARE(symlink("/nonexistent/x.pdf", local(path).constData()), 0);
        else if (kind.startsWith("hardlink"))
            QCOMPARE(link(local(target).constData(), local(path).constData()), 0);
        // A second link within the receive directory: the count, not the place, decides.
        if (kind == "hardlink-kept") {
            QCOMPARE(link(local(path).constData(), local(mArea->received("y.pdf")).constData()), 0);
            QVERIFY(QFile::remove(target));
            QVERIFY(writeFile(target, targetContent));
        }

        FileUploader uploader(mArea->dirs());
        const Outcome outcome = upload(uploader, name);

        QCOMPARE(outcome.errors, QStringList { "unable to open file" });
        QCOMPARE(outcome.ended, QStringList { name + " not opened" });
        QCOMPARE(outcome.done, QStringList());
        QCOMPARE(exists(path), kind != "missing");
        QCOMPARE(readFile(target), targetContent);
        QCOMPARE(entries(mArea->spoolDir), QStringList());
    }

    // Whatever keeps the spool from taking a document, the received file stays whole and
    // nothing of ours is left in the spool; once the spool is usable again, the next try
    // (announced with rescanDue) spools it.
    void spoolUnusable_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("spool directory missing") << "missing"
                                                 << "unable to open temp file";
        QTest::newRow("spool read-only") << "read-only"
                                         << "unable to open temp file";
        QTest::newRow("no inodes left") << "no inodes"
                                        << "unable to open temp file";
        QTest::newRow("no space left") << "no space"
                                       << "unable to write temp file";
        QTest::newRow("spooled name taken by a directory") << "destination"
                                                           << "unable to remove destination file";
        QTest::newRow("spool replaced before the rename") << "rename"
                                                          << "unable to rename file";
    }
    void spoolUnusable()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        const QString name = QStringLiteral("a.pdf");
        const QByteArray content = pattern(1 << 20);
        QVERIFY(writeFile(mArea->received(name), content));
        const QByteArray spool = local(mArea->spoolDir);
        if (kind != "missing" && kind != "destination") {
            QString why;
            QVERIFY2(ownMountNamespace(&why), qPrintable(why));
        }
        if (kind == "missing")
            QVERIFY(QDir(mArea->spoolDir).removeRecursively());
        else if (kind == "read-only")
            QCOMPARE(mount("tmpfs", spool.constData(), "tmpfs", MS_RDONLY, nullptr), 0);
        else if (kind == "no inodes")
            QCOMPARE(mount("tmpfs", spool.constData(), "tmpfs", 0, "nr_inodes=1"), 0);
        else if (kind == "no space")
            QCOMPARE(mount("tmpfs", spool.constData(), "tmpfs", 0, "size=64k"), 0);
        // Both break the spool once the copy is made and waits for its rename.
        QString blocker;
        const auto breakSpool = [&] {
            if (kind == "rename") {
                QCOMPARE(mount("tmpfs", spool.constData(), "tmpfs", 0, nullptr), 0);
            } else if (kind == "destination") {
                const QStringList hidden = entries(mArea->spoolDir);
                QCOMPARE(hidden.size(), 1);
                blocker = mArea->spoolDir + QLatin1Char('/') + hidden.first().mid(1);
                QVERIFY(QDir().mkpath(blocker + QStringLiteral("/inside")));
            }
        };

        FileUploader uploader(mArea->dirs(), 0);
        QSignalSpy retries(&uploader, &FileUploader::rescanDue);
        const Outcome outcome = upload(uploader, name, breakSpool);

        QString expected = message;
        if (kind == "destination")
            expected += blocker;
        QCOMPARE(outcome.errors, QStringList { expected });
        QCOMPARE(outcome.done, QStringList());
        QCOMPARE(outcome.ended, QStringList { name });
        QVERIFY(readFile(mArea->received(name)) == content);
        QStringList left = entries(mArea->spoolDir);
        left.removeOne(QFileInfo(blocker).fileName());
        QCOMPARE(left, QStringList());

        // The spool is usable again.
        if (kind == "missing")
            QVERIFY(QDir().mkpath(mArea->spoolDir));
        else if (kind == "destination")
            QVERIFY(QDir(blocker).removeRecursively());
        else
            QCOMPARE(umount2(spool.constData(), 0), 0);
        // The hidden file under the mount is what the next start removes.
        if (kind == "rename")
            uploader.removeLeftovers();
        QTRY_COMPARE(retries.size(), 1);
        retries.clear();
        const Outcome retry = upload(uploader, name);
        QCOMPARE(retry.errors, QStringList());
        QCOMPARE(retry.done, QStringList { name });
        const QStringList spooled = entries(mArea->spoolDir);
        QCOMPARE(spooled.size(), 1);
        QCOMPARE(kSpooledName.match(spooled.first()).captured(1), QStringLiteral("2"));
        QVERIFY(readFile(mArea->spoolDir + QLatin1Char('/') + spooled.first()) == content);
        QVERIFY(!exists(mArea->received(name)));
        QCOMPARE(retries.size(), 0);
    }

    // A flush to disk that fails is a failure of the spool: the received file stays, nothing
    // is reported, and the receive directory is looked at again. A document renamed before the
    // flush failed is in hand until a flush succeeds (a request for it copies nothing), and is
    // then reported once.
    void failedFlush_data()
    {
        QTest::addColumn<QString>("flush"); // the one that fails
        QTest::newRow("the copies") << "copies";
        QTest::newRow("the spool directory, after the rename") << "spool directory";
        QTest::newRow("the receive directory, after the removal") << "receive directory";
    }
    void failedFlush()
    {
        QFETCH(QString, flush);
        const QString name = QStringLiteral("a.pdf");
        const QString path = mArea->received(name);
        const QByteArray content = pattern(20000);
        QVERIFY(writeFile(path, content));
        const bool renamed = flush != "copies";
        if (renamed)
            flushfaults::failFsyncOf(
                flush == "spool directory" ? mArea->spoolDir : mArea->receiveDir);
        else
            flushfaults::syncfsFails = true;

        // Each look at the receive directory is due at once.
        FileUploader uploader(mArea->dirs(), 0);
        QSignalSpy rescans(&uploader, &FileUploader::rescanDue);
        QSignalSpy done(&uploader, &FileUploader::uploadDone);
        const Outcome outcome = upload(uploader, name);
        QCOMPARE(outcome.errors, QStringList { "unable to flush spool" });
        QCOMPARE(outcome.done, QStringList());
        QCOMPARE(outcome.ended, QStringList { name });
        QCOMPARE(spooled().size(), renamed ? 1 : 0);
        QCOMPARE(exists(path), flush != "receive directory");
        QTRY_VERIFY(!rescans.isEmpty());
        if (exists(path)) {
            const Outcome again = upload(uploader, name);
            QCOMPARE(
                again.errors, renamed ? QStringList() : QStringList { "unable to flush spool" });
            QCOMPARE(again.done, QStringList());
            QCOMPARE(again.ended, QStringList { name });
            QCOMPARE(spooled().size(), renamed ? 1 : 0);
        }
        QCOMPARE(done.size(), 0);

        flushfaults::syncfsFails = false;
        flushfaults::failFsyncOf({});
        if (renamed)
            QTRY_COMPARE(done.size(), 1);
        else
            QCOMPARE(upload(uploader, name).done, QStringList { name });
        QCOMPARE(done.size(), 1);
        QCOMPARE(done.first(), QVariantList { name });
        QCOMPARE(spooled().size(), 1);
        QVERIFY(readFile(mArea->spoolDir + QLatin1Char('/') + spooled().first()) == content);
        QVERIFY(!exists(path));
        QCOMPARE(entries(mArea->stateDir), QStringList());
    }

    // What happens to the received file between the copy and the rename decides: the OBEX
    // server deletes an interrupted transfer's partial file soon after closing it, and rewrites
    // a name in place for the next document of that name.
    void withinMargin_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("spooled");
        QTest::addColumn<QString>("left"); // the received file afterwards: "", "old", "new"
        QTest::newRow("untouched") << "none" << true << "";
        QTest::newRow("deleted: an interrupted transfer") << "unlink" << false << "";
        QTest::newRow("deleted, a new file of that name") << "replace" << false << "new";
        QTest::newRow("rewritten in place: the next document") << "rewrite" << true << "new";
        QTest::newRow("read by someone") << "read" << true << "";
    }
    void withinMargin()
    {
        QFETCH(QString, change);
        QFETCH(bool, spooled);
        QFETCH(QString, left);
        const QString name = QStringLiteral("a.pdf");
        const QString path = mArea->received(name);
        const QByteArray first = pattern(200000, 1);
        const QByteArray next = pattern(3000, 2);
        QVERIFY(writeFile(path, first));

        FileUploader uploader(mArea->dirs());
        const Outcome outcome = upload(uploader, name, [&] {
            QCOMPARE(entries(mArea->spoolDir).filter(kSpooledName), QStringList());
            if (change == "unlink" || change == "replace")
                QVERIFY(QFile::remove(path));
            if (change == "replace" || change == "rewrite")
                QVERIFY(writeFile(path, next));
            if (change == "read")
                QVERIFY(readFile(path) == first);
        });

        // The name holds another document: its close may have been merged with ours.
        QCOMPARE(outcome.ended, QStringList { name + (left == "new" ? " retry due" : "") });
        const QStringList inSpool = entries(mArea->spoolDir);
        if (spooled) {
            QCOMPARE(outcome.errors, QStringList());
            QCOMPARE(outcome.done, QStringList { name });
            QCOMPARE(inSpool.size(), 1);
            QVERIFY(kSpooledName.match(inSpool.first()).hasMatch());
            QVERIFY(readFile(mArea->spoolDir + QLatin1Char('/') + inSpool.first()) == first);
        } else {
            QCOMPARE(outcome.errors, QStringList { "received file changed during upload" });
            QCOMPARE(outcome.done, QStringList());
            QCOMPARE(inSpool, QStringList());
        }
        QCOMPARE(exists(path), !left.isEmpty());
        if (left == "new")
            QVERIFY(readFile(path) == next);
    }

    // The sending side may delete (aborted transfer) or rewrite the received file while the
    // uploader copies it; what was copied then is not the document and must not be spooled.
    void changedDuringCopy_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("unlinked") << "unlink";
        QTest::newRow("replaced by a new file") << "replace";
        QTest::newRow("replaced, old file linked elsewhere") << "replace-keep";
        QTest::newRow("rewritten in place") << "rewrite";
    }
    void changedDuringCopy()
    {
        QFETCH(QString, change);
        const QString name = QStringLiteral("a.pdf");
        const QString path = mArea->received(name);
        const QByteArray replacement = pattern(5000, 7);
        QVERIFY(writeFile(path, pattern(1 << 20)));
        const QString staged = mArea->lp + QStringLiteral("/staged");
        QVERIFY(writeFile(staged, replacement));

        FileUploader uploader(mArea->dirs());
        Outcome outcome;
        // Set in the hook's thread, where a failed check could not fail the test.
        std::atomic<bool> linked { false };
        {
            OnAccess hook(path, FAN_ACCESS_PERM, 1, [&] {
                if (change == "replace-keep")
                    linked = link(local(path).constData(), local(mArea->lp + "/kept").constData())
                        == 0;
                if (change == "unlink")
                    unlink(local(path).constData());
                else if (change == "rewrite")
                    QVERIFY(writeFile(path, replacement));
                else
                    rename(local(staged).constData(), local(path).constData());
            });
            QVERIFY2(hook.error().isEmpty(), qPrintable(hook.error()));
            outcome = upload(uploader, name);
            QVERIFY(hook.fired());
            QVERIFY2(hook.error().isEmpty(), qPrintable(hook.error()));
        }
        QCOMPARE(linked.load(), change == "replace-keep");
        if (change == "replace-keep")
            QCOMPARE(readFile(mArea->lp + "/kept"), pattern(1 << 20));

        QCOMPARE(outcome.errors, QStringList { "received file changed during upload" });
        QCOMPARE(outcome.done, QStringList());
        // A document is there again under the name, unless it was deleted: looked at again,
        // since its writer's close may have been merged with ours.
        QCOMPARE(outcome.ended, QStringList { name + (change == "unlink" ? "" : " retry due") });
        QCOMPARE(entries(mArea->spoolDir), QStringList());
        if (change == "unlink")
            QVERIFY(!exists(path));
        else
            QCOMPARE(readFile(path), replacement);
    }

    // A read lease refused for the received file (the kernel may refuse it for a moment after a
    // writer's close, or a writer still has the file open) is asked for again, several times,
    // before the file is taken to be really open for writing: then the writer's own close will
    // bring it, and the next look at the directory does should the kernel refuse for longer. A
    // writer that we hold open here stands for both, so no timing of the kernel's decides.
    void leaseRefused_data()
    {
        QTest::addColumn<int>("closedAtOpen"); // the uploader's open at which the writer closes
        QTest::newRow("clears at the second look") << 2;
        QTest::newRow("clears at the ninth look") << 9;
        QTest::newRow("never clears") << 0;
    }
    void leaseRefused()
    {
        QFETCH(int, closedAtOpen);
        const QString name = QStringLiteral("a.pdf");
        const QString path = mArea->received(name);
        const QByteArray content = pattern(50000);
        QVERIFY(writeFile(path, content));
        std::atomic<int> writer { open(local(path).constData(), O_WRONLY | O_CLOEXEC) };
        QVERIFY(writer != -1);
        const auto closeWriter = [&] {
            const int fd = writer.exchange(-1);
            if (fd != -1)
                close(fd);
        };

        FileUploader uploader(mArea->dirs(), 0);
        QSignalSpy rescans(&uploader, &FileUploader::rescanDue);
        Outcome outcome;
        {
            // Each look opens the file read-only; the copy's own opens come after the last one.
            OnAccess hook(path, FAN_OPEN_PERM, closedAtOpen ? closedAtOpen : 1000, closeWriter);
            QVERIFY2(hook.error().isEmpty(), qPrintable(hook.error()));
            outcome = upload(uploader, name);
            QVERIFY2(hook.error().isEmpty(), qPrintable(hook.error()));
        }

        if (closedAtOpen) {
            QCOMPARE(outcome.errors, QStringList());
            QCOMPARE(outcome.done, QStringList { name });
            const QStringList spooled = entries(mArea->spoolDir);
            QCOMPARE(spooled.size(), 1);
            QVERIFY(readFile(mArea->spoolDir + QLatin1Char('/') + spooled.first()) == content);
            QVERIFY(!exists(path));
            QCOMPARE(rescans.size(), 0);
            return;
        }
        QCOMPARE(outcome.errors, QStringList { "received file still open for writing" });
        QCOMPARE(outcome.ended, QStringList { name + " not opened" });
        QVERIFY(readFile(path) == content);
        QCOMPARE(entries(mArea->spoolDir), QStringList());
        // Kept: the directory is looked at again, and then the file is taken.
        QTRY_COMPARE(rescans.size(), 1);
        closeWriter();
        QCOMPARE(upload(uploader, name).done, QStringList { name });
    }

    // A request that may be redundant (a scan's, or a close that may have been an earlier
    // request's) says nothing when there is nothing to take yet; it still spools a document.
    void requestIfThere_data()
    {
        QTest::addColumn<QString>("file"); // "gone", "open for writing", "whole"
        QTest::newRow("gone") << "gone";
        QTest::newRow("still open for writing") << "open for writing";
        QTest::newRow("whole") << "whole";
    }
    void requestIfThere()
    {
        QFETCH(QString, file);
        const QString name = QStringLiteral("a.pdf");
        const QString path = mArea->received(name);
        int writer = -1;
        if (file != "gone")
            QVERIFY(writeFile(path, pattern(100)));
        if (file == "open for writing")
            QVERIFY((writer = open(local(path).constData(), O_WRONLY | O_CLOEXEC)) != -1);

        FileUploader uploader(mArea->dirs(), 0);
        QSignalSpy done(&uploader, &FileUploader::uploadDone);
        QSignalSpy errors(&uploader, &FileUploader::error);
        Endings ended(&uploader);
        QSignalSpy rescans(&uploader, &FileUploader::rescanDue);
        uploader.doWorkIfThere(path);
        QTRY_COMPARE(ended.all().size(), 1);
        QCOMPARE(ended.all(), QStringList { name + (file == "whole" ? "" : " not opened") });
        QCOMPARE(errors.size(), 0);
        QCOMPARE(done.size(), file == "whole" ? 1 : 0);
        // Kept while its writer has it: the directory is looked at again.
        if (file == "open for writing") {
            QTRY_COMPARE(rescans.size(), 1);
            close(writer);
        }
        QCOMPARE(exists(path), file == "open for writing");
    }

    // A second request for a file already copied and waiting for its rename (a scan or a retry
    // found it too) reports nothing of its own: the document is spooled and reported once.
    // After a power cut: a file with no note of its own, made since a transfer whose file was
    // not found began (or since the server was first followed), is whole only when one of those
    // transfers said complete with its size; a file made before them all takes today's path.
    void afterAPowerCut_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<qint64>("begunSecsAgo");
        QTest::addColumn<bool>("spooled");
        QTest::newRow("a complete transfer of its size began before it")
            << 100 << qint64(10) << true;
        QTest::newRow("none of its size: kept aside") << 50 << qint64(10) << false;
        QTest::newRow("empty, as a cut leaves it: kept aside") << 0 << qint64(10) << false;
        QTest::newRow("made before every transfer of the notes") << 50 << qint64(-30) << true;
    }

    void afterAPowerCut()
    {
        QFETCH(int, size);
        QFETCH(qint64, begunSecsAgo);
        QFETCH(bool, spooled);
        const QString name = QStringLiteral("doc.pdf");
        QVERIFY(writeFile(mArea->received(name), pattern(size)));
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const qint64 begun = now - begunSecsAgo * 1000;
        // Of an earlier boot; this boot began after the file was made (as the clock goes here).
        const qint64 earlierBoot = now - 3600 * 1000;
        const QString instance = QStringLiteral("0f :1.4");
        const std::vector<TransferLedger::Note> notes = {
            { instance, QStringLiteral("/"), {}, -1, false, begun - 1000, earlierBoot },
            { instance, QStringLiteral("/org/bluez/obex/server/session1/transfer0"), {}, 100, true,
                begun, earlierBoot },
            { instance, QStringLiteral("/org/bluez/obex/server/session2/transfer1"), {}, 200, false,
                begun + 100, earlierBoot },
        };
        FileUploader uploader(mArea->dirs());
        uploader.notesFound(notes, now + 60 * 1000);
        uploader.lookingForServer();
        uploader.serverSettled(QString());
        const Outcome outcome = upload(uploader, name);
        QCOMPARE(outcome.ended, QStringList { name });
        if (spooled) {
            QCOMPARE(outcome.done, QStringList { name });
            QCOMPARE(outcome.errors, QStringList());
        } else {
            QCOMPARE(outcome.done, QStringList());
            QCOMPARE(outcome.errors,
                QStringList {
                    QStringLiteral("incomplete transfer kept aside: .incomplete/doc.pdf") });
        }
    }

    void requestForFileInHand()
    {
        const QString name = QStringLiteral("a.pdf");
        QVERIFY(writeFile(mArea->received(name), pattern(1000)));
        FileUploader uploader(mArea->dirs());
        const Outcome outcome = upload(
            uploader, name, [&] { uploader.doWork(mArea->received(name)); }, 2);
        QCOMPARE(outcome.done, QStringList { name });
        QCOMPARE(outcome.errors, QStringList());
        // Both give their echo: the second at once, the first when it is spooled.
        QCOMPARE(outcome.ended, QStringList({ name, name }));
        QCOMPARE(entries(mArea->spoolDir).size(), 1);
        QVERIFY(!exists(mArea->received(name)));
    }

    // A sparse document is copied with its holes: byte for byte the same content, and the spool
    // takes no more than the data (a file of 100 GiB that holds a few blocks would fill it).
    void sparseFile()
    {
        const QString name = QStringLiteral("sparse.pdf");
        const QByteArray path = local(mArea->received(name));
        const off_t size = off_t(100) << 30;
        const QList<QPair<off_t, QByteArray>> data = { { 0, pattern(5000, 1) },
            { off_t(50) << 30, pattern(70000, 2) }, { size - 3000, pattern(3000, 3) } };
        {
            const int fd = open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            QVERIFY(fd != -1);
            for (const auto &block : data)
                QCOMPARE(
                    pwrite(fd, block.second.constData(), size_t(block.second.size()), block.first),
                    ssize_t(block.second.size()));
            QCOMPARE(close(fd), 0);
        }
        struct stat received;
        QCOMPARE(stat(path.constData(), &received), 0);

        FileUploader uploader(mArea->dirs());
        QCOMPARE(upload(uploader, name).done, QStringList { name });

        const QStringList spooled = entries(mArea->spoolDir);
        QCOMPARE(spooled.size(), 1);
        const QByteArray copy = local(mArea->spoolDir + QLatin1Char('/') + spooled.first());
        struct stat st;
        QCOMPARE(stat(copy.constData(), &st), 0);
        QCOMPARE(st.st_size, size);
        QVERIFY2(st.st_blocks <= received.st_blocks,
            qPrintable(
                QStringLiteral("%1 blocks for %2").arg(st.st_blocks).arg(received.st_blocks)));
        // Every data range holds what was written, and everything else reads as zeros.
        const int fd = open(copy.constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd != -1);
        off_t offset = 0;
        QList<QPair<off_t, off_t>> ranges;
        for (off_t start; (start = lseek(fd, offset, SEEK_DATA)) >= 0;) {
            offset = lseek(fd, start, SEEK_HOLE);
            ranges.append({ start, offset });
        }
        QByteArray read(80000, Qt::Uninitialized);
        for (const auto &range : qAsConst(ranges)) {
            QVERIFY(range.second - range.first <= read.size());
            QCOMPARE(pread(fd, read.data(), size_t(range.second - range.first), range.first),
                ssize_t(range.second - range.first));
            QByteArray expected(int(range.second - range.first), '\0');
            for (const auto &block : data) {
                if (block.first >= range.first && block.first < range.second)
                    expected.replace(
                        int(block.first - range.first), block.second.size(), block.second);
            }
            QVERIFY(read.left(int(expected.size())) == expected);
        }
        for (const auto &block : data) {
            QVERIFY(std::any_of(ranges.begin(), ranges.end(), [&](const QPair<off_t, off_t> &r) {
                return r.first <= block.first && block.first + block.second.size() <= r.second;
            }));
        }
        close(fd);
    }

private:
    // The spool's visible files.
    QStringList spooled() const { return QDir(mArea->spoolDir).entryList(QDir::Files); }

    // Hands one file to the uploader and waits until it has ended (withinMargin may hand in
    // more: requests in all): a copy that passed the checks is renamed only after the margin,
    // from the event loop.
    Outcome upload(FileUploader &uploader, const QString &name,
        const std::function<void()> &withinMargin = nullptr, int requests = 1)
    {
        QSignalSpy done(&uploader, &FileUploader::uploadDone);
        QSignalSpy errors(&uploader, &FileUploader::error);
        Endings ended(&uploader);
        uploader.doWork(mArea->received(name));
        if (withinMargin)
            withinMargin();
        (void)QTest::qWaitFor([&] { return ended.all().size() >= requests; }, 10000);
        Outcome outcome;
        for (const QList<QVariant> &args : qAsConst(done))
            outcome.done << args.at(0).toString();
        for (const QList<QVariant> &args : qAsConst(errors))
            outcome.errors << args.at(0).toString();
        outcome.ended = ended.all();
        return outcome;
    }

    std::optional<Area> mArea;
};

QTEST_GUILESS_MAIN(TestFileUploader)
#include "tst_fileuploader.moc"
