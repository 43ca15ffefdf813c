#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;

// Lines from a file descriptor (standard input), handed out one at a time when asked for,
// while the event loop goes on; the end of the input is announced as soon as it is reached
// with nothing left unread.
class LineReader : public QObject {
    Q_OBJECT

public:
    explicit LineReader(int fd, QObject *parent = nullptr);

    // Asks for the next line: lineRead() or, at the end of the input, ended() follows (again,
    // if the end was announced before). On a
    // terminal, whatever was typed before the question is thrown away first, so that no
    // keystroke meant for something else answers it (so ask before showing the question);
    // a pipe keeps its lines for later questions.
    void requestLine();
    void cancel();

signals:
    void lineRead(const QString &line);
    void ended();

private:
    void readAvailable();
    void deliver();

    int mFd;
    bool mTerminal;
    bool mWanted = false;
    bool mAtEnd = false;
    bool mEndAnnounced = false;
    QByteArray mBuffer;
    QSocketNotifier *mNotifier;
};
