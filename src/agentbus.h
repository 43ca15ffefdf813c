#pragma once

// Where the service is found on the system bus: the service and its command-line client both
// take the names from here.
namespace agentbus {
constexpr char kServiceName[] = "com.sotrel.BluetoothAgent";
constexpr char kObjectPath[] = "/BluetoothAgent";
constexpr char kInterface[] = "org.bluez.Agent1";
} // namespace agentbus
