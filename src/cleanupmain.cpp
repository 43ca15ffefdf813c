#include "spoolcommit.h"

#include <QTextCodec>

// Run by systemd once the service has stopped: a stop while a document was being copied into the
// spool leaves the hidden copy there, and nothing else would remove it before the next start.
// The received document stays, and is spooled at the next start.
int main()
{
    // File names are UTF-8, as for the service.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    // Another copy of the service working in the directories keeps its files.
    SpoolCommit().removeLeftoversAfterStop();
    return 0;
}
