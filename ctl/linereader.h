#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;

// Lines from a file descriptor (standard input), read only when one is asked for, so that
// the event loop goes on while the person at the terminal thinks.
class LineReader : public QObject {
    Q_OBJECT

public:
    explicit LineReader(int fd, QObject *parent = nullptr);

    // Asks for the next line: lineRead() or, at the end of the input, ended() follows. On a
    // terminal, whatever was typed before the question is thrown away first, so that no
    // keystroke meant for something else answers it.
    void requestLine();
    void cancel();

signals:
    void lineRead(const QString &line);
    void ended();

private:
    void readAvailable();
    bool deliver();

    int mFd;
    bool mTerminal;
    bool mWanted = false;
    bool mAtEnd = false;
    QByteArray mBuffer;
    QSocketNotifier *mNotifier;
};
