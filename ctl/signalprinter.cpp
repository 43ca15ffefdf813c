/*
 * Turns the client's Qt signals into lines of output. The constructor connects them to lambdas
 * that build the same event twice, as readable text and as JSON fields, and print() adds the time
 * and writes the form that the json flag selects. The service's presence has its own path: begin()
 * records and prints the starting state, and presenceChanged() then prints only departures from
 * it, so begin() belongs before the first such news arrives.
 */
#include "signalprinter.h"

#include "busnames.h"
#include "console.h"

#include <QDateTime>
#include <QJsonArray>
#include <QStringList>

SignalPrinter::SignalPrinter(AgentClient *client, bool json, QObject *parent)
    : QObject(parent)
    , mJson(json)
{
    // The lambdas below capture this by copy, since they run after the constructor's locals are
    // gone.
    const QString signal = QStringLiteral("signal");
    connect(client, &AgentClient::transferCompleted, this, [=](const QString &file) {
        print(QStringLiteral("TransferComplete ") + quoted(file),
            { { signal, QStringLiteral("TransferComplete") }, { QStringLiteral("file"), file } });
    });
    connect(
        client, &AgentClient::connectionChanged, this, [=](const QString &device, bool connected) {
            // Both values go in through one arg() call, which fills the places in a single pass: a
            // device name that itself holds "%2" is not expanded again.
            print(QStringLiteral("ConnectionStatus %1 %2")
                      .arg(quoted(device),
                          connected ? QLatin1String("connected") : QLatin1String("disconnected")),
                { { signal, QStringLiteral("ConnectionStatus") },
                    { QStringLiteral("device"), device },
                    { QStringLiteral("connected"), connected } });
        });
    connect(client, &AgentClient::pinRequested, this, [=] {
        print(QStringLiteral("RequestUserPin"), { { signal, QStringLiteral("RequestUserPin") } });
    });
    // QJsonValue has no constructor for uint, so the passkey is widened to qint64, which also
    // keeps values above 2147483647 positive.
    connect(client, &AgentClient::confirmationRequested, this, [=](uint passkey) {
        print(QStringLiteral("RequestUserConfirmation ") + passkeyText(passkey),
            { { signal, QStringLiteral("RequestUserConfirmation") },
                { QStringLiteral("passkey"), static_cast<qint64>(passkey) } });
    });
    connect(client, &AgentClient::devicesAnnounced, this,
        [=](const QVector<AgentClient::Device> &devices) {
            QStringList entries;
            for (const AgentClient::Device &device : devices)
                entries.append(quoted(device.alias) + QLatin1Char('=') + escaped(device.address));
            // With no devices the text says "(none)", while the JSON form carries an empty array.
            print(QStringLiteral("BluetoothDevices ")
                    + (entries.isEmpty() ? QStringLiteral("(none)")
                                         : entries.join(QLatin1String(", "))),
                { { signal, QStringLiteral("BluetoothDevices") },
                    { QStringLiteral("devices"), devicesJson(devices) } });
        });
    connect(client, &AgentClient::powerChanged, this, [=](bool state) {
        print(QStringLiteral("PowerStateChanged ") + onOffText(state),
            { { signal, QStringLiteral("PowerStateChanged") },
                { QStringLiteral("powered"), state } });
    });
    connect(client, &AgentClient::requestStarted, this, [=](const AgentClient::Request &request) {
        // The text of a PIN request ends at the address and other kinds add the passkey; the JSON
        // form has the passkey field for every kind.
        const bool pin = request.kind == QLatin1String("pin");
        // The id is filled in first, on its own: being digits, it cannot bring in a new place
        // marker. The next arg() then fills %2 to %4 in one pass.
        print(QStringLiteral("RequestStarted %1 %2 %3 %4")
                    .arg(request.id)
                    .arg(escaped(request.kind), quoted(request.alias), escaped(request.address))
                + (pin ? QString() : QLatin1Char(' ') + passkeyText(request.passkey)),
            { { signal, QStringLiteral("RequestStarted") },
                { QStringLiteral("id"), static_cast<qint64>(request.id) },
                { QStringLiteral("kind"), request.kind },
                { QStringLiteral("alias"), request.alias },
                { QStringLiteral("address"), request.address },
                { QStringLiteral("passkey"), static_cast<qint64>(request.passkey) } });
    });
    connect(client, &AgentClient::requestEnded, this,
        [=](uint id, const QString &how, const QString &by) {
            // An empty by drops out of the text together with its space, but stays in the JSON as
            // an empty string, so a script finds the same keys each time.
            print(QStringLiteral("RequestEnded %1 %2").arg(id).arg(escaped(how))
                    + (by.isEmpty() ? QString() : QLatin1Char(' ') + escaped(by)),
                { { signal, QStringLiteral("RequestEnded") },
                    { QStringLiteral("id"), static_cast<qint64>(id) },
                    { QStringLiteral("how"), how }, { QStringLiteral("by"), by } });
        });
    connect(client, &AgentClient::serviceOwnerChanged, this, &SignalPrinter::presenceChanged);
}

void SignalPrinter::begin(bool present)
{
    // This is the state that presenceChanged() compares with; news that only repeats it prints
    // nothing.
    mPresent = present;
    if (mJson) {
        // The text can be empty because print() uses only the fields in JSON mode. In text mode
        // the opening line goes straight to printLine(), without a time.
        print(QString(), presence(present));
        return;
    }
    const QString &name = agentbus::kServiceName;
    printLine(present
            ? QStringLiteral("-- watching %1; Ctrl-C ends").arg(name)
            : QStringLiteral("-- waiting for %1 to come on the bus; Ctrl-C ends").arg(name));
}

// Only changes are printed: the service may have come while watching began, and the bus's
// news of it arrive after.
void SignalPrinter::presenceChanged(bool present)
{
    if (present == mPresent)
        return;
    mPresent = present;
    print(present ? QStringLiteral("-- the service is on the bus")
                  : QStringLiteral("-- the service left the bus"),
        presence(present));
}

QJsonObject SignalPrinter::presence(bool present)
{
    return { { QStringLiteral("service"),
        present ? QStringLiteral("present") : QStringLiteral("absent") } };
}

QJsonArray SignalPrinter::devicesJson(const QVector<AgentClient::Device> &devices)
{
    QJsonArray array;
    for (const AgentClient::Device &device : devices)
        array.append(QJsonObject { { QStringLiteral("alias"), device.alias },
            { QStringLiteral("address"), device.address } });
    return array;
}

void SignalPrinter::print(const QString &text, QJsonObject fields)
{
    const QString time = QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
    if (mJson) {
        // fields is passed by value, so the time goes into this call's own copy.
        fields.insert(QStringLiteral("time"), time);
        printLine(jsonLine(fields));
    } else {
        printLine(time + QLatin1Char(' ') + text);
    }
}
