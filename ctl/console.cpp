#include "console.h"

#include <QByteArray>
#include <QVector>

#include <cstdio>

namespace {
constexpr char kProgramName[] = "sotrel-agent-ctl";

bool mustEscape(const uint codePoint)
{
    switch (QChar::category(codePoint)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

QString escapedExcept(const QString &text, const uint quote)
{
    QString result;
    result.reserve(text.size());
    for (const uint c : text.toUcs4()) {
        if (c == '\\' || (quote != 0 && c == quote)) {
            result += QLatin1Char('\\');
            result += QChar(c);
        } else if (c == '\n') {
            result += QLatin1String("\\n");
        } else if (c == '\t') {
            result += QLatin1String("\\t");
        } else if (mustEscape(c)) {
            result += c < 0x100 ? QStringLiteral("\\x%1").arg(c, 2, 16, QLatin1Char('0'))
                : c < 0x10000   ? QStringLiteral("\\u%1").arg(c, 4, 16, QLatin1Char('0'))
                                : QStringLiteral("\\U%1").arg(c, 8, 16, QLatin1Char('0'));
        } else {
            result += QString::fromUcs4(&c, 1);
        }
    }
    return result;
}

void write(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}
} // namespace

QString escaped(const QString &text)
{
    return escapedExcept(text, 0);
}

QString quoted(const QString &text)
{
    return QLatin1Char('"') + escapedExcept(text, '"') + QLatin1Char('"');
}

QString passkeyText(uint passkey)
{
    return QStringLiteral("%1").arg(passkey, 6, 10, QLatin1Char('0'));
}

QString onOffText(bool state)
{
    return state ? QStringLiteral("on") : QStringLiteral("off");
}

void printLine(const QString &line)
{
    write(stdout, line + QLatin1Char('\n'));
}

void printPrompt(const QString &text)
{
    write(stdout, text);
}

void printError(const QString &message)
{
    write(stderr, QLatin1String(kProgramName) + QLatin1String(": ") + message + QLatin1Char('\n'));
}
