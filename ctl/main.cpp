// sotrel-agent-ctl: drives the Bluetooth agent service from a shell, for the people who
// integrate and service the embosser.

#include "agentbus.h"
#include "agentclient.h"
#include "console.h"
#include "pairsession.h"
#include "signalprinter.h"
#include "stopsignals.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QRegularExpression>
#include <QStringList>
#include <QTextCodec>

#include <functional>

namespace {
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kDefaultTimeoutMs = 5000;
constexpr double kMaxTimeoutSeconds = 3600;

struct Invocation {
    QStringList arguments;
    int timeoutMs = kDefaultTimeoutMs;
    bool acceptAll = false;
};

struct Command {
    const char *name;
    const char *synopsis;
    const char *summary;
    const char *description;
    int minArguments;
    int maxArguments;
    bool waits; // takes --timeout
    bool asks; // takes --yes
    // The usage error for a given argument, or none; nullptr where any argument goes.
    QString (*argumentError)(const char *command, const QString &argument);
    std::function<int(AgentClient &, const Invocation &)> run;
};

const QString kOn = onOffText(true);
const QString kOff = onOffText(false);
const QString kPowerStateChanged = QStringLiteral("PowerStateChanged");
const QString kBluetoothDevices = QStringLiteral("BluetoothDevices");

QString seconds(int ms)
{
    return QString::number(ms / 1000.0);
}

int runPower(AgentClient &client, const Invocation &invocation)
{
    if (invocation.arguments.isEmpty()) {
        QDBusMessage reply;
        if (!client.call(QStringLiteral("getPower"), {}, &reply))
            return kExitFailed;
        printLine(onOffText(reply.arguments().value(0).toBool()));
        return 0;
    }
    const bool state = invocation.arguments.first() == kOn;
    if (!client.collect(kPowerStateChanged) || !client.call(QStringLiteral("setPower"), { state }))
        return kExitFailed;
    const QDBusMessage changed = client.waitFor(kPowerStateChanged, invocation.timeoutMs,
        [state](const QDBusMessage &m) { return m.arguments().value(0).toBool() == state; });
    if (changed.type() == QDBusMessage::InvalidMessage) {
        printError(QStringLiteral("the adapter was not switched %1: the service announced no "
                                  "change within %2 s (BlueZ may have refused it)")
                       .arg(onOffText(state), seconds(invocation.timeoutMs)));
        return kExitFailed;
    }
    return 0;
}

int runDiscoverable(AgentClient &client, const Invocation &invocation)
{
    const bool mode = invocation.arguments.first() == kOn;
    return client.call(QStringLiteral("SetDiscoverable"), { mode }) ? 0 : kExitFailed;
}

// Asks the service for its device list after (and including) a call that makes it announce
// the list.
bool announcedDevices(AgentClient &client, const QString &method, const QVariantList &arguments,
    int timeoutMs, QVector<AgentClient::Device> *devices)
{
    if (!client.collect(kBluetoothDevices) || !client.call(method, arguments))
        return false;
    const QDBusMessage announcement = client.waitFor(kBluetoothDevices, timeoutMs);
    if (announcement.type() == QDBusMessage::InvalidMessage) {
        printError(
            QStringLiteral("the service sent no device list within %1 s").arg(seconds(timeoutMs)));
        return false;
    }
    *devices = AgentClient::devicesOf(announcement);
    return true;
}

int runDevices(AgentClient &client, const Invocation &invocation)
{
    QVector<AgentClient::Device> devices;
    if (!announcedDevices(client, QStringLiteral("getDevices"), {}, invocation.timeoutMs, &devices))
        return kExitFailed;
    if (devices.isEmpty()) {
        printLine(QStringLiteral("No paired devices."));
        return 0;
    }
    const QString aliasHeading = QStringLiteral("ALIAS");
    int width = aliasHeading.size();
    for (const AgentClient::Device &device : devices)
        width = std::max(width, escaped(device.alias).size());
    printLine(aliasHeading.leftJustified(width) + QLatin1String("  ADDRESS"));
    for (const AgentClient::Device &device : devices)
        printLine(escaped(device.alias).leftJustified(width) + QLatin1String("  ")
            + escaped(device.address));
    return 0;
}

QString onOffError(const char *command, const QString &argument)
{
    if (argument == kOn || argument == kOff)
        return QString();
    return QStringLiteral("%1 takes on or off, not %2")
        .arg(QLatin1String(command), quoted(argument));
}

QString addressError(const char *, const QString &argument)
{
    static const QRegularExpression form(
        QStringLiteral("\\A[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}\\z"));
    if (form.match(argument).hasMatch())
        return QString();
    return QStringLiteral("not a Bluetooth address: %1 (six pairs of hexadecimal digits "
                          "separated by colons, as 00:11:22:AA:BB:CC)")
        .arg(quoted(argument));
}

int runForget(AgentClient &client, const Invocation &invocation)
{
    // BlueZ writes addresses in capitals, and the service builds the device's path from the text.
    const QString address = invocation.arguments.first().toUpper();
    QVector<AgentClient::Device> devices;
    if (!announcedDevices(
            client, QStringLiteral("forgetDevice"), { address }, invocation.timeoutMs, &devices))
        return kExitFailed;
    for (const AgentClient::Device &device : devices) {
        if (device.address == address) {
            printError(QStringLiteral("%1 is still paired: BlueZ did not remove it").arg(address));
            return kExitFailed;
        }
    }
    return 0;
}

int runMonitor(AgentClient &client, const Invocation &)
{
    SignalPrinter printer(&client);
    StopSignals stop;
    if (!printer.start() || !client.checkReachable())
        return kExitFailed;
    printLine(
        QStringLiteral("-- watching %1; Ctrl-C ends").arg(QLatin1String(agentbus::kServiceName)));
    QEventLoop loop;
    QObject::connect(&stop, &StopSignals::stopRequested, &loop, [&loop] { loop.exit(0); });
    return loop.exec();
}

int runPair(AgentClient &client, const Invocation &invocation)
{
    PairSession session(&client, invocation.acceptAll);
    return session.run();
}

const Command kCommands[] = {
    { "power", "power [on|off] [--timeout SECONDS]", "show or switch the adapter's power",
        "Without an argument, prints \"on\" or \"off\": the adapter's power as the service\n"
        "reads it from BlueZ (\"off\" also when BlueZ does not answer).\n"
        "With on or off, asks the service to switch the adapter and waits for its\n"
        "PowerStateChanged signal, which it sends only when BlueZ accepted the change;\n"
        "exits with 1 when none comes within the timeout (5 seconds unless given).",
        0, 1, true, false, onOffError, runPower },
    { "discoverable", "discoverable on|off", "let new devices find the adapter, or not",
        "Asks the service to make the adapter discoverable, or to hide it. The service\n"
        "does not tell whether BlueZ accepted the change.",
        1, 1, false, false, onOffError, runDiscoverable },
    { "devices", "devices [--timeout SECONDS]", "list the paired devices",
        "Asks the service for its list of paired devices and prints it as a table of\n"
        "alias and address, sorted by alias. Waits for the list up to the timeout\n"
        "(5 seconds unless given).",
        0, 0, true, false, nullptr, runDevices },
    { "forget", "forget ADDRESS [--timeout SECONDS]", "remove a paired device",
        "Removes the paired device with that address: six pairs of hexadecimal digits\n"
        "separated by colons, as 00:11:22:AA:BB:CC (sent in capitals, as BlueZ writes\n"
        "addresses). Exits with 1 when the device is still in the service's list of\n"
        "paired devices afterwards.",
        1, 1, true, false, addressError, runForget },
    { "monitor", "monitor", "print the service's signals as they arrive",
        "Prints every signal of the service as it arrives, one line each after a time\n"
        "stamp, and a line whenever the service leaves or comes back to the bus, until\n"
        "interrupted (Ctrl-C). Text from devices and senders is shown with control\n"
        "characters escaped.",
        0, 0, false, false, nullptr, runMonitor },
    { "pair", "pair [--yes]", "answer pairing requests at this terminal",
        "Waits for pairing requests and asks at the terminal: for a passkey\n"
        "confirmation, whether the device shows the same passkey (y or n); for a PIN\n"
        "request, the PIN (1 to 16 characters; an empty line refuses). Runs until\n"
        "interrupted (Ctrl-C) or, without --yes, until the input ends; a request still\n"
        "open then is refused.\n"
        "\n"
        "  -y, --yes   accept every passkey confirmation without asking (for test rigs)",
        0, 0, false, true, nullptr, runPair },
};

const Command *findCommand(const QString &name)
{
    for (const Command &command : kCommands) {
        if (name == QLatin1String(command.name))
            return &command;
    }
    return nullptr;
}

QString generalHelp()
{
    QString text
        = QStringLiteral("Usage: sotrel-agent-ctl COMMAND [ARGUMENTS]\n"
                         "\n"
                         "Drives the embosser's Bluetooth agent service (%1) on the system bus.\n"
                         "\n"
                         "Commands:\n")
              .arg(QLatin1String(agentbus::kServiceName));
    for (const Command &command : kCommands)
        text += QStringLiteral("  %1%2\n")
                    .arg(QString::fromLatin1(command.synopsis).leftJustified(36),
                        QString::fromLatin1(command.summary));
    text += QStringLiteral(
        "\n"
        "sotrel-agent-ctl COMMAND --help tells more of a command.\n"
        "Exit status: 0 on success, 1 when a call is refused or fails, 2 on bad usage.");
    return text;
}

QString commandHelp(const Command &command)
{
    return QStringLiteral("Usage: sotrel-agent-ctl %1\n\n%2")
        .arg(QString::fromLatin1(command.synopsis), QString::fromLatin1(command.description));
}

int usageError(const QString &message, const Command *command)
{
    printError(message);
    printError(command
            ? QStringLiteral("try 'sotrel-agent-ctl %1 --help'").arg(QLatin1String(command->name))
            : QStringLiteral("try 'sotrel-agent-ctl --help'"));
    return kExitUsage;
}

bool parseTimeout(const QString &text, int *timeoutMs)
{
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !(value > 0) || value > kMaxTimeoutSeconds)
        return false;
    *timeoutMs = std::max(1, static_cast<int>(value * 1000));
    return true;
}

