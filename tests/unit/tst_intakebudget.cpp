#include "intakebudget.h"

#include "spooldirs.h"

#include <QFile>
#include <QtTest>

#include <atomic>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace spool;

namespace {

const QString kBudgetLine = QStringLiteral("intake budget: a unit given back twice");

// Whether the thread tid of this process is asleep (in the kernel, waiting), as /proc says.
bool asleep(pid_t tid)
{
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray fields = stat.readAll();
    return fields.mid(fields.lastIndexOf(')') + 2, 1) == "S";
}

} // namespace

class TestIntakeBudget : public QObject {
    Q_OBJECT

private slots:
    // A unit given back that was never taken is a fault of the bookkeeping: it is logged, and
    // the bound stays as it was, so that once every unit is taken the next take waits until one
    // is given back.
    void givenBackTwice_data()
    {
        QTest::addColumn<int>("units");
        QTest::addColumn<int>("taken"); // before the units go back, each once and one more
        QTest::newRow("nothing taken") << 2 << 0;
        QTest::newRow("one of two taken") << 2 << 1;
        QTest::newRow("every unit taken") << 2 << 2;
    }
    void givenBackTwice()
    {
        QFETCH(int, units);
        QFETCH(int, taken);
        LogCapture log;
        IntakeBudget budget(units);
        for (int i = 0; i < taken; ++i)
            budget.acquire();
        for (int i = 0; i < taken; ++i)
            budget.release();
        QCOMPARE(log.count(QtCriticalMsg, "BluetoothFileMonitor", kBudgetLine), 0);
        budget.release();
        QCOMPARE(log.count(QtCriticalMsg, "BluetoothFileMonitor", kBudgetLine), 1);

        for (int i = 0; i < units; ++i)
            budget.acquire();
        std::atomic<pid_t> waiter { 0 };
        std::atomic<bool> released { false };
        std::atomic<bool> tookBeforeRelease { false };
        std::thread next([&] {
            waiter = pid_t(syscall(SYS_gettid));
            budget.acquire();
            tookBeforeRelease = !released;
        });
        QTRY_VERIFY(waiter != 0 && asleep(waiter));
        released = true;
        budget.release();
        next.join();
        QVERIFY(!tookBeforeRelease);
        QCOMPARE(log.count(QtCriticalMsg, "BluetoothFileMonitor", kBudgetLine), 1);
    }
};

QTEST_GUILESS_MAIN(TestIntakeBudget)
#include "tst_intakebudget.moc"
