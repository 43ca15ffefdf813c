"""The names on the bus that the service uses, as the service's source names them
(src/busnames.h, and the interfaces' descriptions packaging/com.sotrel.BluetoothAgent.xml and
packaging/com.sotrel.BluetoothAgent.PairingRequests1.xml), so that the tests never write them a
second time."""

import os
import re
import xml.etree.ElementTree

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _read_busnames(path):
    """{namespace: {constant: value}} of the QStringLiteral constants of a header."""
    names = {}
    namespace = None
    with open(path, encoding='utf-8') as f:
        text = f.read()
    # A constant may be split over two lines by the formatter, before or after its "=".
    text = re.sub(r'\s*\n\s*=\s*|\s*=\s*\n\s*', ' = ', text)
    for line in text.splitlines():
        opened = re.match(r'namespace (\w+) \{', line)
        if opened:
            namespace = opened.group(1)
            continue
        constant = re.match(r'inline const QString (k\w+) = QStringLiteral\("([^"]*)"\);', line.strip())
        if constant and namespace:
            names.setdefault(namespace, {})[constant.group(1)] = constant.group(2)
    return names


_NAMES = _read_busnames(os.path.join(REPO_ROOT, 'src', 'busnames.h'))
AGENT_INTERFACE_FILE = os.path.join(REPO_ROOT, 'packaging', 'com.sotrel.BluetoothAgent.xml')
REQUESTS_INTERFACE_FILE = os.path.join(REPO_ROOT, 'packaging', 'com.sotrel.BluetoothAgent.PairingRequests1.xml')


def _interface_name(path):
    return xml.etree.ElementTree.parse(path).getroot().find('interface').get('name')

SERVICE_NAME = _NAMES['agentbus']['kServiceName']
AGENT_PATH = _NAMES['agentbus']['kObjectPath']
AGENT_IFACE = _interface_name(AGENT_INTERFACE_FILE)
REQUESTS_PATH = _NAMES['agentbus']['kRequestsPath']
REQUESTS_IFACE = _interface_name(REQUESTS_INTERFACE_FILE)
NO_SUCH_REQUEST = _NAMES['agentbus']['kNoSuchRequestError']
REQUEST_ENDED = _NAMES['agentbus']['kRequestEndedError']
WRONG_KIND = _NAMES['agentbus']['kWrongKindError']
BLUEZ_NAME = _NAMES['bluez']['kService']
AGENT_MANAGER_PATH = _NAMES['bluez']['kAgentManagerPath']
AGENT_MANAGER_IFACE = _NAMES['bluez']['kAgentManagerInterface']
ADAPTER_PATH = _NAMES['bluez']['kAdapterPath']
ADAPTER_IFACE = _NAMES['bluez']['kAdapterInterface']
DEVICE_IFACE = _NAMES['bluez']['kDeviceInterface']
PROPERTIES_IFACE = _NAMES['dbus']['kPropertiesInterface']
REJECTED = _NAMES['bluez']['kRejectedError']
BUSY = _NAMES['bluez']['kBusyError']
OBEX_NAME = _NAMES['obex']['kService']
OBEX_SESSION_IFACE = _NAMES['obex']['kSessionInterface']
OBEX_TRANSFER_IFACE = _NAMES['obex']['kTransferInterface']
OBEX_SERVER_PATH_PREFIX = _NAMES['obex']['kServerPathPrefix']
OBEX_MANAGER_PATH = _NAMES['obex']['kObjectManagerPath']
