#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <optional>

// The pairing requests that the user interface is asked about, each with an id, a beginning and
// an end, both announced. BlueZ asks one thing at a time, so one request at most is open: a new
// one ends the open one as replaced. The book says whether an answer by id may be taken; the
// held call itself and the reply sent to it are the agent's.
class PairingRequests : public QObject {
    Q_OBJECT

public:
    enum class Kind { Confirmation, Pin };
    enum class End { Answered, Cancelled, TimedOut, Replaced, BluezGone };

    struct Request {
        uint id = 0; // 0 for none: never a request's id
        Kind kind = Kind::Confirmation;
        QString address;
        QString alias;
        uint passkey = 0; // 0 for a PIN request
    };

    // Why an answer is not taken, as the D-Bus error to give its sender.
    struct Refusal {
        QString name;
        QString message;
    };

    // BlueZ gives up on an agent call this long after it sent it, and asks nobody after.
    static constexpr std::chrono::milliseconds kDeadline { 60000 };

    explicit PairingRequests(
        std::chrono::milliseconds deadline = kDeadline, QObject *parent = nullptr);

    // Opens a request for BlueZ's latest call; the open one, if any, ends as replaced.
    const Request &open(Kind kind, const QString &address, const QString &alias, uint passkey);
    // Ends the open request, if there is one; by names the connection that answered it.
    void end(End how, const QString &by = QString());

    // The open request; its id is 0 when none is open.
    const Request &openRequest() const { return mOpen; }

    // Why an answer to request id cannot be taken now, if it cannot. kind is what the answer
    // answers (a yes, a PIN); a refusal answers either.
    std::optional<Refusal> refusal(uint id, std::optional<Kind> kind) const;

    static QString kindName(Kind kind);
    static QString endName(End how);

signals:
    void started(const PairingRequests::Request &request);
    void ended(uint id, PairingRequests::End how, const QString &by);

private:
    struct Ending {
        End how;
        QString by;
    };

    QString endText(uint id) const;

    // A service started again must not give a user interface's stale id to another device.
    const uint mFirstId;
    uint mNextId;
    Request mOpen;
    QTimer mDeadline;
    // How the latest requests ended, for the refusal of a late answer; the oldest drop out.
    QMap<uint, Ending> mEnded;
};
