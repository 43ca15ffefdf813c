#pragma once

#include <QString>
#include <QStringList>

// Which received files the print spool takes: those whose name ends in one of the accepted
// extensions, in any case of its ASCII letters, as scanners and phones write them
// ("SCAN0001.PDF"). The spooled name carries the extension in lower case, so the spooler sees
// the names it always has.
class TypePolicy {
public:
    TypePolicy();

    // The extension, with its leading dot and in lower case, that the spooled file of a received
    // name carries; empty when the name's type is refused. The extension is the part of the name
    // after its last dot (a name without a dot has none).
    QString spooledExtension(const QString &receivedName) const;

private:
    // The accepted extensions, each with its leading dot, in lower case.
    const QStringList mExtensions;
};
