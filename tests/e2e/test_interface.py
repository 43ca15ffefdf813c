"""The bus interface as shipped (packaging/com.sotrel.BluetoothAgent.xml, installed to
/usr/share/dbus-1/interfaces/) is what the running service introspects."""

import os
import xml.etree.ElementTree as ET

import harness

INTERFACE_FILE = os.path.join(harness.REPO_ROOT, 'packaging', 'com.sotrel.BluetoothAgent.xml')


def members(interface):
    """Each method and signal in order: kind, name, its arguments' attributes, its annotations."""
    return [(m.tag, m.get('name'),
             [dict(a.attrib) for a in m.findall('arg')],
             [dict(n.attrib) for n in m.findall('annotation')])
            for m in interface if m.tag in ('method', 'signal', 'property')]


def agent_interface(root):
    found = [i for i in root.findall('interface') if i.get('name') == harness.AGENT_IFACE]
    assert len(found) == 1, ET.tostring(root, encoding='unicode')
    return found[0]


def test_interface_file_is_what_the_service_introspects(service, bluez, ui):
    shipped = ET.parse(INTERFACE_FILE).getroot()
    assert [i.get('name') for i in shipped.findall('interface')] == [harness.AGENT_IFACE]
    running = ET.fromstring(str(ui.call('Introspect', interface='org.freedesktop.DBus.Introspectable')))
    assert members(agent_interface(shipped)) == members(agent_interface(running))
    assert [dict(n.attrib) for n in agent_interface(shipped).findall('annotation')] == \
        [dict(n.attrib) for n in agent_interface(running).findall('annotation')]
