#pragma once

#include <QString>
#include <QStringList>

class AgentClient;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kDefaultTimeoutMs = 5000;

// A command as the command line gave it: its arguments and the options it takes.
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

Result failed(const QString &message);

// The runners of the commands: each does its work with the service through the client, prints
// what it found on standard output, and leaves the rest to its Result. The command table
// (commands.h) has checked the invocation against what the command takes.
using Runner = Result (*)(AgentClient &client, const Invocation &invocation);

Result runStatus(AgentClient &client, const Invocation &invocation);
Result runPower(AgentClient &client, const Invocation &invocation);
Result runDiscoverable(AgentClient &client, const Invocation &invocation);
Result runDevices(AgentClient &client, const Invocation &invocation);
Result runForget(AgentClient &client, const Invocation &invocation);
Result runMonitor(AgentClient &client, const Invocation &invocation);
Result runPair(AgentClient &client, const Invocation &invocation);