// The command's arguments and options; false, after saying why, on bad usage. Help asked for
// is printed here and ends the program with 0 (helpShown).
bool parseInvocation(
    const Command &command, const QStringList &words, Invocation *invocation, bool *helpShown)
{
    bool optionsEnded = false;
    for (int i = 0; i < words.size(); ++i) {
        const QString &word = words.at(i);
        if (optionsEnded || !word.startsWith(QLatin1Char('-')) || word == QLatin1String("-")) {
            invocation->arguments.append(word);
        } else if (word == QLatin1String("--")) {
            optionsEnded = true;
        } else if (word == QLatin1String("-h") || word == QLatin1String("--help")) {
            printLine(commandHelp(command));
            *helpShown = true;
            return true;
        } else if (command.waits
            && (word == QLatin1String("--timeout")
                || word.startsWith(QLatin1String("--timeout=")))) {
            QString value;
            if (word.contains(QLatin1Char('=')))
                value = word.section(QLatin1Char('='), 1);
            else if (i + 1 < words.size())
                value = words.at(++i);
            if (!parseTimeout(value, &invocation->timeoutMs)) {
                usageError(QStringLiteral("--timeout takes a number of seconds, above 0 and "
                                          "at most %1")
                               .arg(kMaxTimeoutSeconds),
                    &command);
                return false;
            }
        } else if (command.asks
            && (word == QLatin1String("-y") || word == QLatin1String("--yes"))) {
            invocation->acceptAll = true;
        } else {
            usageError(QStringLiteral("unknown option %1 for %2")
                           .arg(quoted(word), QLatin1String(command.name)),
                &command);
            return false;
        }
    }
    const int count = invocation->arguments.size();
    if (count < command.minArguments || count > command.maxArguments) {
        usageError(count < command.minArguments
                ? QStringLiteral("%1 needs more arguments").arg(QLatin1String(command.name))
                : QStringLiteral("too many arguments for %1").arg(QLatin1String(command.name)),
            &command);
        return false;
    }
    for (const QString &argument : qAsConst(invocation->arguments)) {
        const QString error
            = command.argumentError ? command.argumentError(command.name, argument) : QString();
        if (!error.isEmpty()) {
            usageError(error, &command);
            return false;
        }
    }
    return true;
}
} // namespace

