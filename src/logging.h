#pragma once

#include <QLoggingCategory>

// The service's logging categories, one per area, defined in logging.cpp. Each lets only
// critical messages through unless QT_LOGGING_RULES says otherwise.

// "BluetoothAgentDaemon": start-up, BlueZ coming and going, the adapter's preparation, the
// agent's registration, the lost bus, the dispatch of received files.
Q_DECLARE_LOGGING_CATEGORY(lcDaemon)
// "BluetoothPairingAgent": BlueZ's agent calls, the user's answers, the adapter switches.
Q_DECLARE_LOGGING_CATEGORY(lcAgent)
// "BluetoothFileMonitor": the file intake, watcher and uploader.
Q_DECLARE_LOGGING_CATEGORY(lcMonitor)
