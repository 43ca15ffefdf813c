/*
 * Collects from D-Bus policy files the groups allowed to send to the service. files() gives the
 * places to look; admittedGroups() streams through each file, remembering the group of the
 * enclosing policy element while it checks the allow elements inside.
 */
#include "buspolicy.h"

#include "busnames.h"

#include <QFile>
#include <QXmlStreamReader>

namespace buspolicy {

QStringList files()
{
    const QString name = agentbus::kServiceName + QLatin1String(".conf");
    return { QLatin1String("/etc/dbus-1/system.d/") + name,
        QLatin1String(SOTREL_DBUS_POLICY_DIR "/") + name };
}

QStringList admittedGroups(const QStringList &policyFiles)
{
    QStringList groups;
    for (const QString &path : policyFiles) {
        QFile file(path);
        // An absent or unreadable file simply adds no groups.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QXmlStreamReader xml(&file);
        QString group; // of the <policy> element being read
        // atEnd() also turns true on malformed XML, so groups found before the error are kept.
        while (!xml.atEnd()) {
            xml.readNext();
            if (xml.isStartElement() && xml.name() == QLatin1String("policy")) {
                // Without a group attribute this is empty, and the element's allow rules are
                // passed over.
                group = xml.attributes().value(QLatin1String("group")).toString();
            } else if (xml.isEndElement() && xml.name() == QLatin1String("policy")) {
                group.clear();
            } else if (xml.isStartElement() && xml.name() == QLatin1String("allow")
                && !group.isEmpty() && !groups.contains(group)
                && xml.attributes().value(QLatin1String("send_destination"))
                    == agentbus::kServiceName) {
                groups.append(group);
            }
        }
    }
    return groups;
}

} // namespace buspolicy
