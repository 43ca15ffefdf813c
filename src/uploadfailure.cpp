/*
 * Gives the text of an upload failure from its row in kFailures, and lists the failures.
 */
#include "uploadfailure.h"

namespace uploadfailure {

QString message(UploadFailure failure, const QString &path)
{
    // failure must not be Count, which has no row.
    const Rule &rule = ruleOf(failure);
    return QLatin1String(rule.message) + (rule.withPath ? path : QString());
}

QList<UploadFailure> all()
{
    QList<UploadFailure> failures;
    for (const Rule &rule : kFailures)
        failures.append(rule.failure);
    return failures;
}

} // namespace uploadfailure
