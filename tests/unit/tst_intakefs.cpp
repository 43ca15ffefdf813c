#include "intakefs.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The directory scans of the intake that no other test reaches on their own: the bound on the
// files kept aside, and the files made in a window of time that name a transfer noted before
// a power cut.
class TestIntakeFs : public QObject {
    Q_OBJECT

    static void write(const QString &path, qint64 writtenSecsAgo = 0)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("x");
        file.close();
        const qint64 at = QDateTime::currentSecsSinceEpoch() - writtenSecsAgo;
        const struct timespec times[2] = { { time_t(at), 0 }, { time_t(at), 0 } };
        QCOMPARE(utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    }

    static QStringList entries(const QString &dir)
    {
        return QDir(dir).entryList(
            QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    }

private slots:
    void keepNewest_data()
    {
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("kept");
        QTest::addColumn<QStringList>("left");
        QTest::newRow("more than kept: the newest stay")
            << 5 << 2 << QStringList({ QStringLiteral("f0"), QStringLiteral("f1") });
        QTest::newRow("as many as kept")
            << 2 << 2 << QStringList({ QStringLiteral("f0"), QStringLiteral("f1") });
        QTest::newRow("none kept") << 3 << 0 << QStringList();
    }

    // By time of writing, newest first; what is not a regular file is never removed.
    void keepNewest()
    {
        QFETCH(int, files);
        QFETCH(int, kept);
        QFETCH(QStringList, left);
        QTemporaryDir dir;
        for (int i = 0; i < files; ++i)
            write(dir.filePath(QStringLiteral("f%1").arg(i)), 10 * i);
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
        QCOMPARE(
            symlink("f0", QFile::encodeName(dir.filePath(QStringLiteral("link"))).constData()), 0);
        intakefs::keepNewest(QFile::encodeName(dir.path()), size_t(kept));
        left << QStringLiteral("link") << QStringLiteral("sub");
        left.sort();
        QCOMPARE(entries(dir.path()), left);
    }

    void madeBetween_data()
    {
        QTest::addColumn<qint64>("fromSecs");
        QTest::addColumn<qint64>("toSecs");
        QTest::addColumn<bool>("found");
        QTest::newRow("around now") << qint64(-60) << qint64(60) << true;
        QTest::newRow("all before") << qint64(-120) << qint64(-60) << false;
        QTest::newRow("all after") << qint64(60) << qint64(120) << false;
    }

    // By birth time, which a later write does not change; regular files only.
    void madeBetween()
    {
        QFETCH(qint64, fromSecs);
        QFETCH(qint64, toSecs);
        QFETCH(bool, found);
        QTemporaryDir dir;
        // Written long ago by its times, made now.
        write(dir.filePath(QStringLiteral("doc.pdf")), 3600);
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
        const QByteArray path = QFile::encodeName(dir.path());
        struct statx st;
        if (statx(AT_FDCWD, QFile::encodeName(dir.filePath(QStringLiteral("doc.pdf"))).constData(),
                0, STATX_BTIME, &st)
                != 0
            || !(st.stx_mask & STATX_BTIME)) {
            QVERIFY(intakefs::madeBetween(path, 0, std::numeric_limits<qint64>::max()).empty());
            QSKIP("no birth times on this file system");
        }
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const std::vector<intakefs::MadeFile> files
            = intakefs::madeBetween(path, now + fromSecs * 1000, now + toSecs * 1000);
        QCOMPARE(int(files.size()), found ? 1 : 0);
        if (found) {
            QCOMPARE(files.front().name, QByteArray("doc.pdf"));
            QCOMPARE(files.front().size, qint64(1));
            QVERIFY(std::abs(files.front().made - now) < 60000);
        }
    }
};

QTEST_GUILESS_MAIN(TestIntakeFs)
#include "tst_intakefs.moc"
