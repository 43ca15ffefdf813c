#include "pairsession.h"

#include "agentclient.h"
#include "busnames.h"
#include "console.h"

#include <unistd.h>

namespace {
// BlueZ takes a legacy PIN of 1 to 16 bytes.
constexpr int kMaxPinBytes = 16;

// The device that asks, as the service names it: its alias and address, escaped.
QString deviceText(const AgentClient::Request &request)
{
    if (request.alias.isEmpty())
        return escaped(request.address);
    return QStringLiteral("%1 (%2)").arg(quoted(request.alias), escaped(request.address));
}

// Why a question is withdrawn: how its request ended, as the service tells it.
QString withdrawnText(const QString &how, const QString &by)
{
    if (how == QLatin1String("answered"))
        return QStringLiteral("Answered elsewhere (by %1): the question is withdrawn.")
            .arg(escaped(by));
    if (how == QLatin1String("cancelled"))
        return QStringLiteral("Cancelled by the device or by BlueZ: the question is withdrawn.");
    if (how == QLatin1String("timed-out"))
        return QStringLiteral("Timed out, BlueZ no longer waits for an answer: the question is "
                              "withdrawn.");
    if (how == QLatin1String("replaced"))
        return QStringLiteral("A new request takes the place of that one.");
    if (how == QLatin1String("bluez-gone"))
        return QStringLiteral("BlueZ left the bus: the question is withdrawn.");
    return QStringLiteral("The request has ended (%1): the question is withdrawn.")
        .arg(escaped(how));
}
} // namespace

PairSession::PairSession(AgentClient *client, bool acceptAll, QObject *parent)
    : QObject(parent)
    , mClient(client)
    , mAcceptAll(acceptAll)
    , mReader(STDIN_FILENO)
{
    connect(&mReader, &LineReader::lineRead, this, &PairSession::answer);
    connect(&mReader, &LineReader::ended, this, &PairSession::inputEnded);
    connect(
        &mStop, &StopSignals::stopRequested, this, [this] { end(QStringLiteral("Interrupted")); });
    connect(mClient, &AgentClient::serviceOwnerChanged, this, &PairSession::serviceOwnerChanged);
    connect(mClient, &AgentClient::requestStarted, this, &PairSession::requestStarted);
    connect(mClient, &AgentClient::requestEnded, this, &PairSession::requestEnded);
}

AgentClient::Outcome PairSession::run()
{
    if (mAcceptAll)
        printLine(QStringLiteral("Accepting every passkey confirmation without asking (--yes)."));
    printLine(QStringLiteral("Waiting for pairing requests; Ctrl-C ends."));
    // A request that was open before the session began is asked about too.
    AgentClient::Request open;
    AgentClient::Outcome outcome = mClient->openRequest(&open);
    if (!outcome.ok())
        return outcome;
    if (open.id != 0)
        requestStarted(open);
    mLoop.exec();
    return mFailure;
}

void PairSession::requestStarted(const AgentClient::Request &request)
{
    if (request.id == mRequest.id || request.id == mDone)
        return; // told by both the open request's reply and its announcement
    if (asking())
        printLine(QStringLiteral("\nA new request takes the place of that one."));
    mRequest = request;
    if (!mAcceptAll || request.kind == QLatin1String("pin")) {
        ask();
        return;
    }
    mReader.cancel();
    printLine(QStringLiteral("Passkey %1 from %2: accepted without asking.")
                  .arg(passkeyText(request.passkey), deviceText(request)));
    send(true);
}

// The end of a request asked about: its question is withdrawn, saying why. The end of one this
// session has answered is not told again.
void PairSession::requestEnded(uint id, const QString &how, const QString &by)
{
    if (id == 0 || id != mRequest.id)
        return;
    mReader.cancel();
    mDone = id;
    mRequest = AgentClient::Request();
    printLine(QLatin1Char('\n') + withdrawnText(how, by));
}

void PairSession::ask()
{
    // Input typed before the question is dropped first: an answer typed as soon as the prompt
    // shows must count.
    mReader.requestLine();
    if (mRequest.kind == QLatin1String("pin"))
        printPrompt(QStringLiteral("PIN request from %1: PIN for the device (1 to %2 characters; "
                                   "an empty line refuses): ")
                        .arg(deviceText(mRequest))
                        .arg(kMaxPinBytes));
    else
        printPrompt(QStringLiteral("Pairing request from %1: does the device show the passkey %2? "
                                   "[y/n] ")
                        .arg(deviceText(mRequest), passkeyText(mRequest.passkey)));
}

void PairSession::answer(const QString &line)
{
    if (!asking())
        return;
    if (mRequest.kind != QLatin1String("pin")) {
        const QString word = line.trimmed().toLower();
        if (word == QLatin1String("y") || word == QLatin1String("yes")) {
            send(true);
        } else if (word == QLatin1String("n") || word == QLatin1String("no")) {
            send(false);
        } else {
            printLine(QStringLiteral("Please answer y or n."));
            ask();
        }
        return;
    }
    const int bytes = line.toUtf8().size();
    if (bytes == 0) {
        send(false);
    } else if (bytes > kMaxPinBytes) {
        printLine(QStringLiteral("A PIN has 1 to %1 characters.").arg(kMaxPinBytes));
        ask();
    } else {
        send(true, line);
    }
}

bool PairSession::send(bool confirm, const QString &pin)
{
    const AgentClient::Request request = mRequest;
    mDone = request.id;
    mRequest = AgentClient::Request();
    const bool isPin = request.kind == QLatin1String("pin");
    const AgentClient::Outcome sent = !confirm ? mClient->refuse(request.id)
        : isPin                                ? mClient->supplyPin(request.id, pin)
                                               : mClient->accept(request.id);
    if (sent.error.name() == agentbus::kRequestEndedError) {
        // It ended while the answer was on its way; the service says how.
        printLine(QStringLiteral("Not sent: %1.").arg(escaped(sent.error.message())));
        return true;
    }
    if (!sent.ok()) {
        mFailure = sent;
        mLoop.exit();
        return false;
    }
    if (!confirm)
        printLine(QStringLiteral("Refused."));
    else
        printLine(isPin ? QStringLiteral("PIN sent.") : QStringLiteral("Accepted."));
    return true;
}

// An open request is refused rather than left for BlueZ to time out.
void PairSession::end(const QString &why)
{
    mReader.cancel();
    if (!asking()) {
        printLine(QString());
        mLoop.exit();
        return;
    }
    printLine(QStringLiteral("\n%1: the request is refused.").arg(why));
    send(false);
    mLoop.exit();
}

// Without input no one is left to answer; with --yes only a PIN request needs an answer, and
// the session goes on without.
void PairSession::inputEnded()
{
    if (!mAcceptAll) {
        end(QStringLiteral("End of input"));
    } else if (asking()) {
        printLine(QStringLiteral("\nEnd of input: the request is refused."));
        send(false);
    }
}

void PairSession::serviceOwnerChanged(bool present)
{
    if (present) {
        printLine(QStringLiteral("The service is back on the bus."));
        return;
    }
    mReader.cancel();
    printLine(asking() ? QStringLiteral("\nThe service left the bus, and its request with it.")
                       : QStringLiteral("The service left the bus."));
    mRequest = AgentClient::Request();
    mDone = 0; // the next service counts its requests anew
}
