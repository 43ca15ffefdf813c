/*
 * Prepares text for the terminal and writes it. Escaping and width work on whole code points,
 * taken from toUcs4(), so that a character outside the 16-bit range counts once and not as two
 * surrogates. mustEscape() makes the choice for both terminal text and JSON, which then write
 * their escapes differently. The print functions end in write(), which encodes as UTF-8 and
 * flushes.
 */
#include "console.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QVector>

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {
constexpr char kProgramName[] = "sotrel-agent-ctl";

// Covers more than control characters: format characters include the bidirectional overrides,
// which can reorder what a terminal shows, and unassigned or private-use ones have no agreed
// appearance.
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
        // The backslash is doubled so that the result stays unambiguous: a backslash and an n in
        // the text show as \\n, a real newline as \n. A quote of 0 means that no quotation mark is
        // escaped.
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

// Both ends are included. The table of these below must stay in ascending order without overlaps,
// because columnsOf() does a binary search in it.
struct Range {
    uint first;
    uint last;
};

// Characters a terminal shows two columns wide (East Asian Wide and Fullwidth, and the emoji
// shown as such), as glibc's wcwidth() counts them.
constexpr Range kWide[] = {
    { 0x1100, 0x115F },
    { 0x231A, 0x231B },
    { 0x2329, 0x232A },
    { 0x23E9, 0x23EC },
    { 0x23F0, 0x23F0 },
    { 0x23F3, 0x23F3 },
    { 0x25FD, 0x25FE },
    { 0x2614, 0x2615 },
    { 0x2648, 0x2653 },
    { 0x267F, 0x267F },
    { 0x2693, 0x2693 },
    { 0x26A1, 0x26A1 },
    { 0x26AA, 0x26AB },
    { 0x26BD, 0x26BE },
    { 0x26C4, 0x26C5 },
    { 0x26CE, 0x26CE },
    { 0x26D4, 0x26D4 },
    { 0x26EA, 0x26EA },
    { 0x26F2, 0x26F3 },
    { 0x26F5, 0x26F5 },
    { 0x26FA, 0x26FA },
    { 0x26FD, 0x26FD },
    { 0x2705, 0x2705 },
    { 0x270A, 0x270B },
    { 0x2728, 0x2728 },
    { 0x274C, 0x274C },
    { 0x274E, 0x274E },
    { 0x2753, 0x2755 },
    { 0x2757, 0x2757 },
    { 0x2795, 0x2797 },
    { 0x27B0, 0x27B0 },
    { 0x27BF, 0x27BF },
    { 0x2B1B, 0x2B1C },
    { 0x2B50, 0x2B50 },
    { 0x2B55, 0x2B55 },
    { 0x2E80, 0x303E },
    { 0x3041, 0x33FF },
    { 0x3400, 0x4DBF },
    { 0x4E00, 0x9FFF },
    { 0xA000, 0xA4CF },
    { 0xA960, 0xA97F },
    { 0xAC00, 0xD7A3 },
    { 0xF900, 0xFAFF },
    { 0xFE10, 0xFE19 },
    { 0xFE30, 0xFE6F },
    { 0xFF00, 0xFF60 },
    { 0xFFE0, 0xFFE6 },
    { 0x16FE0, 0x16FE4 },
    { 0x17000, 0x18CFF },
    { 0x1B000, 0x1B2FF },
    { 0x1F004, 0x1F004 },
    { 0x1F0CF, 0x1F0CF },
    { 0x1F18E, 0x1F18E },
    { 0x1F191, 0x1F19A },
    { 0x1F200, 0x1F202 },
    { 0x1F210, 0x1F23B },
    { 0x1F240, 0x1F248 },
    { 0x1F250, 0x1F251 },
    { 0x1F260, 0x1F265 },
    { 0x1F300, 0x1F320 },
    { 0x1F32D, 0x1F335 },
    { 0x1F337, 0x1F37C },
    { 0x1F37E, 0x1F393 },
    { 0x1F3A0, 0x1F3CA },
    { 0x1F3CF, 0x1F3D3 },
    { 0x1F3E0, 0x1F3F0 },
    { 0x1F3F4, 0x1F3F4 },
    { 0x1F3F8, 0x1F43E },
    { 0x1F440, 0x1F440 },
    { 0x1F442, 0x1F4FC },
    { 0x1F4FF, 0x1F53D },
    { 0x1F54B, 0x1F54E },
    { 0x1F550, 0x1F567 },
    { 0x1F57A, 0x1F57A },
    { 0x1F595, 0x1F596 },
    { 0x1F5A4, 0x1F5A4 },
    { 0x1F5FB, 0x1F64F },
    { 0x1F680, 0x1F6C5 },
    { 0x1F6CC, 0x1F6CC },
    { 0x1F6D0, 0x1F6D2 },
    { 0x1F6D5, 0x1F6D7 },
    { 0x1F6EB, 0x1F6EC },
    { 0x1F6F4, 0x1F6FC },
    { 0x1F7E0, 0x1F7EB },
    { 0x1F90C, 0x1F93A },
    { 0x1F93C, 0x1F945 },
    { 0x1F947, 0x1F9FF },
    { 0x1FA70, 0x1FAFF },
    { 0x20000, 0x2FFFD },
    { 0x30000, 0x3FFFD },
};

int columnsOf(const uint c)
{
    // Zero-width characters are sorted out first because some lie inside the wide ranges: U+3099,
    // a combining mark, is within 0x3041 to 0x33FF but takes no column.
    switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_Enclosing:
    case QChar::Other_Format:
        return 0;
    default:
        break;
    }
    // Hangul medial vowels and final consonants join the syllable before them.
    if (c >= 0x1160 && c <= 0x11FF)
        return 0;
    const Range *end = std::end(kWide);
    // Finds the first range that does not end before c, so only its start is left to test. U+2615
    // lands in 0x2614 to 0x2615 and gives 2; U+2616 lands on 0x2648 to 0x2653, lies before its
    // start and gives 1.
    const Range *range = std::lower_bound(
        std::begin(kWide), end, c, [](const Range &r, uint v) { return r.last < v; });
    return range != end && c >= range->first ? 2 : 1;
}

