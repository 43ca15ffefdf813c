// sotrel-agent-ctl: drives the Bluetooth agent service from a shell, for the people who
// integrate and service the embosser.

#include "agentclient.h"
#include "busnames.h"
#include "buspolicy.h"
#include "console.h"
#include "pairsession.h"
#include "signalprinter.h"
#include "stopsignals.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>
#include <QTextCodec>
#include <QTimer>

#include <functional>
#include <optional>

namespace {
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kDefaultTimeoutMs = 5000;
constexpr double kMaxTimeoutSeconds = 3600;
constexpr char kProgram[] = "sotrel-agent-ctl";

// The options a command takes besides --help.
enum OptionFlag { kTimeout = 1, kYes = 2, kJson = 4, kNoLegend = 8 };

struct Invocation {
    QStringList arguments;
    int timeoutMs = kDefaultTimeoutMs;
    bool acceptAll = false;
    bool json = false;
    bool legend = true;
};

// What a command comes to: its exit status and the lines it leaves on standard error. main()
// alone prints them and exits with the status.
struct Result {
    int status = 0;
    QStringList errors;
};

Result failed(const QString &message)
{
    return { kExitFailed, { message } };
}

struct Command {
    const char *name;
    const char *arguments; // as the synopsis shows them
    const char *summary;
    const char *description;
    int minArguments;
    int maxArguments;
    int options; // OptionFlags
    // The usage error for a given argument, or none; nullptr where any argument goes.
    QString (*argumentError)(const char *command, const QString &argument);
    std::function<Result(AgentClient &, const Invocation &)> run;
};

struct Option {
    OptionFlag flag;
    QCommandLineOption option;
    const char *shown; // in the synopsis and the help
    const char *help;
};

const QCommandLineOption kHelpOption(QStringList { QStringLiteral("h"), QStringLiteral("help") });
const QCommandLineOption kVersionOption(
    QStringList { QStringLiteral("V"), QStringLiteral("version") });
const Option kOptions[] = {
    { kTimeout, QCommandLineOption(QStringLiteral("timeout"), QString(), QStringLiteral("SECONDS")),
        "--timeout SECONDS", "how long to wait for the service's answer (5 s unless given)" },
    { kJson, QCommandLineOption(QStringLiteral("json")), "--json",
        "print JSON (monitor: one object a line)" },
    { kNoLegend, QCommandLineOption(QStringLiteral("no-legend")), "--no-legend",
        "no table heading, nor a line for no devices" },
    { kYes, QCommandLineOption(QStringList { QStringLiteral("y"), QStringLiteral("yes") }),
        "-y, --yes", "accept every passkey confirmation unasked" },
};

const QString kOn = onOffText(true);
const QString kOff = onOffText(false);
const QString &kServiceName = agentbus::kServiceName;

const QCommandLineOption &optionOf(OptionFlag flag)
{
    for (const Option &option : kOptions) {
        if (option.flag == flag)
            return option.option;
    }
    Q_UNREACHABLE();
}

QString seconds(int ms)
{
    return QString::number(ms / 1000.0);
}

// What the installed bus policy admits, for a user the bus has refused.
QString policyHint()
{
    const QStringList files = buspolicy::files();
    const QStringList groups = buspolicy::admittedGroups(files);
    const QString where = QStringLiteral("looked up in %1").arg(files.join(QLatin1String(" and ")));
    if (groups.isEmpty())
        return QStringLiteral("no installed bus policy admits a group to the service (%1); "
                              "only root may use it")
            .arg(where);
    QStringList names;
    for (const QString &group : groups)
        names.append(quoted(group));
    return QStringLiteral("the bus policy (%1) lets root and the members of the group%2 %3 use "
                          "the service: run this as one of them")
        .arg(where, groups.size() > 1 ? QStringLiteral("s") : QString(),
            names.join(QLatin1String(", ")));
}

// The one translation of a call that failed into what the user reads.
Result callFailed(const AgentClient::Outcome &outcome)
{
    if (outcome.serviceAbsent())
        return failed(
            QStringLiteral("the Bluetooth agent service (%1) is not running").arg(kServiceName));
    Result result = failed(QStringLiteral("%1 failed: %2: %3")
                               .arg(outcome.method, outcome.error.name(), outcome.error.message()));
    if (outcome.accessDenied())
        result.errors.append(policyHint());
    return result;
}

// Runs the event loop until done() holds or timeoutMs has passed; false then. Signals that
// arrived during a blocking call are still queued and are taken in first, so that right after
// a call the newest announcement seen is the one that answers it (the service sends it before
// its reply).
bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QEventLoop loop;
    bool expired = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&expired] { expired = true; });
    deadline.start(timeoutMs);
    for (;;) {
        loop.processEvents();
        if (done())
            return true;
        if (expired)
            return false;
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    }
}

