"""The bus interfaces as shipped (packaging/com.sotrel.BluetoothAgent.xml and
com.sotrel.BluetoothAgent.PairingRequests1.xml, installed to /usr/share/dbus-1/interfaces/) are
what the running service introspects, each on its object."""

import os
import xml.etree.ElementTree as ET

import harness

INTERFACE_FILE = harness.AGENT_INTERFACE_FILE


def members(interface):
    """Each method and signal in order: kind, name, its arguments' attributes, its annotations."""
    return [(m.tag, m.get('name'),
             [dict(a.attrib) for a in m.findall('arg')],
             [dict(n.attrib) for n in m.findall('annotation')])
            for m in interface if m.tag in ('method', 'signal', 'property')]


def agent_interface(root, name=harness.AGENT_IFACE):
    found = [i for i in root.findall('interface') if i.get('name') == name]
    assert len(found) == 1, ET.tostring(root, encoding='unicode')
    return found[0]


def test_interface_file_is_what_the_service_introspects(service, bluez, ui):
    shipped = ET.parse(INTERFACE_FILE).getroot()
    assert [i.get('name') for i in shipped.findall('interface')] == [harness.AGENT_IFACE]
    running = ET.fromstring(str(ui.call('Introspect', interface='org.freedesktop.DBus.Introspectable')))
    assert members(agent_interface(shipped)) == members(agent_interface(running))
    assert [dict(n.attrib) for n in agent_interface(shipped).findall('annotation')] == \
        [dict(n.attrib) for n in agent_interface(running).findall('annotation')]
    # Nothing was added below it: the pairing requests live on an object of their own.
    assert running.findall('node') == []
    assert [i.get('name') for i in running.findall('interface')] == [
        harness.AGENT_IFACE, harness.PROPERTIES_IFACE, 'org.freedesktop.DBus.Introspectable',
        'org.freedesktop.DBus.Peer']


def test_requests_interface_file_is_what_the_service_introspects(service, bluez, bus):
    requests = harness.requests_ui(bus)
    try:
        running = ET.fromstring(str(requests.call('Introspect', interface='org.freedesktop.DBus.Introspectable')))
    finally:
        requests.close()
    shipped = ET.parse(harness.REQUESTS_INTERFACE_FILE).getroot()
    assert [i.get('name') for i in shipped.findall('interface')] == [harness.REQUESTS_IFACE]
    assert members(agent_interface(shipped, harness.REQUESTS_IFACE)) == \
        members(agent_interface(running, harness.REQUESTS_IFACE))