void write(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    // Flushed each time, so that a prompt without a newline appears before input is awaited and a
    // reader on a pipe gets each line at once.
    std::fflush(stream);
}
} // namespace

QString escaped(const QString &text)
{
    return escapedExcept(text, 0);
}

QString quoted(const QString &text)
{
    // Quotation marks inside are escaped as well, so the closing one cannot be mistaken: a"b
    // becomes "a\"b".
    return QLatin1Char('"') + escapedExcept(text, '"') + QLatin1Char('"');
}

int displayWidth(const QString &text)
{
    int width = 0;
    for (const uint c : text.toUcs4())
        width += columnsOf(c);
    return width;
}

QString padded(const QString &text, int width)
{
    // Counts columns, not characters: three Chinese characters take 6, so a width of 8 adds two
    // spaces. Text already wider is returned whole, not cut.
    return text + QString(std::max(0, width - displayWidth(text)), QLatin1Char(' '));
}

QString jsonLine(const QJsonObject &object)
{
    // The compact form has no line breaks, and those within strings are escaped, so an object
    // stays on one line.
    const QString text = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    QString result;
    result.reserve(text.size());
    for (const uint c : text.toUcs4()) {
        // ASCII is kept as the JSON writer left it, its own escapes included.
        if (c < 0x80 || !mustEscape(c)) {
            result += QString::fromUcs4(&c, 1);
            continue;
        }
        for (const QChar unit : QString::fromUcs4(&c, 1))
            result += QStringLiteral("\\u%1").arg(unit.unicode(), 4, 16, QLatin1Char('0'));
    }
    return result;
}

QString passkeyText(uint passkey)
{
    // Padded with zeros to six digits, so 42 shows as 000042.
    return QStringLiteral("%1").arg(passkey, 6, 10, QLatin1Char('0'));
}

QString onOffText(bool state)
{
    // onOffError() accepts these same words on the command line, so changing them changes the
    // input as well as the output.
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
