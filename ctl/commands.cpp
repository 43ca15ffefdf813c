/*
 * Turns the program's words into a runner with its invocation, or into a finished Result. Two
 * tables drive the work, kCommands and kOptions, joined by option bits; the parser's set-up, the
 * checks and the help texts all read them, so a new row shows up in each. parseCommandLine()
 * settles things in a fixed order: parse errors, version, no command, the help word, unknown
 * command, --help, and last the checks in readInvocation(). The runner is handed over only when
 * all of that has passed.
 */
#include "commands.h"

#include "busnames.h"
#include "console.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QRegularExpression>

namespace {
// In milliseconds this is 3,600,000, well within an int, so the conversion in parseTimeout()
// cannot overflow.
constexpr double kMaxTimeoutSeconds = 3600;
constexpr char kProgram[] = "sotrel-agent-ctl";

// The options a command takes besides --help.
enum OptionFlag { kTimeout = 1, kYes = 2, kJson = 4, kNoLegend = 8 };

// One row of the command table. The two argument bounds are inclusive, do not count the command's
// own name, and are checked before argumentError sees an argument.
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
    Runner run;
};

// Ties an option's bit to what the parser needs and to what the help shows. The shown text is
// written separately from the parser's names, so the two have to be changed together.
struct Option {
    OptionFlag flag;
    QCommandLineOption option;
    const char *shown; // in the synopsis and the help
    const char *help;
};

// Help and version have no bit and stay out of kOptions: they go with any command or none, and
// parseCommandLine() handles them itself.
const QCommandLineOption kHelpOption(QStringList { QStringLiteral("h"), QStringLiteral("help") });
const QCommandLineOption kVersionOption(
    QStringList { QStringLiteral("V"), QStringLiteral("version") });
// The order here is the order in each synopsis and in the help.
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

// The reference points into the static table and stays valid for the whole run. Every OptionFlag
// needs a row there, since a flag without one would run into Q_UNREACHABLE(), which is undefined
// behaviour in a release build.
const QCommandLineOption &optionOf(OptionFlag flag)
{
    for (const Option &option : kOptions) {
        if (option.flag == flag)
            return option.option;
    }
    Q_UNREACHABLE();
}

QString onOffError(const char *command, const QString &argument)
{
    // Compares with the very words that onOffText() prints, so the match is exact and "ON" is
    // refused.
    if (argument == onOffText(true) || argument == onOffText(false))
        return QString();
    return QStringLiteral("%1 takes on or off, not %2")
        .arg(QLatin1String(command), quoted(argument));
}

QString addressError(const char *, const QString &argument)
{
    // One pair followed by five times a colon and a pair makes exactly six. \A and \z tie the
    // match to the whole argument, where $ would let a trailing newline through.
    static const QRegularExpression form(
        QStringLiteral("\\A[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}\\z"));
    if (form.match(argument).hasMatch())
        return QString();
    return QStringLiteral("not a Bluetooth address: %1 (six pairs of hexadecimal digits "
                          "separated by colons, as 00:11:22:AA:BB:CC)")
        .arg(quoted(argument));
}

// The order of the rows is the order of the general help. The argument check is nullptr only in
// rows that take no arguments, where the count check has already refused any.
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
        "Waits for pairing requests and asks at the terminal, naming the device that\n"
        "asks: for a passkey confirmation, whether the device shows the same passkey\n"
        "(y or n); for a PIN request, the PIN (1 to 16 characters; an empty line\n"
        "refuses). Each answer goes to its request by id; a request that ends first is\n"
        "withdrawn, saying why. Runs until interrupted (Ctrl-C) or, without --yes,\n"
        "until the input ends; a request still open then is refused.",
        0, 0, kYes, nullptr, runPair },
};

const Command *findCommand(const QString &name)
{
    // The match is exact, without abbreviations. "help" has no row and gives nullptr, so callers
    // have to deal with that word before they treat nullptr as an unknown command.
    for (const Command &command : kCommands) {
        if (name == QLatin1String(command.name))
            return &command;
    }
    return nullptr;
}

