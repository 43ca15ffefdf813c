#pragma once

#include <QString>
#include <QStringList>

// What the installed system bus policy says of the service, for a client the bus refused:
// which groups it admits. dbus-daemon reads the policy from the package's directory and from
// the administrator's /etc/dbus-1/system.d; both are looked in.
namespace buspolicy {

// The policy files looked in, in the order they are read.
QStringList files();

// The groups that one of files() lets send to the service, each named once, in file order.
QStringList admittedGroups(const QStringList &policyFiles);

} // namespace buspolicy
