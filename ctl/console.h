#pragma once

#include <QJsonObject>
#include <QString>

// Text from the bus may come from a remote device (its alias) or a sender (a file name), so it
// never reaches the terminal raw: control and format characters are shown as escapes.
QString escaped(const QString &text);
// escaped() in double quotes, with any double quote inside escaped too.
QString quoted(const QString &text);

// The number of terminal columns text takes, as wcwidth() counts them: wide East Asian and
// emoji characters take two, combining marks none. Independent of the locale, which may not
// know UTF-8 on the embosser.
int displayWidth(const QString &text);
// text followed by spaces up to width columns.
QString padded(const QString &text, int width);

// One JSON object on one line. Text from the bus stays JSON text, but the characters that
// escaped() would escape are written as \u escapes, so that the line is as safe on a terminal.
QString jsonLine(const QJsonObject &object);

// A passkey as the remote device shows it: six digits, leading zeros kept.
QString passkeyText(uint passkey);

// A switch's state as the commands take and print it: "on" or "off".
QString onOffText(bool state);

// One line on standard output, flushed at once so that a pipe sees it as it happens.
void printLine(const QString &line);
// Text on standard output without a line end (a prompt), flushed.
void printPrompt(const QString &text);
// One line on standard error, after the program's name.
void printError(const QString &message);
