#include "pairsession.h"

#include "agentclient.h"
#include "console.h"

#include <unistd.h>

namespace {
// BlueZ takes a legacy PIN of 1 to 16 bytes.
constexpr int kMaxPinBytes = 16;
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
    connect(
        mClient, &AgentClient::confirmationRequested, this, &PairSession::confirmationRequested);
    connect(mClient, &AgentClient::pinRequested, this, &PairSession::pinRequested);
}

AgentClient::Outcome PairSession::run()
{
    if (mAcceptAll)
        printLine(QStringLiteral("Accepting every passkey confirmation without asking (--yes)."));
    printLine(QStringLiteral("Waiting for pairing requests; Ctrl-C ends."));
    mLoop.exec();
    return mFailure;
}

void PairSession::confirmationRequested(uint passkey)
{
    mPasskey = passkey;
    if (!mAcceptAll) {
        newQuestion(Question::Confirmation);
        return;
    }
    mReader.cancel();
    mQuestion = Question::None;
    printLine(QStringLiteral("Passkey %1: accepted without asking.").arg(passkeyText(mPasskey)));
    send(true);
}

void PairSession::pinRequested()
{
    newQuestion(Question::Pin);
}

void PairSession::newQuestion(Question question)
{
    if (mQuestion != Question::None)
        printLine(QStringLiteral("\nA new request takes the place of that one."));
    mQuestion = question;
    ask();
}

void PairSession::ask()
{
    // Input typed before the question is dropped first: an answer typed as soon as the prompt
    // shows must count.
    mReader.requestLine();
    if (mQuestion == Question::Confirmation)
        printPrompt(QStringLiteral("Pairing request: does the device show the passkey %1? [y/n] ")
                        .arg(passkeyText(mPasskey)));
    else
        printPrompt(QStringLiteral("Pairing request: PIN for the device (1 to %1 characters; "
                                   "an empty line refuses): ")
                        .arg(kMaxPinBytes));
}

void PairSession::answer(const QString &line)
{
    if (mQuestion == Question::Confirmation) {
        const QString word = line.trimmed().toLower();
        if (word == QLatin1String("y") || word == QLatin1String("yes")) {
            send(true);
        } else if (word == QLatin1String("n") || word == QLatin1String("no")) {
            send(false);
        } else {
            printLine(QStringLiteral("Please answer y or n."));
            ask();
        }
    } else if (mQuestion == Question::Pin) {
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
}

bool PairSession::send(bool confirm, const QString &pin)
{
    const Question question = mQuestion;
    mQuestion = Question::None;
    const AgentClient::Outcome sent = question == Question::Pin
        ? mClient->userSuppliedPin(confirm, pin)
        : mClient->userConfirmation(confirm);
    if (!sent.ok()) {
        mFailure = sent;
        mLoop.exit();
        return false;
    }
    if (question == Question::Pin)
        printLine(confirm ? QStringLiteral("PIN sent.") : QStringLiteral("Refused."));
    else if (question == Question::Confirmation)
        printLine(confirm ? QStringLiteral("Accepted.") : QStringLiteral("Refused."));
    return true;
}

// An open request is refused rather than left for BlueZ to time out.
void PairSession::end(const QString &why)
{
    mReader.cancel();
    if (mQuestion == Question::None) {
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
    } else if (mQuestion != Question::None) {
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
    printLine(mQuestion == Question::None
            ? QStringLiteral("The service left the bus.")
            : QStringLiteral("\nThe service left the bus, and its request with it."));
    mQuestion = Question::None;
}