int main(int argc, char *argv[])
{
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    QCoreApplication app(argc, argv);
    QStringList words = app.arguments().mid(1);

    if (words.isEmpty())
        return usageError(QStringLiteral("no command given"), nullptr);
    const QString first = words.takeFirst();
    if (first == QLatin1String("-h") || first == QLatin1String("--help")) {
        printLine(generalHelp());
        return 0;
    }
    if (first == QLatin1String("--version")) {
        printLine(QStringLiteral("sotrel-agent-ctl %1").arg(QLatin1String(SOTREL_VERSION)));
        return 0;
    }
    if (first == QLatin1String("help")) {
        if (words.isEmpty()) {
            printLine(generalHelp());
            return 0;
        }
        const Command *command = findCommand(words.first());
        if (!command || words.size() > 1)
            return usageError(
                QStringLiteral("no help for %1").arg(quoted(words.join(' '))), nullptr);
        printLine(commandHelp(*command));
        return 0;
    }
    const Command *command = findCommand(first);
    if (!command)
        return usageError(QStringLiteral("unknown command %1").arg(quoted(first)), nullptr);

    Invocation invocation;
    bool helpShown = false;
    if (!parseInvocation(*command, words, &invocation, &helpShown))
        return kExitUsage;
    if (helpShown)
        return 0;

    AgentClient client;
    if (!client.connectToBus())
        return kExitFailed;
    return command->run(client, invocation);
}
