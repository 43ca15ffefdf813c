#include "signalprinter.h"

#include "agentclient.h"
#include "console.h"

#include <QDBusArgument>
#include <QDateTime>
#include <QStringList>

namespace {
const QStringList kSignals
    = { QStringLiteral("TransferComplete"), QStringLiteral("ConnectionStatus"),
          QStringLiteral("RequestUserPin"), QStringLiteral("RequestUserConfirmation"),
          QStringLiteral("BluetoothDevices"), QStringLiteral("PowerStateChanged") };

// An argument of an unexpected signature, shown as far as it can be without knowing its type.
QString anyArgument(const QVariant &value)
{
    if (value.canConvert<QDBusArgument>())
        return QLatin1Char('<') + value.value<QDBusArgument>().currentSignature()
            + QLatin1Char('>');
    return quoted(value.toString());
}
} // namespace

SignalPrinter::SignalPrinter(AgentClient *client, QObject *parent)
    : QObject(parent)
    , mClient(client)
{
}

bool SignalPrinter::start()
{
    for (const QString &name : kSignals) {
        if (!mClient->subscribe(name, this, SLOT(print(QDBusMessage))))
            return false;
    }
    connect(mClient, &AgentClient::serviceOwnerChanged, this, &SignalPrinter::ownerChanged);
    return true;
}

QString SignalPrinter::describe(const QDBusMessage &signal)
{
    const QString name = signal.member();
    const QString signature = signal.signature();
    const QVariantList args = signal.arguments();
    if (name == QLatin1String("TransferComplete") && signature == QLatin1String("s"))
        return name + QLatin1Char(' ') + quoted(args.at(0).toString());
    if (name == QLatin1String("ConnectionStatus") && signature == QLatin1String("sb"))
        return name + QLatin1Char(' ') + quoted(args.at(0).toString())
            + (args.at(1).toBool() ? QLatin1String(" connected") : QLatin1String(" disconnected"));
    if (name == QLatin1String("RequestUserPin") && signature.isEmpty())
        return name;
    if (name == QLatin1String("RequestUserConfirmation") && signature == QLatin1String("u"))
        return name + QLatin1Char(' ') + passkeyText(args.at(0).toUInt());
    if (name == QLatin1String("PowerStateChanged") && signature == QLatin1String("b"))
        return name + QLatin1Char(' ') + onOffText(args.at(0).toBool());
    if (name == QLatin1String("BluetoothDevices") && signature == QLatin1String("a{sv}")) {
        QStringList entries;
        for (const AgentClient::Device &device : AgentClient::devicesOf(signal))
            entries.append(quoted(device.alias) + QLatin1Char('=') + escaped(device.address));
        return name + QLatin1Char(' ')
            + (entries.isEmpty() ? QStringLiteral("(none)") : entries.join(QLatin1String(", ")));
    }
    QString text = name;
    for (const QVariant &value : args)
        text += QLatin1Char(' ') + anyArgument(value);
    return text;
}

void SignalPrinter::print(const QDBusMessage &signal)
{
    printStamped(describe(signal));
}

void SignalPrinter::ownerChanged(bool present)
{
    printStamped(present ? QStringLiteral("-- the service is on the bus")
                         : QStringLiteral("-- the service left the bus"));
}

void SignalPrinter::printStamped(const QString &text)
{
    printLine(QDateTime::currentDateTime().toString(Qt::ISODateWithMs) + QLatin1Char(' ') + text);
}
