// sotrel-agent-ctl: drives the Bluetooth agent service from a shell, for the people who
// integrate and service the embosser.

#include "agentclient.h"
#include "commands.h"
#include "console.h"
#include "runners.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTextCodec>

#include <optional>

namespace {
Result run(const QStringList &words)
{
    Runner runner = nullptr;
    Invocation invocation;
    if (const std::optional<Result> done = parseCommandLine(words, &runner, &invocation))
        return *done;
    AgentClient client;
    if (!client.connectToBus())
        return failed(QStringLiteral("cannot connect to the system bus: %1")
                          .arg(client.busError().message()));
    return runner(client, invocation);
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
