/*
 * Carries out the tool's commands by calling the agent service through the client, prints findings
 * on standard output and hands failures back as a Result. Device lists and power changes arrive as
 * signals, so those commands subscribe and connect a lambda first, then make the call, then spin
 * an event loop until the signal has come or the timeout is over. Watching and pairing run until
 * stopped; they too subscribe before they probe the service. A failed call is worded in one place.
 */
#include "runners.h"

#include "agentclient.h"
#include "busnames.h"
#include "buspolicy.h"
#include "console.h"
#include "pairsession.h"
#include "signalprinter.h"
#include "stopsignals.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <optional>

namespace {
// Dividing by 1000.0 keeps the fraction: 5000 gives "5" and 2500 gives "2.5".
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
        return failed(QStringLiteral("the Bluetooth agent service (%1) is not running")
                          .arg(agentbus::kServiceName));
    // The three-argument arg() fills the markers in one pass, so text such as "%2" inside an
    // inserted value stays as it is.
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
    // Events are taken in first and done() is tested before expired, so an announcement that comes
    // in together with the deadline still counts.
    for (;;) {
        loop.processEvents();
        if (done())
            return true;
        if (expired)
            return false;
        // Sleeps until some event comes. The running deadline timer is one, so the wait ends even
        // on a silent bus.
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    }
}

void printJson(const QJsonObject &object)
{
    printLine(jsonLine(object));
}

// The device list that the service announces in answer to call (getDevices, forgetDevice).
Result announcedDevices(AgentClient &client, const std::function<AgentClient::Outcome()> &call,
    int timeoutMs, QVector<AgentClient::Device> *devices)
{
    // Unset until an announcement comes, which keeps "no answer" apart from an announced list
    // without devices. A later announcement replaces an earlier one, so a list queued before the
    // call gives way to its answer.
    std::optional<QVector<AgentClient::Device>> newest;
    client.subscribe();
    const QMetaObject::Connection watch = QObject::connect(&client, &AgentClient::devicesAnnounced,
        [&newest](const QVector<AgentClient::Device> &announced) { newest = announced; });
    const AgentClient::Outcome outcome = call();
    const bool done
        = outcome.ok() && waitUntil([&newest] { return newest.has_value(); }, timeoutMs);
    // The lambda refers to the local newest, so it must be disconnected before this function
    // returns, after a failed call too.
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
    // Without the legend an empty list prints nothing, so a script finds one line per device.
    if (devices.isEmpty()) {
        if (legend)
            printLine(QStringLiteral("No paired devices."));
        return;
    }
    const QString aliasHeading = QStringLiteral("ALIAS");
    // Widths are measured on the escaped text, since that is what gets printed and an escape is
    // longer than its character. With the legend the width starts at 5 for ALIAS; aliases of 3 and
    // 8 columns then make it 8, and the addresses begin in column 11.
    int width = legend ? displayWidth(aliasHeading) : 0;
    for (const AgentClient::Device &device : devices)
        width = std::max(width, displayWidth(escaped(device.alias)));
    if (legend)
        printLine(padded(aliasHeading, width) + QLatin1String("  ADDRESS"));
    for (const AgentClient::Device &device : devices)
        printLine(
            padded(escaped(device.alias), width) + QLatin1String("  ") + escaped(device.address));
}

bool listed(const QVector<AgentClient::Device> &devices, const QString &address)
{
    // The comparison is exact, case included; runForget brings the address into capitals first.
    return std::any_of(devices.cbegin(), devices.cend(),
        [&address](const AgentClient::Device &device) { return device.address == address; });
}

// Shows, with a call that changes nothing, that the service answers this user (the bus policy
// may refuse others): for the commands that otherwise only listen.
AgentClient::Outcome checkReachable(AgentClient &client)
{
    bool state = false;
    return client.getPower(&state);
}
} // namespace

Result failed(const QString &message)
{
    return { kExitFailed, { message } };
}

