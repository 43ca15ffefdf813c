#pragma once

#include "agentclient.h"
#include "linereader.h"
#include "stopsignals.h"

#include <QEventLoop>
#include <QObject>
#include <QString>

// Answers the service's pairing requests at the terminal until interrupted or the input ends:
// each with the device that asks, answered by the request's id, and withdrawn, saying why,
// when it ends otherwise. The client is subscribed to the service's signals and has shown the
// service reachable.
class PairSession : public QObject {
    Q_OBJECT

public:
    PairSession(AgentClient *client, bool acceptAll, QObject *parent = nullptr);

    // Runs until the session ends; the outcome of an answer the service refused, or none.
    AgentClient::Outcome run();

private:
    void requestStarted(const AgentClient::Request &request);
    void requestEnded(uint id, const QString &how, const QString &by);
    bool asking() const { return mRequest.id != 0; }
    void ask();
    void answer(const QString &line);
    // False, after ending the session with 1, when the service refused the answer for another
    // reason than the request's end.
    bool send(bool confirm, const QString &pin = QString());
    void end(const QString &why);
    void inputEnded();
    void serviceOwnerChanged(bool present);

    AgentClient *mClient;
    bool mAcceptAll;
    AgentClient::Request mRequest; // the one asked about; id 0 when none
    // The last request answered or withdrawn here: its announcement may come after the open
    // request's reply, and after its end, from a slow or busy bus.
    uint mDone = 0;
    AgentClient::Outcome mFailure;
    LineReader mReader;
    StopSignals mStop;
    QEventLoop mLoop;
};
