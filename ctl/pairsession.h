#pragma once

#include "linereader.h"
#include "stopsignals.h"

#include <QDBusMessage>
#include <QEventLoop>
#include <QObject>
#include <QString>

class AgentClient;

// Answers the service's pairing requests at the terminal until interrupted or the input ends.
class PairSession : public QObject {
    Q_OBJECT

public:
    PairSession(AgentClient *client, bool acceptAll, QObject *parent = nullptr);

    // The exit status.
    int run();

private slots:
    void confirmationRequested(const QDBusMessage &signal);
    void pinRequested(const QDBusMessage &signal);

private:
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
    LineReader mReader;
    StopSignals mStop;
    QEventLoop mLoop;
};
