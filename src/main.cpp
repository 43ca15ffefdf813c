#include "daemon.h"
#include "journallog.h"

#include <QCoreApplication>
#include <QTextCodec>

int main(int argc, char *argv[])
{
    // File names from the kernel and for the file interfaces are UTF-8 whatever the locale.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    // Under systemd each line goes to the journal with its priority and code location.
    JournalLog::installIfJournalStream();
    QCoreApplication app(argc, argv);

    // Never destroyed: its worker threads run until the process is ended from outside.
    static Daemon *const daemon = new Daemon;
    if (!daemon->init()) {
        daemon->stopObexWatch();
        return -1;
    }
    emit daemon->startMonitor();
    daemon->notifyReady();
    const int status = app.exec();
    daemon->stopObexWatch();
    return status;
}
