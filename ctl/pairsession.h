#pragma once

#include "agentclient.h"
#include "linereader.h"
#include "stopsignals.h"

#include <QEventLoop>
#include <QObject>
#include <QString>

// Answers the service's pairing requests at the terminal until interrupted or the input ends.
// The client is subscribed to the service's signals and has shown the service reachable.
class PairSession : public QObject {
    Q_OBJECT

public:
    PairSession(AgentClient *client, bool acceptAll, QObject *parent = nullptr);

    // Runs until the session ends; the outcome of an answer the service refused, or none.
    AgentClient::Outcome run();

private:
    void confirmationRequested(uint passkey);
    void pinRequested();
    enum class Question { None, Confirmation, Pin };

    void newQuestion(Question question);
    void ask();
    void answer(const QString &line);
    // False, after ending the session with 1, when the service refused the answer.
    bool send(bool confirm, const QString &pin = QString());
    void end(const QString &why);
    void inputEnded();
    void serviceOwnerChanged(bool present);

    AgentClient *mClient;
    bool mAcceptAll;
    Question mQuestion = Question::None;
    uint mPasskey = 0;
    AgentClient::Outcome mFailure;
    LineReader mReader;
    StopSignals mStop;
    QEventLoop mLoop;
};
