// Makes the bus calls of the service's start-up, in the same order, and exits:
// Hello (on connecting), RequestName, Get Powered, Set Alias, GetManagedObjects,
// RegisterAgent, RequestDefaultAgent. Every call blocks until its reply, as the
// service's do.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFile>

#include <cstdio>

namespace {
const QString kBluez = QStringLiteral("org.bluez");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kAdapterPath = QStringLiteral("/org/bluez/hci0");
const QString kAdapter = QStringLiteral("org.bluez.Adapter1");
const QString kAgentManager = QStringLiteral("org.bluez.AgentManager1");

// Blocks until BlueZ answers one method call. Anything but a reply message, such as a D-Bus error
// or a timeout, goes to stderr under the method's name and gives false; the contents of a
// successful reply are dropped.
bool call(const QString &path, const QString &interface, const QString &method,
    const QVariantList &arguments)
{
    QDBusMessage message = QDBusMessage::createMethodCall(kBluez, path, interface, method);
    message.setArguments(arguments);
    const QDBusMessage reply = QDBusConnection::systemBus().call(message);
    if (reply.type() == QDBusMessage::ReplyMessage)
        return true;
    std::fprintf(stderr, "%s: %s\n", qPrintable(method), qPrintable(reply.errorMessage()));
    return false;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::systemBus();
    // registerService() fails while another connection holds the name, so this cannot run beside a
    // process that owns it.
    if (!bus.isConnected() || !bus.registerService(QStringLiteral("com.sotrel.BluetoothAgent")))
        return 1;

    QFile hostname(QStringLiteral("/etc/hostname"));
    QString alias = QStringLiteral("SotrelEmbosser");
    // readLine() keeps the line's newline, hence trimmed(). The default alias stands only when the
    // file cannot be opened; an empty file gives an empty alias.
    if (hostname.open(QIODevice::ReadOnly | QIODevice::Text))
        alias = QString::fromUtf8(hostname.readLine()).trimmed();

    // Wrapped so that it is sent with the D-Bus type object path; a plain QString would go out as
    // a string and not match the method's signature.
    const QVariant agentPath = QVariant::fromValue(QDBusObjectPath("/BluetoothAgent"));
    // The && chain keeps the calls in order and stops at the first failure, so the agent is made
    // the default only once it is registered. Set takes its value as a variant, hence the
    // QDBusVariant around the alias.
    const bool ok = call(kAdapterPath, kProperties, QStringLiteral("Get"),
                        { kAdapter, QStringLiteral("Powered") })
        && call(kAdapterPath, kProperties, QStringLiteral("Set"),
            { kAdapter, QStringLiteral("Alias"), QVariant::fromValue(QDBusVariant(alias)) })
        && call(QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.ObjectManager"),
            QStringLiteral("GetManagedObjects"), {})
        && call(QStringLiteral("/org/bluez"), kAgentManager, QStringLiteral("RegisterAgent"),
            { agentPath, QStringLiteral("DisplayYesNo") })
        && call(QStringLiteral("/org/bluez"), kAgentManager, QStringLiteral("RequestDefaultAgent"),
            { agentPath });
    return ok ? 0 : 1;
}
