#pragma once

#include "agentclient.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

// Prints every signal of the service, and each time the service leaves or comes back to the
// bus, as one time-stamped line: text for a person, or one JSON object a line for a script.
class SignalPrinter : public QObject {
    Q_OBJECT

public:
    SignalPrinter(AgentClient *client, bool json, QObject *parent = nullptr);

    // The first line: whether the service is on the bus as watching begins (if not, the
    // printer waits for it). Then a line each time that changes.
    void begin(bool present);

    static QJsonArray devicesJson(const QVector<AgentClient::Device> &devices);

private:
    void print(const QString &text, QJsonObject fields);
    void presenceChanged(bool present);
    static QJsonObject presence(bool present);

    bool mJson;
    bool mPresent = false;
};