// For status this gives "status [--timeout SECONDS] [--json] [--no-legend]": an empty argument
// text adds nothing, and the options follow in table order.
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
    // The name is filled up to 24 characters but never cut. "--json" gets four spaces in front and
    // then 14 behind; a name longer than 24 would push its help text to the right.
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
                       .arg(QLatin1String(kProgram), agentbus::kServiceName);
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
        // Who takes an option is read from the command table, not written in the help text: for
        // --json this yields "status, power, devices, monitor".
        QStringList takers;
        for (const Command &command : kCommands) {
            if (command.options & option.flag)
                takers.append(QLatin1String(command.name));
        }
        text += optionLine(option.shown,
            QStringLiteral("%1 (%2)").arg(
                QLatin1String(option.help), takers.join(QLatin1String(", "))));
    }
    // Ends without a newline because printLine() adds one.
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
    // The descriptions have no newline at their end, so two are needed for a blank line before the
    // options.
    if (command.options)
        text += QLatin1String("\n\n");
    for (const Option &option : kOptions) {
        if (command.options & option.flag)
            text += optionLine(option.shown, QLatin1String(option.help));
    }
    // The last option line brings its own newline, and printLine() would add a second. A command
    // without options has none to remove.
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text;
}

// The second line of the message points to the command's own help when the command is known,
// otherwise to the general help.
Result usageError(const QString &message, const Command *command)
{
    return { kExitUsage,
        { message,
            command ? QStringLiteral("try '%1 %2 --help'")
                          .arg(QLatin1String(kProgram), QLatin1String(command->name))
                    : QStringLiteral("try '%1 --help'").arg(QLatin1String(kProgram)) } };
}

// Takes fractions: "2.5" gives 2500 ms. A value such as "0.0005" would be cut to 0 and is raised
// to 1 ms, so an accepted timeout is never zero. When the text is refused, *timeoutMs is left
// alone.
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
    // The parser reports option names without their dashes, so "y" becomes "-y" and "yes" becomes
    // "--yes", as a user would type them.
    return (name.size() == 1 ? QLatin1String("-") : QLatin1String("--")) + name;
}

QString timeoutError()
{
    return QStringLiteral("--timeout takes a number of seconds, above 0 and at most %1")
        .arg(kMaxTimeoutSeconds);
}

// Text that answers the command line by itself: the help or the version.
Result printed(const QString &text)
{
    printLine(text);
    return Result();
}

// The command line that QCommandLineParser refused.
Result parseError(
    const QCommandLineParser &parser, const QStringList &words, const Command *command)
{
    // Unknown options are looked at before other parse errors, and only the first of them is
    // named.
    const QStringList unknown = parser.unknownOptionNames();
    if (!unknown.isEmpty())
        return usageError(command
                ? QStringLiteral("unknown option %1 for %2")
                      .arg(quoted(dashed(unknown.first())), QLatin1String(command->name))
                : QStringLiteral("unknown option %1").arg(quoted(dashed(unknown.first()))),
            command);
    // The one option with a value, given last without one.
    if (words.last() == QLatin1String("--timeout"))
        return usageError(timeoutError(), command);
    // Left for the parser's own wording, for instance when a value is attached to an option that
    // takes none, as in --json=x.
    return usageError(parser.errorText(), command);
}

// "help" with what followed it.
Result helpTopic(const QStringList &topic)
{
    if (topic.isEmpty())
        return printed(generalHelp());
    const Command *about = findCommand(topic.first());
    // A topic is a single command name. "help power on" is refused with both words quoted back, as
    // is "help help", since help is not in the table.
    if (!about || topic.size() > 1)
        return usageError(
            QStringLiteral("no help for %1").arg(quoted(topic.join(QLatin1Char(' ')))), nullptr);
    return printed(commandHelp(*about));
}

