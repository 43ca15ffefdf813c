/*
 * Defines the log categories; debug, info and warning lines start disabled.
 */
#include "logging.h"

Q_LOGGING_CATEGORY(lcDaemon, "BluetoothAgentDaemon", QtCriticalMsg)
Q_LOGGING_CATEGORY(lcAgent, "BluetoothPairingAgent", QtCriticalMsg)
Q_LOGGING_CATEGORY(lcMonitor, "BluetoothFileMonitor", QtCriticalMsg)
