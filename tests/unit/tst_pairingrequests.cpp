/*
 * Exercises PairingRequests, which holds at most one open pairing request, gives each an id, and
 * announces its start and end by signals. Most tests open a request, end it or let it be replaced,
 * and then ask refusal() what an answer with a given id would be told. An empty result from
 * refusal() means that the answer would be accepted. Two deadlines are used: an hour where time
 * must play no part, and 300 ms where running out is the point.
 */
#include "busnames.h"
#include "pairingrequests.h"

#include <QSignalSpy>
#include <QtTest>

#include <chrono>
#include <optional>

using Kind = PairingRequests::Kind;
using End = PairingRequests::End;

// Lets these types be held in a QVariant, which is how the data tables fetch them and how
// QSignalSpy stores signal arguments.
Q_DECLARE_METATYPE(PairingRequests::End)
Q_DECLARE_METATYPE(PairingRequests::Request)
Q_DECLARE_METATYPE(std::optional<PairingRequests::Kind>)

namespace {
constexpr std::chrono::milliseconds kNoDeadline { 3600 * 1000 };
// Short enough for a test, long enough that it does not run out while a test looks.
constexpr std::chrono::milliseconds kShortDeadline { 300 };
} // namespace

// The book of pairing requests alone, without a bus.
class TestPairingRequests : public QObject {
    Q_OBJECT

private slots:
    // Registered before any spy is made, since QSignalSpy can record only argument types known by
    // name at run time.
    void initTestCase()
    {
        qRegisterMetaType<PairingRequests::End>();
        qRegisterMetaType<PairingRequests::Request>();
    }

    // How the open request ends, and what a late answer is told.
    void endings_data()
    {
        // The column told is the part of the message after "Request N has ended: ". Only an
        // answered request has someone in by.
        QTest::addColumn<End>("how");
        QTest::addColumn<QString>("by");
        QTest::addColumn<QString>("told");
        QTest::newRow("answered") << End::Answered << ":1.42"
                                  << "answered by :1.42";
        QTest::newRow("cancelled") << End::Cancelled << ""
                                   << "cancelled by BlueZ";
        QTest::newRow("timed out") << End::TimedOut << ""
                                   << "timed out, BlueZ no longer waits for an answer";
        QTest::newRow("BlueZ gone") << End::BluezGone << ""
                                    << "BlueZ left the bus";
    }
    void endings()
    {
        QFETCH(End, how);
        QFETCH(QString, by);
        QFETCH(QString, told);
        PairingRequests book(kNoDeadline);
        QSignalSpy ended(&book, &PairingRequests::ended);
        const uint id = book.open(Kind::Confirmation, "00:11", "Phone", 7).id;
        // Asked while the request is open and with the matching kind, so there is no refusal yet.
        QVERIFY(!book.refusal(id, Kind::Confirmation));
        book.end(how, by);
        QCOMPARE(ended.count(), 1);
        QCOMPARE(ended.at(0).at(0).toUInt(), id);
        QCOMPARE(ended.at(0).at(1).value<End>(), how);
        QCOMPARE(ended.at(0).at(2).toString(), by);
        QCOMPARE(book.openRequest().id, 0U);
        // The same id after the end. It gets the error for ended requests, with the reason, and
        // not the one for unknown ids.
        const auto refusal = book.refusal(id, std::nullopt);
        QVERIFY(refusal);
        QCOMPARE(refusal->name, agentbus::kRequestEndedError);
        QCOMPARE(refusal->message, QStringLiteral("Request %1 has ended: %2").arg(id).arg(told));
        // It has ended once: nothing more is announced.
        book.end(End::Cancelled);
        QCOMPARE(ended.count(), 1);
    }

    void replacedByTheNext()
    {
        PairingRequests book(kNoDeadline);
        QSignalSpy started(&book, &PairingRequests::started);
        QSignalSpy ended(&book, &PairingRequests::ended);
        // Opening a second request while the first is open ends the first as Replaced, so two
        // started signals stand against one ended.
        const uint first = book.open(Kind::Pin, "00:11", "Phone", 0).id;
        const uint second = book.open(Kind::Confirmation, "00:22", "Tablet", 123456).id;
        // Ids within one book are consecutive. If the first is 41, a late answer to it is told
        // "Request 41 has ended: replaced by request 42".
        QCOMPARE(second, first + 1);
        QCOMPARE(started.count(), 2);
        QCOMPARE(ended.count(), 1);
        QCOMPARE(ended.at(0).at(0).toUInt(), first);
        QCOMPARE(ended.at(0).at(1).value<End>(), End::Replaced);
        QCOMPARE(book.openRequest().id, second);
        QCOMPARE(book.openRequest().address, QStringLiteral("00:22"));
        QCOMPARE(book.openRequest().alias, QStringLiteral("Tablet"));
        QCOMPARE(book.openRequest().passkey, 123456U);
        QCOMPARE(book.refusal(first, std::nullopt)->message,
            QStringLiteral("Request %1 has ended: replaced by request %2").arg(first).arg(second));
    }