Result runStatus(AgentClient &client, const Invocation &invocation)
{
    const AgentClient::Owner owner = client.owner();
    QJsonObject json { { QStringLiteral("name"), agentbus::kServiceName } };
    // An absent service is a finding here: it is reported on standard output, as JSON too, and the
    // errors stay empty while the status is 1.
    if (owner.uniqueName.isEmpty()) {
        json.insert(QStringLiteral("service"), QStringLiteral("absent"));
        if (invocation.json)
            printJson(json);
        else
            printLine(QStringLiteral("Service: %1, not on the bus").arg(agentbus::kServiceName));
        return { kExitFailed, {} };
    }
    json.insert(QStringLiteral("service"), QStringLiteral("present"));
    json.insert(QStringLiteral("unique_name"), owner.uniqueName);
    json.insert(QStringLiteral("pid"), static_cast<qint64>(owner.pid));
    // The text form prints this line before the further calls, so it stands even when they fail.
    // JSON is held back to the end, so a failure from here on leaves no partial object.
    if (!invocation.json)
        printLine(QStringLiteral("Service: %1, on the bus as %2, process %3")
                      .arg(agentbus::kServiceName, owner.uniqueName)
                      .arg(owner.pid));
    bool state = false;
    const AgentClient::Outcome outcome = client.getPower(&state);
    if (!outcome.ok())
        return callFailed(outcome);
    QVector<AgentClient::Device> devices;
    Result result = announcedDevices(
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
    const bool state = invocation.arguments.first() == onOffText(true);
    bool announced = false;
    client.subscribe();
    // Once set, announced stays set: when switching on, the sequence off, on, off still counts as
    // done. The opposite state alone does not end the wait.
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
    // No announcement is awaited here, unlike in runPower, so status 0 tells that the call
    // succeeded, not that a change was seen. first() needs an argument to be there.
    const AgentClient::Outcome outcome
        = client.setDiscoverable(invocation.arguments.first() == onOffText(true));
    return outcome.ok() ? Result() : callFailed(outcome);
}

Result runDevices(AgentClient &client, const Invocation &invocation)
{
    QVector<AgentClient::Device> devices;
    Result result = announcedDevices(
        client, [&client] { return client.getDevices(); }, invocation.timeoutMs, &devices);
    if (result.status != 0)
        return result;
    if (invocation.json)
        printJson({ { QStringLiteral("devices"), SignalPrinter::devicesJson(devices) } });
    else
        printDeviceTable(devices, invocation.legend);
    return {};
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
    // The list announced after the removal, not the call's reply, decides the outcome. Both waits
    // get the full timeout, so at 5000 ms they can take 10 s together.
    result = announcedDevices(
        client, [&] { return client.forgetDevice(address); }, invocation.timeoutMs, &devices);
    if (result.status != 0)
        return result;
    if (listed(devices, address))
        return failed(QStringLiteral("%1 is still paired: BlueZ did not remove it").arg(address));
    return {};
}

Result runMonitor(AgentClient &client, const Invocation &invocation)
{
    SignalPrinter printer(&client, invocation.json);
    StopSignals stop;
    client.subscribe();
    // After subscribing, so that nothing the service sends once it is found is missed.
    bool present = !client.owner().uniqueName.isEmpty();
    // The service can leave between owner() and the check; it then counts as absent and the watch
    // goes on. Another failure, such as denied access, ends the command before begin().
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
    // A service that appears is checked anew. A refusal is stored in result and ends the loop,
    // while a service already gone again is simply waited for. The loop is the context object, so
    // the connection ends with it, before result is destroyed.
    QObject::connect(&client, &AgentClient::serviceOwnerChanged, &loop, [&](bool appeared) {
        if (!appeared)
            return;
        const AgentClient::Outcome outcome = checkReachable(client);
        if (!outcome.ok() && !outcome.serviceAbsent()) {
            result = callFailed(outcome);
            loop.exit();
        }
    });
    // A stop request leaves result untouched, so an interrupted watch ends with status 0.
    QObject::connect(&stop, &StopSignals::stopRequested, &loop, [&loop] { loop.exit(); });
    loop.exec();
    return result;
}

Result runPair(AgentClient &client, const Invocation &invocation)
{
    // Built before subscribing, so that its handlers are connected when the first signal arrives.
    PairSession session(&client, invocation.acceptAll);
    // Subscribed before the check, so that no request after it is missed.
    client.subscribe();
    AgentClient::Outcome outcome = checkReachable(client);
    // Unlike in runMonitor, a service absent at the start ends the command. The one outcome
    // carries a failed check or a failure from within the session, and callFailed words both.
    if (outcome.ok())
        outcome = session.run();
    return outcome.ok() ? Result() : callFailed(outcome);
}