void printJson(const QJsonObject &object)
{
    printLine(jsonLine(object));
}

Result runPower(AgentClient &client, const Invocation &invocation)
{
    if (invocation.arguments.isEmpty()) {
        bool state = false;
        const AgentClient::Outcome outcome = client.getPower(&state);
        if (!outcome.ok())
            return callFailed(outcome);
        if (invocation.json)
            printJson({ { QStringLiteral("powered"), state } });
        else
            printLine(onOffText(state));
        return {};
    }
    const bool state = invocation.arguments.first() == kOn;
    bool announced = false;
    client.subscribe();
    const QMetaObject::Connection watch = QObject::connect(&client, &AgentClient::powerChanged,
        [&announced, state](bool changed) { announced = announced || changed == state; });
    const AgentClient::Outcome outcome = client.setPower(state);
    if (!outcome.ok())
        return callFailed(outcome);
    const bool done = waitUntil([&announced] { return announced; }, invocation.timeoutMs);
    QObject::disconnect(watch);
    if (!done)
        return failed(QStringLiteral("the adapter was not switched %1: the service announced no "
                                     "change within %2 s (BlueZ may have refused it)")
                          .arg(onOffText(state), seconds(invocation.timeoutMs)));
    if (invocation.json)
        printJson({ { QStringLiteral("powered"), state } });
    return {};
}

Result runDiscoverable(AgentClient &client, const Invocation &invocation)
{
    const AgentClient::Outcome outcome
        = client.setDiscoverable(invocation.arguments.first() == kOn);
    return outcome.ok() ? Result() : callFailed(outcome);
}

// The device list that the service announces in answer to call (getDevices, forgetDevice).
Result announcedDevices(AgentClient &client, const std::function<AgentClient::Outcome()> &call,
    int timeoutMs, QVector<AgentClient::Device> *devices)
{
    std::optional<QVector<AgentClient::Device>> newest;
    client.subscribe();
    const QMetaObject::Connection watch = QObject::connect(&client, &AgentClient::devicesAnnounced,
        [&newest](const QVector<AgentClient::Device> &announced) { newest = announced; });
    const AgentClient::Outcome outcome = call();
    const bool done
        = outcome.ok() && waitUntil([&newest] { return newest.has_value(); }, timeoutMs);
    QObject::disconnect(watch);
    if (!outcome.ok())
        return callFailed(outcome);
    if (!done)
        return failed(
            QStringLiteral("the service sent no device list within %1 s").arg(seconds(timeoutMs)));
    *devices = *newest;
    return {};
}

void printDeviceTable(const QVector<AgentClient::Device> &devices, bool legend)
{
    if (devices.isEmpty()) {
        if (legend)
            printLine(QStringLiteral("No paired devices."));
        return;
    }
    const QString aliasHeading = QStringLiteral("ALIAS");
    int width = legend ? displayWidth(aliasHeading) : 0;
    for (const AgentClient::Device &device : devices)
        width = std::max(width, displayWidth(escaped(device.alias)));
    if (legend)
        printLine(padded(aliasHeading, width) + QLatin1String("  ADDRESS"));
    for (const AgentClient::Device &device : devices)
        printLine(
            padded(escaped(device.alias), width) + QLatin1String("  ") + escaped(device.address));
}