    // Which answers the open request takes; an answer of either kind is a refusal.
    void answers_data()
    {
        // open is carried as an int and cast back to Kind in the test. The offset is added to the
        // id, so 1 and -1 name requests this book has not given out, while 0 names the open one.
        QTest::addColumn<int>("open"); // Kind, or -1 for none
        QTest::addColumn<int>("offset"); // of the answered id from the open request's
        QTest::addColumn<std::optional<Kind>>("answer");
        QTest::addColumn<QString>("error");
        const int pin = static_cast<int>(Kind::Pin);
        const int confirmation = static_cast<int>(Kind::Confirmation);
        // Left empty, it stands for a rejection, which needs no kind and so fits both a PIN
        // request and a confirmation.
        const std::optional<Kind> either;
        QTest::newRow("yes to a confirmation")
            << confirmation << 0 << std::optional(Kind::Confirmation) << "";
        QTest::newRow("PIN to a PIN request") << pin << 0 << std::optional(Kind::Pin) << "";
        QTest::newRow("no to a PIN request") << pin << 0 << either << "";
        QTest::newRow("no to a confirmation") << confirmation << 0 << either << "";
        QTest::newRow("yes to a PIN request")
            << pin << 0 << std::optional(Kind::Confirmation) << agentbus::kWrongKindError;
        QTest::newRow("PIN to a confirmation")
            << confirmation << 0 << std::optional(Kind::Pin) << agentbus::kWrongKindError;
        QTest::newRow("the next id")
            << confirmation << 1 << either << agentbus::kNoSuchRequestError;
        QTest::newRow("an id before the first")
            << confirmation << -1 << either << agentbus::kNoSuchRequestError;
    }
    void answers()
    {
        QFETCH(int, open);
        QFETCH(int, offset);
        QFETCH(std::optional<Kind>, answer);
        QFETCH(QString, error);
        PairingRequests book(kNoDeadline);
        const uint id = book.open(static_cast<Kind>(open), "00:11", "Phone", 1).id + offset;
        const auto refusal = book.refusal(id, answer);
        // No refusal is turned into an empty string, so that one comparison covers accepted and
        // refused rows. For the others the error name tells a wrong kind from an unknown id.
        QCOMPARE(refusal ? refusal->name : QString(), error);
        // A refused answer leaves the request open.
        QCOMPARE(book.openRequest().id, id - offset);
    }

    void noRequestIsZero()
    {
        PairingRequests book(kNoDeadline);
        // Id 0 means that no request is open. It must therefore not be given to a real request,
        // and an answer to it is refused both before and after one is opened.
        QCOMPARE(book.openRequest().id, 0U);
        QCOMPARE(book.refusal(0, std::nullopt)->name, agentbus::kNoSuchRequestError);
        const uint id = book.open(Kind::Pin, "00:11", "Phone", 0).id;
        QVERIFY(id != 0);
        QCOMPARE(book.refusal(0, std::nullopt)->name, agentbus::kNoSuchRequestError);
    }

    // Ids start at random: a service started again does not give its predecessor's ids.
    void idsDifferFromBookToBook()
    {
        QSet<uint> first;
        // Each pass makes a new book and keeps only its first id. The test asks merely that the
        // eight are not all equal, since random starts may coincide now and then.
        for (int i = 0; i < 8; ++i)
            first.insert(PairingRequests(kNoDeadline).open(Kind::Pin, "", "", 0).id);
        QVERIFY(first.size() > 1);
    }

    // A held request ends by itself when BlueZ has given up, and only the open one.
    void deadline()
    {
        PairingRequests book(kShortDeadline);
        QSignalSpy ended(&book, &PairingRequests::ended);
        QElapsedTimer clock;
        clock.start();
        const uint first = book.open(Kind::Confirmation, "00:11", "Phone", 1).id;
        // Waits up to 20 times the deadline, 6000 ms, so that a slow machine does not fail the
        // test; the clock below checks the other side, that it did not end before 300 ms.
        QVERIFY(ended.wait(int(kShortDeadline.count()) * 20));
        QVERIFY(clock.elapsed() >= kShortDeadline.count());
        QCOMPARE(ended.at(0).at(0).toUInt(), first);
        QCOMPARE(ended.at(0).at(1).value<End>(), End::TimedOut);

        // A request answered in time does not time out later, nor does its successor early.
        const uint second = book.open(Kind::Confirmation, "00:11", "Phone", 1).id;
        book.end(End::Answered, ":1.1");
        // Restarted just before the third request is opened, so a timer still running from the
        // second would show as an end that comes too early.
        clock.restart();
        const uint third = book.open(Kind::Pin, "00:11", "Phone", 0).id;
        QVERIFY(ended.wait(int(kShortDeadline.count()) * 20));
        QVERIFY(clock.elapsed() >= kShortDeadline.count());
        // One timeout, one answer, one timeout. The second request must have ended just once, as
        // answered.
        QCOMPARE(ended.count(), 3);
        QCOMPARE(ended.at(1).at(0).toUInt(), second);
        QCOMPARE(ended.at(2).at(0).toUInt(), third);
        QCOMPARE(ended.at(2).at(1).value<End>(), End::TimedOut);
    }

    // The book keeps how the latest requests ended, not all of them.
    void oldEndsAreForgotten()
    {
        PairingRequests book(kNoDeadline);
        const uint first = book.open(Kind::Pin, "", "", 0).id;
        book.end(End::Cancelled);
        uint last = first;
        // A hundred further requests, each ended, push the first one out of the memory. The test
        // fixes no exact size for it, only that it is exceeded here.
        for (int i = 0; i < 100; ++i) {
            last = book.open(Kind::Pin, "", "", 0).id;
            book.end(End::Cancelled);
        }
        // The id is still recognised as one that has ended, but the reason is gone, so the message
        // stops after "has ended". The latest one keeps its reason.
        QCOMPARE(book.refusal(first, std::nullopt)->message,
            QStringLiteral("Request %1 has ended").arg(first));
        QCOMPARE(book.refusal(last, std::nullopt)->message,
            QStringLiteral("Request %1 has ended: cancelled by BlueZ").arg(last));
    }
};

// The deadline test needs an event loop for its timer to fire, which this main provides without a
// display.
QTEST_GUILESS_MAIN(TestPairingRequests)
#include "tst_pairingrequests.moc"
