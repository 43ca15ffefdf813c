// The smallest Qt D-Bus program shaped like the service: two worker threads, one
// exported object and one bus name, then the event loop.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QObject>
#include <QThread>

namespace {
class Object : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.sotrel.BenchMinimal")

public slots:
    bool ping() { return true; }
};
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    QThread first;
    QThread second;
    first.start();
    second.start();

    Object object;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.registerObject(
            QStringLiteral("/BenchMinimal"), &object, QDBusConnection::ExportAllSlots))
        return 1;
    if (!bus.registerService(QStringLiteral("com.sotrel.BenchMinimal")))
        return 1;
    return app.exec();
}

#include "minimal.moc"