// The invocation of command from the parsed line, or the usage error: an option the command
// does not take, too few or too many arguments, an argument it does not take, a bad timeout.
std::optional<Result> readInvocation(const QCommandLineParser &parser, const QStringList &arguments,
    const Command &command, Invocation *invocation)
{
    // optionNames() holds the names as given, so -y comes as "y" and --yes as "yes"; looking in
    // names() covers both. For "devices -y" the command's bits are 1 + 4 + 8 = 13, which lacks 2,
    // so the option is refused although the parser knows it. Help and version match no row and
    // pass.
    for (const QString &name : parser.optionNames()) {
        for (const Option &option : kOptions) {
            if (option.option.names().contains(name) && !(command.options & option.flag))
                return usageError(QStringLiteral("unknown option %1 for %2")
                                      .arg(quoted(dashed(name)), QLatin1String(command.name)),
                    &command);
        }
    }
    // Stored before the checks below, so after a returned error the invocation may be partly
    // filled and must not be used.
    invocation->arguments = arguments;
    const int count = arguments.size();
    if (count < command.minArguments)
        return usageError(
            QStringLiteral("%1 needs more arguments").arg(QLatin1String(command.name)), &command);
    if (count > command.maxArguments)
        return usageError(
            QStringLiteral("too many arguments for %1").arg(QLatin1String(command.name)), &command);
    for (const QString &argument : arguments) {
        const QString error
            = command.argumentError ? command.argumentError(command.name, argument) : QString();
        if (!error.isEmpty())
            return usageError(error, &command);
    }
    const QCommandLineOption &timeout = optionOf(kTimeout);
    // Without the option, timeoutMs keeps the value the caller set beforehand. When it is given
    // more than once, value() returns the last one.
    if (parser.isSet(timeout) && !parseTimeout(parser.value(timeout), &invocation->timeoutMs))
        return usageError(timeoutError(), &command);
    // No test for the command is needed here: an option that the command does not take has been
    // refused above, so its field simply gets the value for "not given".
    invocation->acceptAll = parser.isSet(optionOf(kYes));
    invocation->json = parser.isSet(optionOf(kJson));
    invocation->legend = !parser.isSet(optionOf(kNoLegend));
    return std::nullopt;
}
} // namespace

std::optional<Result> parseCommandLine(
    const QStringList &words, Runner *runner, Invocation *invocation)
{
    QCommandLineParser parser;
    parser.addOption(kHelpOption);
    parser.addOption(kVersionOption);
    for (const Option &option : kOptions)
        parser.addOption(option.option);
    // parse() only reports a failure, whereas process() would print its own message and end the
    // program; this way errors come back to the caller as a Result.
    const bool parsed = parser.parse(words);
    const QStringList positional = parser.positionalArguments();
    // Looked up before the parse result is examined, so that a parse error can name the command it
    // belongs to.
    const Command *command = positional.isEmpty() ? nullptr : findCommand(positional.first());

    if (!parsed)
        return parseError(parser, words, command);
    // Wins over everything but a parse error, so --version also works beside --help or an unknown
    // command.
    if (parser.isSet(kVersionOption))
        return printed(
            QStringLiteral("%1 %2").arg(QLatin1String(kProgram), QLatin1String(SOTREL_VERSION)));
    if (positional.isEmpty())
        return parser.isSet(kHelpOption) ? printed(generalHelp())
                                         : usageError(QStringLiteral("no command given"), nullptr);
    // Has to come before the test for an unknown command, because "help" is not in the table.
    if (positional.first() == QLatin1String("help"))
        return helpTopic(positional.mid(1));
    if (!command)
        return usageError(
            QStringLiteral("unknown command %1").arg(quoted(positional.first())), nullptr);
    // Comes before the argument checks, so "forget --help" works without an address.
    if (parser.isSet(kHelpOption))
        return printed(commandHelp(*command));
    if (std::optional<Result> error
        = readInvocation(parser, positional.mid(1), *command, invocation))
        return error;
    *runner = command->run;
    return std::nullopt;
}
