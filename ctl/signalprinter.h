#pragma once

#include <QDBusMessage>
#include <QObject>
#include <QString>

class AgentClient;

// Prints every signal of the service, and each time the service leaves or comes back to the
// bus, as one time-stamped line.
class SignalPrinter : public QObject {
    Q_OBJECT

public:
    explicit SignalPrinter(AgentClient *client, QObject *parent = nullptr);

    bool start();

    static QString describe(const QDBusMessage &signal);

private slots:
    void print(const QDBusMessage &signal);

private:
    void printStamped(const QString &text);
    void ownerChanged(bool present);

    AgentClient *mClient;
};
