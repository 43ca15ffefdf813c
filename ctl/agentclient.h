#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVector>

#include <functional>

// The client's side of the service's bus object: blocking calls that report their own errors,
// and the service's signals, caught from before a call so that none sent in answer to it is
// missed.
class AgentClient : public QObject {
    Q_OBJECT

public:
    explicit AgentClient(QObject *parent = nullptr);

    // False, after one line on standard error, when there is no system bus to talk to.
    bool connectToBus();

    // Calls a method of the service and waits for its answer. An error answer is reported on
    // standard error (one line for a service that is not running) and gives false.
    bool call(
        const QString &method, const QVariantList &arguments = {}, QDBusMessage *reply = nullptr);

    // Shows, with a call that changes nothing, that the service is on the bus and answers this
    // user (the bus policy may refuse others): for the commands that otherwise only listen.
    bool checkReachable();

    // Delivers a signal of the service to slot, a SLOT() of receiver taking a QDBusMessage.
    bool subscribe(const QString &signal, QObject *receiver, const char *slot);

    // Keeps every later emission of signal, for waitFor().
    bool collect(const QString &signal);
    // The newest kept emission of signal that accepted() takes, waiting up to timeoutMs for
    // one; an invalid message when none came in time. The service sends the signals that
    // answer a call before its reply, so right after a call the newest one is that answer.
    QDBusMessage waitFor(const QString &signal, int timeoutMs,
        const std::function<bool(const QDBusMessage &)> &accepted = {});

    static bool isServiceAbsent(const QString &errorName);

    struct Device {
        QString alias;
        QString address;
    };
    // The devices of a BluetoothDevices emission, sorted by alias, then address.
    static QVector<Device> devicesOf(const QDBusMessage &announcement);

signals:
    void serviceOwnerChanged(bool present);

private slots:
    void keep(const QDBusMessage &message);

private:
    QDBusMessage takeCollected(
        const QString &signal, const std::function<bool(const QDBusMessage &)> &accepted);

    QDBusConnection mBus;
    QList<QDBusMessage> mCollected;
};
