"""The user interface's side of /BluetoothAgent: power, discoverability, devices, and the bus face."""

import xml.etree.ElementTree as ET

import dbus
import pytest

import harness

ADAPTER = harness.ADAPTER_PATH
IFACE = harness.ADAPTER_IFACE


def adapter_sets(bluez, name):
    return [args[2] for args in bluez.calls(ADAPTER, 'Set') if args[:2] == [IFACE, name]]


@pytest.mark.parametrize('powered', [True, False])
def test_get_power_reads_bluez_each_time(service, bluez, ui, powered):
    bluez.update_properties(ADAPTER, IFACE, {'Powered': dbus.Boolean(powered)})
    bluez.clear_calls(ADAPTER)
    assert ui.call('getPower') == powered
    assert ui.call('getPower') == powered
    assert [args for args in bluez.calls(ADAPTER, 'Get')] == [[IFACE, 'Powered']] * 2


def test_get_power_without_bluez_is_false(service, bluez, ui):
    bluez.stop()
    assert ui.call('getPower') == dbus.Boolean(False)


@pytest.mark.parametrize('state', [True, False])
def test_set_power_announces_the_accepted_state(service, bluez, ui, state):
    # Writing the value the adapter already has (True at start) still writes it.
    bluez.clear_calls(ADAPTER)
    assert ui.call('setPower', state) is None
    assert ui.wait_for_signal('PowerStateChanged').args == [state]
    assert adapter_sets(bluez, 'Powered') == [state]
    assert bluez.property(ADAPTER, IFACE, 'Powered') == state
    assert bluez.calls(ADAPTER, 'Get') == []  # not read back
    ui.assert_no_signal('PowerStateChanged')


def test_refused_set_power_says_nothing(service, bluez, ui):
    bluez.set_property_error(ADAPTER, 'Set', IFACE, 'Powered', 'org.bluez.Error.Busy', 'Busy')
    assert ui.call('setPower', False) is None
    ui.assert_no_signal('PowerStateChanged')
    assert bluez.property(ADAPTER, IFACE, 'Powered') == dbus.Boolean(True)


@pytest.mark.parametrize('mode', [True, False])
def test_set_discoverable(service, bluez, ui, mode):
    bluez.update_properties(ADAPTER, IFACE, {'Discoverable': dbus.Boolean(not mode)})
    assert ui.call('SetDiscoverable', mode) is None
    assert adapter_sets(bluez, 'Discoverable') == [mode]
    assert bluez.property(ADAPTER, IFACE, 'Discoverable') == mode


def test_refused_set_discoverable_is_ignored(service, bluez, ui):
    bluez.set_property_error(ADAPTER, 'Set', IFACE, 'Discoverable')
    assert ui.call('SetDiscoverable', True) is None
    assert adapter_sets(bluez, 'Discoverable') == [True]
    ui.assert_no_signal('PowerStateChanged')


@pytest.mark.parametrize('address, removed', [
    ('00:11:22:AA:BB:CC', '/org/bluez/hci0/dev_00_11_22_AA_BB_CC'),
    ('00:11:22:aa:bb:cc', '/org/bluez/hci0/dev_00_11_22_aa_bb_cc'),
    ('', '/org/bluez/hci0/dev_'),
    ('00_11', '/org/bluez/hci0/dev_00_11'),
    ('00:11/../x', None),
    ('00:11:22:33:44:5ä', None),
    ('00 11', None),
], ids=['upper', 'lower', 'empty', 'underscore', 'slash', 'non-ascii', 'space'])
def test_forget_device_removes_then_announces(service, bluez, ui, address, removed):
    ui.call('forgetDevice', address)
    assert ui.wait_for_signal('BluetoothDevices').args == [{}]
    calls = bluez.calls(ADAPTER, 'RemoveDevice')
    assert calls == ([[removed]] if removed else [])
    ui.assert_no_signal('BluetoothDevices')


def test_get_devices_with_empty_registry(service, bluez, ui):
    assert ui.call('getDevices') is None
    signal = ui.wait_for_signal('BluetoothDevices')
    assert signal.args == [{}] and signal.signature == 'a{sv}'
    ui.assert_no_signal('BluetoothDevices')


EXPECTED_METHODS = {
    'Release': [],
    'RequestPinCode': [(None, 's', 'out'), ('device', 'o', 'in')],
    'DisplayPinCode': [('device', 'o', 'in'), ('pincode', 's', 'in')],
    'RequestPasskey': [(None, 'i', 'out'), ('device', 'o', 'in')],
    'DisplayPasskey': [('device', 'o', 'in'), ('passkey', 'u', 'in'), ('entered', 'q', 'in')],
    'RequestConfirmation': [('device', 'o', 'in'), ('passkey', 'u', 'in')],
    'RequestAuthorization': [('device', 'o', 'in')],
    'AuthorizeService': [('device', 'o', 'in'), ('uuid', 's', 'in')],
    'Cancel': [],
    'SetDiscoverable': [('mode', 'b', 'in')],
    'userConfirmation': [('confirm', 'b', 'in')],
    'userSuppliedPin': [('confirm', 'b', 'in'), ('pin', 's', 'in')],
    'getPower': [(None, 'b', 'out')],
    'setPower': [('state', 'b', 'in')],
    'forgetDevice': [('btaddr', 's', 'in')],
    'getDevices': [],
}
EXPECTED_SIGNALS = {
    'TransferComplete': [('file', 's')],
    'ConnectionStatus': [('device', 's'), ('status', 'b')],
    'RequestUserPin': [],
    'RequestUserConfirmation': [('passkey', 'u')],
    'BluetoothDevices': [(None, 'a{sv}')],
    'PowerStateChanged': [('state', 'b')],
}


def test_introspection_shows_exactly_the_agent_interface(service, bluez, ui):
    xml = ui.call('Introspect', interface='org.freedesktop.DBus.Introspectable')
    root = ET.fromstring(str(xml))
    interfaces = {i.get('name'): i for i in root.findall('interface')}
    assert set(interfaces) - {harness.AGENT_IFACE} <= {
        'org.freedesktop.DBus.Introspectable', 'org.freedesktop.DBus.Peer', 'org.freedesktop.DBus.Properties'}
    agent = interfaces[harness.AGENT_IFACE]
    methods = {m.get('name'): [(a.get('name'), a.get('type'), a.get('direction')) for a in m.findall('arg')]
               for m in agent.findall('method')}
    signals = {s.get('name'): [(a.get('name'), a.get('type')) for a in s.findall('arg')]
               for s in agent.findall('signal')}
    assert methods == EXPECTED_METHODS
    assert [m.get('name') for m in agent.findall('method')] == list(EXPECTED_METHODS)
    assert signals == EXPECTED_SIGNALS
    assert agent.findall('property') == []
    assert root.findall('node') == []


@pytest.mark.parametrize('method, args, signature', [
    ('setPower', ('on',), 's'),
    ('userConfirmation', (), ''),
    ('getPower', (1,), 'u'),
])
def test_wrong_signature_is_unknown_method(service, bluez, ui, method, args, signature):
    with pytest.raises(dbus.exceptions.DBusException) as raised:
        ui.call(method, *args, signature=signature)
    assert raised.value.get_dbus_name() == 'org.freedesktop.DBus.Error.UnknownMethod'
