/*
 * Judges a received file by its name alone: the text after the last dot is folded to lower case
 * and looked up in a fixed list.
 */
#include "typepolicy.h"

namespace {
// Only ASCII letters fold: another script's letters, or the Kelvin sign, never name an accepted
// extension.
QString asciiLower(QString text)
{
    for (QChar &c : text) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            c = QChar(c.unicode() + ('a' - 'A'));
    }
    return text;
}
} // namespace

TypePolicy::TypePolicy()
    : mExtensions({ QStringLiteral(".pdf"), QStringLiteral(".doc"), QStringLiteral(".docx"),
        QStringLiteral(".rtf"), QStringLiteral(".txt"), QStringLiteral(".brf"),
        QStringLiteral(".brl"), QStringLiteral(".bra"), QStringLiteral(".elpp"),
        QStringLiteral(".vdk"), QStringLiteral(".template") })
{
}

QString TypePolicy::spooledExtension(const QString &receivedName) const
{
    const int dot = receivedName.lastIndexOf(QLatin1Char('.'));
    // "SCAN0001.PDF" gives ".pdf"; a name without a dot, or ending in one, gives ".", which is not
    // in the list and so is refused.
    const QString extension
        = asciiLower(QLatin1Char('.') + (dot == -1 ? QString() : receivedName.mid(dot + 1)));
    return mExtensions.contains(extension) ? extension : QString();
}
