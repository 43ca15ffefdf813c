#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGINT, SIGTERM and SIGHUP into a Qt signal, so that a command that runs until it is
// interrupted can end in order (answer what it holds, flush its output) and exit with 0.
class StopSignals : public QObject {
    Q_OBJECT

public:
    explicit StopSignals(QObject *parent = nullptr);

signals:
    void stopRequested(int signalNumber);

private:
    void readPipe();

    QSocketNotifier *mNotifier = nullptr;
};
