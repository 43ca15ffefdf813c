#pragma once

// BlueZ's names on the system bus, as several parts of the service address them.
namespace bluez {
constexpr char kService[] = "org.bluez";
constexpr char kAdapterPath[] = "/org/bluez/hci0";
constexpr char kDevicePathPrefix[] = "/org/bluez/hci0/dev_";
constexpr char kDeviceInterface[] = "org.bluez.Device1";
constexpr char kObjectManagerInterface[] = "org.freedesktop.DBus.ObjectManager";
constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";
} // namespace bluez