Result runDevices(AgentClient &client, const Invocation &invocation)
{
    QVector<AgentClient::Device> devices;
    const Result result = announcedDevices(
        client, [&client] { return client.getDevices(); }, invocation.timeoutMs, &devices);
    if (result.status != 0)
        return result;
    if (invocation.json)
        printJson({ { QStringLiteral("devices"), SignalPrinter::devicesJson(devices) } });
    else
        printDeviceTable(devices, invocation.legend);
    return {};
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

bool listed(const QVector<AgentClient::Device> &devices, const QString &address)
{
    return std::any_of(devices.cbegin(), devices.cend(),
        [&address](const AgentClient::Device &device) { return device.address == address; });
}

Result runForget(AgentClient &client, const Invocation &invocation)
{
    // BlueZ writes addresses in capitals, and the service builds the device's path from the text.
    const QString address = invocation.arguments.first().toUpper();
    QVector<AgentClient::Device> devices;
    Result result = announcedDevices(
        client, [&client] { return client.getDevices(); }, invocation.timeoutMs, &devices);
    if (result.status != 0)
        return result;
    if (!listed(devices, address))
        return failed(QStringLiteral("%1 is not paired").arg(address));
    result = announcedDevices(
        client, [&] { return client.forgetDevice(address); }, invocation.timeoutMs, &devices);
    if (result.status != 0)
        return result;
    if (listed(devices, address))
        return failed(QStringLiteral("%1 is still paired: BlueZ did not remove it").arg(address));
    return {};
}

// Shows, with a call that changes nothing, that the service answers this user (the bus policy
// may refuse others): for the commands that otherwise only listen.
AgentClient::Outcome checkReachable(AgentClient &client)
{
    bool state = false;
    return client.getPower(&state);
}

Result runMonitor(AgentClient &client, const Invocation &invocation)
{
    SignalPrinter printer(&client, invocation.json);
    StopSignals stop;
    client.subscribe();
    // After subscribing, so that nothing the service sends once it is found is missed.
    bool present = !client.owner().uniqueName.isEmpty();
    if (present) {
        const AgentClient::Outcome outcome = checkReachable(client);
        if (outcome.serviceAbsent())
            present = false;
        else if (!outcome.ok())
            return callFailed(outcome);
    }
    printer.begin(present);
    Result result;
    QEventLoop loop;
    QObject::connect(&client, &AgentClient::serviceOwnerChanged, &loop, [&](bool appeared) {
        if (!appeared)
            return;
        const AgentClient::Outcome outcome = checkReachable(client);
        if (!outcome.ok() && !outcome.serviceAbsent()) {
            result = callFailed(outcome);
            loop.exit();
        }
    });
    QObject::connect(&stop, &StopSignals::stopRequested, &loop, [&loop] { loop.exit(); });
    loop.exec();
    return result;
}

Result runPair(AgentClient &client, const Invocation &invocation)
{
    PairSession session(&client, invocation.acceptAll);
    // Subscribed before the check, so that no request after it is missed.
    client.subscribe();
    AgentClient::Outcome outcome = checkReachable(client);
    if (outcome.ok())
        outcome = session.run();
    return outcome.ok() ? Result() : callFailed(outcome);
}

Result runStatus(AgentClient &client, const Invocation &invocation)
{
    const AgentClient::Owner owner = client.owner();
    QJsonObject json { { QStringLiteral("name"), kServiceName } };
    if (owner.uniqueName.isEmpty()) {
        json.insert(QStringLiteral("service"), QStringLiteral("absent"));
        if (invocation.json)
            printJson(json);
        else
            printLine(QStringLiteral("Service: %1, not on the bus").arg(kServiceName));
        return { kExitFailed, {} };
    }
    json.insert(QStringLiteral("service"), QStringLiteral("present"));
    json.insert(QStringLiteral("unique_name"), owner.uniqueName);
    json.insert(QStringLiteral("pid"), static_cast<qint64>(owner.pid));
    if (!invocation.json)
        printLine(QStringLiteral("Service: %1, on the bus as %2, process %3")
                      .arg(kServiceName, owner.uniqueName)
                      .arg(owner.pid));
    bool state = false;
    const AgentClient::Outcome outcome = client.getPower(&state);
    if (!outcome.ok())
        return callFailed(outcome);
    QVector<AgentClient::Device> devices;
    const Result result = announcedDevices(
        client, [&client] { return client.getDevices(); }, invocation.timeoutMs, &devices);
    if (result.status != 0)
        return result;
    if (invocation.json) {
        json.insert(QStringLiteral("powered"), state);
        json.insert(QStringLiteral("devices"), SignalPrinter::devicesJson(devices));
        printJson(json);
    } else {
        printLine(QStringLiteral("Power: ") + onOffText(state));
        printDeviceTable(devices, invocation.legend);
    }
    return {};
}

const Command kCommands[] = {
    { "status", "", "show the service, the power and the paired devices",
        "Tells whether the service is on the bus, with its unique name and process id as the\n"
        "bus daemon knows them, the adapter's power and the paired devices. Exits with 1\n"
        "when the service is not on the bus.",
        0, 0, kTimeout | kJson | kNoLegend, nullptr, runStatus },
    { "power", "[on|off]", "show or switch the adapter's power",
        "Without an argument, prints \"on\" or \"off\": the adapter's power as the service\n"
        "reads it from BlueZ (\"off\" also when BlueZ does not answer).\n"
        "With on or off, asks the service to switch the adapter and waits for its\n"
        "PowerStateChanged signal, which it sends only when BlueZ accepted the change;\n"
        "exits with 1 when none comes within the timeout (5 seconds unless given).",
        0, 1, kTimeout | kJson, onOffError, runPower },
    { "discoverable", "on|off", "let new devices find the adapter, or not",
        "Asks the service to make the adapter discoverable, or to hide it. The service\n"
        "does not tell whether BlueZ accepted the change.",
        1, 1, 0, onOffError, runDiscoverable },
    { "devices", "", "list the paired devices",
        "Asks the service for its list of paired devices and prints it as a table of\n"
        "alias and address, sorted by alias. Waits for the list up to the timeout\n"
        "(5 seconds unless given).",
        0, 0, kTimeout | kJson | kNoLegend, nullptr, runDevices },
    { "forget", "ADDRESS", "remove a paired device",
        "Removes the paired device with that address: six pairs of hexadecimal digits\n"
        "separated by colons, as 00:11:22:AA:BB:CC (sent in capitals, as BlueZ writes\n"
        "addresses). Exits with 1 when the device is not in the service's list of paired\n"
        "devices, or is still in it afterwards.",
        1, 1, kTimeout, addressError, runForget },
    { "monitor", "", "print the service's signals as they arrive",
        "Prints every signal of the service as it arrives, one line each after a time\n"
        "stamp, and a line whenever the service leaves or comes back to the bus, until\n"
        "interrupted (Ctrl-C). When the service is not on the bus, says so once and waits\n"
        "for it. Text from devices and senders is shown with control characters escaped.",
        0, 0, kJson, nullptr, runMonitor },
    { "pair", "", "answer pairing requests at this terminal",
        "Waits for pairing requests and asks at the terminal: for a passkey\n"
        "confirmation, whether the device shows the same passkey (y or n); for a PIN\n"
        "request, the PIN (1 to 16 characters; an empty line refuses). Runs until\n"
        "interrupted (Ctrl-C) or, without --yes, until the input ends; a request still\n"
        "open then is refused.",
        0, 0, kYes, nullptr, runPair },
};

const Command *findCommand(const QString &name)
{
    for (const Command &command : kCommands) {
        if (name == QLatin1String(command.name))
            return &command;
    }
    return nullptr;
}

QString synopsis(const Command &command)
{
    QString text = QLatin1String(command.name);
    if (*command.arguments)
        text += QLatin1Char(' ') + QLatin1String(command.arguments);
    for (const Option &option : kOptions) {
        if (command.options & option.flag)
            text += QStringLiteral(" [%1]").arg(QLatin1String(option.shown));
    }
    return text;
}

QString optionLine(const char *shown, const QString &help)
{
    // Long-only options line up with the long names of those that have a short one.
    const QString name = QLatin1String(shown).startsWith(QLatin1String("--"))
        ? QLatin1String("    ") + QLatin1String(shown)
        : QLatin1String(shown);
    return QStringLiteral("  %1%2\n").arg(name.leftJustified(24), help);
}

QString generalHelp()
{
    QString text = QStringLiteral("Usage: %1 [OPTIONS] COMMAND [ARGUMENTS]\n"
                                  "\n"
                                  "Drives the embosser's Bluetooth agent service (%2) on the "
                                  "system bus.\n"
                                  "\n"
                                  "Commands:\n")
                       .arg(QLatin1String(kProgram), kServiceName);
    for (const Command &command : kCommands) {
        QString name = QLatin1String(command.name);
        if (*command.arguments)
            name += QLatin1Char(' ') + QLatin1String(command.arguments);
        text += QStringLiteral("  %1%2\n")
                    .arg(name.leftJustified(24), QString::fromLatin1(command.summary));
    }
    text += QStringLiteral("\nOptions, anywhere on the line:\n");
    text += optionLine("-h, --help", QStringLiteral("show this help, or a command's"));
    text += optionLine("-V, --version", QStringLiteral("show the program's version"));
    for (const Option &option : kOptions) {
        QStringList takers;
        for (const Command &command : kCommands) {
            if (command.options & option.flag)
                takers.append(QLatin1String(command.name));
        }
        text += optionLine(option.shown,
            QStringLiteral("%1 (%2)").arg(
                QLatin1String(option.help), takers.join(QLatin1String(", "))));
    }
    text += QStringLiteral(
        "\n"
        "%1 COMMAND --help tells more of a command.\n"
        "Exit status: 0 on success, 1 when a call is refused or fails, 2 on bad usage.")
                .arg(QLatin1String(kProgram));
    return text;
}

QString commandHelp(const Command &command)
{
    QString text = QStringLiteral("Usage: %1 %2\n\n%3")
                       .arg(QLatin1String(kProgram), synopsis(command),
                           QString::fromLatin1(command.description));
    if (command.options)
        text += QLatin1String("\n\n");
    for (const Option &option : kOptions) {
        if (command.options & option.flag)
            text += optionLine(option.shown, QLatin1String(option.help));
    }
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text;
}

Result usageError(const QString &message, const Command *command)
{
    return { kExitUsage,
        { message,
            command ? QStringLiteral("try '%1 %2 --help'")
                          .arg(QLatin1String(kProgram), QLatin1String(command->name))
                    : QStringLiteral("try '%1 --help'").arg(QLatin1String(kProgram)) } };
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

QString dashed(const QString &name)
{
    return (name.size() == 1 ? QLatin1String("-") : QLatin1String("--")) + name;
}

// The command and its invocation from the command line; a result when there is nothing to run
// (help or the version asked for, or bad usage).
std::optional<Result> parse(const QStringList &words, const Command **found, Invocation *invocation)
{
    QCommandLineParser parser;
    parser.addOption(kHelpOption);
    parser.addOption(kVersionOption);
    for (const Option &option : kOptions)
        parser.addOption(option.option);
    const bool parsed = parser.parse(words);
    const QStringList positional = parser.positionalArguments();
    const Command *command = positional.isEmpty() ? nullptr : findCommand(positional.first());
    const QString timeoutError
        = QStringLiteral("--timeout takes a number of seconds, above 0 and at most %1")
              .arg(kMaxTimeoutSeconds);

    if (!parsed) {
        const QStringList unknown = parser.unknownOptionNames();
        if (!unknown.isEmpty())
            return usageError(command
                    ? QStringLiteral("unknown option %1 for %2")
                          .arg(quoted(dashed(unknown.first())), QLatin1String(command->name))
                    : QStringLiteral("unknown option %1").arg(quoted(dashed(unknown.first()))),
                command);
        // The one option with a value, given last without one.
        if (words.last() == QLatin1String("--timeout"))
            return usageError(timeoutError, command);
        return usageError(parser.errorText(), command);
    }
    if (parser.isSet(kVersionOption)) {
        printLine(
            QStringLiteral("%1 %2").arg(QLatin1String(kProgram), QLatin1String(SOTREL_VERSION)));
        return Result();
    }
    if (positional.isEmpty()) {
        if (parser.isSet(kHelpOption)) {
            printLine(generalHelp());
            return Result();
        }
        return usageError(QStringLiteral("no command given"), nullptr);
    }
    if (positional.first() == QLatin1String("help")) {
        const QStringList topic = positional.mid(1);
        if (topic.isEmpty()) {
            printLine(generalHelp());
            return Result();
        }
        const Command *about = findCommand(topic.first());
        if (!about || topic.size() > 1)
            return usageError(
                QStringLiteral("no help for %1").arg(quoted(topic.join(QLatin1Char(' ')))),
                nullptr);
        printLine(commandHelp(*about));
        return Result();
    }
    if (!command)
        return usageError(
            QStringLiteral("unknown command %1").arg(quoted(positional.first())), nullptr);
    if (parser.isSet(kHelpOption)) {
        printLine(commandHelp(*command));
        return Result();
    }
    for (const QString &name : parser.optionNames()) {
        for (const Option &option : kOptions) {
            if (option.option.names().contains(name) && !(command->options & option.flag))
                return usageError(QStringLiteral("unknown option %1 for %2")
                                      .arg(quoted(dashed(name)), QLatin1String(command->name)),
                    command);
        }
    }
    invocation->arguments = positional.mid(1);
    const int count = invocation->arguments.size();
    if (count < command->minArguments)
        return usageError(
            QStringLiteral("%1 needs more arguments").arg(QLatin1String(command->name)), command);
    if (count > command->maxArguments)
        return usageError(
            QStringLiteral("too many arguments for %1").arg(QLatin1String(command->name)), command);
    for (const QString &argument : qAsConst(invocation->arguments)) {
        const QString error
            = command->argumentError ? command->argumentError(command->name, argument) : QString();
        if (!error.isEmpty())
            return usageError(error, command);
    }
    const QCommandLineOption &timeout = optionOf(kTimeout);
    if (parser.isSet(timeout) && !parseTimeout(parser.value(timeout), &invocation->timeoutMs))
        return usageError(timeoutError, command);
    invocation->acceptAll = parser.isSet(optionOf(kYes));
    invocation->json = parser.isSet(optionOf(kJson));
    invocation->legend = !parser.isSet(optionOf(kNoLegend));
    *found = command;
    return std::nullopt;
}

Result run(const QStringList &words)
{
    const Command *command = nullptr;
    Invocation invocation;
    if (const std::optional<Result> done = parse(words, &command, &invocation))
        return *done;
    AgentClient client;
    if (!client.connectToBus())
        return failed(QStringLiteral("cannot connect to the system bus: %1")
                          .arg(client.busError().message()));
    return command->run(client, invocation);
}
} // namespace

int main(int argc, char *argv[])
{
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    QCoreApplication app(argc, argv);
    const Result result = run(app.arguments());
    for (const QString &line : result.errors)
        printError(line);
    return result.status;
}
