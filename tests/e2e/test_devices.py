"""Device tracking: the registry of BlueZ's devices, the announced device list, connection reports."""

import dbus
import pytest

import harness

DEVICE = harness.DEVICE_IFACE
ADAPTER = harness.ADAPTER_PATH
PHONE = '00:11:22:33:44:55'
TABLET = 'AA:BB:CC:DD:EE:01'
LAPTOP = '5C:F3:70:00:00:02'
PHONE_PATH = harness.device_path(PHONE)
TABLET_PATH = harness.device_path(TABLET)
LAPTOP_PATH = harness.device_path(LAPTOP)
NON_DEVICE_PATHS = {'A': '/org/bluez/hci0/A', 'B': '/org/bluez/hci0/B'}


def announced(ui):
    """Ask for the device list; return it after checking it came exactly once and before the reply."""
    ui.call_async('getDevices').wait()
    signals = ui.take_signals('BluetoothDevices')
    assert len(signals) == 1, signals
    ui.assert_no_signal('BluetoothDevices')
    assert signals[0].signature == 'a{sv}'
    devs = signals[0].args[0]
    assert all(isinstance(address, dbus.String) for address in devs.values()), devs
    return {str(alias): str(address) for alias, address in devs.items()}


def quiet_device(bluez, path, alias='Phone', paired=True, connected=False):
    """A device object that BlueZ has not announced (yet)."""
    bluez.add_object(path, DEVICE, {'Alias': alias, 'Paired': dbus.Boolean(paired),
                                    'Connected': dbus.Boolean(connected)})


def connection_reports(ui):
    ui.barrier()
    return [s.args for s in ui.take_signals('ConnectionStatus')]


def start(service, bluez):
    service.start()
    service.wait_started(bluez)


# --------------------------------------------------------------------------- devices known at start

@pytest.mark.bluez(devices=[
    {'address': PHONE, 'alias': 'Phone', 'paired': True},
    {'address': TABLET, 'alias': 'Tablet', 'paired': True, 'connected': True},
    {'address': LAPTOP, 'alias': 'Laptop', 'connected': True},
])
def test_known_devices_are_watched_and_registered_without_a_word(service, bluez, ui):
    ui.barrier()
    assert ui.take_signals('BluetoothDevices') == []
    assert ui.take_signals('ConnectionStatus') == []
    assert len(bluez.calls('/', 'GetManagedObjects')) == 1
    for path in (PHONE_PATH, TABLET_PATH, LAPTOP_PATH):
        assert bluez.calls(path, 'Get') == [], path   # the scan reads no property

    for path, alias in ((PHONE_PATH, 'Phone'), (TABLET_PATH, 'Tablet'), (LAPTOP_PATH, 'Laptop')):
        bluez.properties_changed(path, DEVICE, {'Connected': dbus.Boolean(True)})
        assert ui.wait_for_signal('ConnectionStatus').args == [alias, True]
    assert announced(ui) == {'Phone': PHONE, 'Tablet': TABLET}


@pytest.mark.parametrize('path, address', [
    ('/org/bluez/hci0/dev_12_34', '12:34'),
    ('/org/bluez/hci0/dev_ab_Cd_EF', 'ab:Cd:EF'),
    ('/org/bluez/hci0/dev_AA_BB/sep_12_34', '12:34'),
    ('/org/devices/x_1', ''),
    ('/org/bluez/hci0/Dev_12_34', None),
    ('/org/bluez/hci0/node_12_34', None),
], ids=['device', 'letter case kept', 'below a device', 'short last part', 'Dev', 'no dev'])
@pytest.mark.service(start=False)
def test_start_up_scan_takes_every_path_containing_dev(service, bluez, ui, path, address):
    # The address is what follows the four characters after the path's last slash.
    quiet_device(bluez, path, alias='Thing')
    start(service, bluez)
    assert announced(ui) == ({} if address is None else {'Thing': address})
    bluez.properties_changed(path, DEVICE, {'Connected': dbus.Boolean(True)})
    assert connection_reports(ui) == ([] if address is None else [['Thing', True]])


@pytest.mark.parametrize('replacement', [
    ('', 'a{oa{sa{sv}}}', "raise dbus.exceptions.DBusException('Not Ready', name='org.bluez.Error.NotReady')"),
    ('', 'a{sv}', 'ret = {}'),
], ids=['error reply', 'reply of another type'])
@pytest.mark.bluez(devices=[{'address': PHONE, 'alias': 'Phone', 'paired': True}])
@pytest.mark.service(start=False)
def test_failed_start_up_scan_leaves_the_registry_empty(service, bluez, ui, replacement):
    bluez.replace_method('/', 'org.freedesktop.DBus.ObjectManager', 'GetManagedObjects', *replacement)
    start(service, bluez)
    assert len(bluez.calls('/', 'GetManagedObjects')) == 1
    assert service.messages() == []
    assert announced(ui) == {}
    bluez.properties_changed(PHONE_PATH, DEVICE, {'Connected': dbus.Boolean(True)})
    assert connection_reports(ui) == []
    # Devices that arrive later are tracked as usual.
    bluez.add_device(TABLET, 'Tablet')
    assert ui.wait_for_signal('ConnectionStatus').args == ['Tablet', False]
    bluez.pair_device(TABLET)
    assert announced(ui) == {'Tablet': TABLET}


# --------------------------------------------------------------------------- devices that arrive

@pytest.mark.parametrize('interfaces, kind', [
    ([DEVICE], 'device'),
    ([DEVICE, 'org.bluez.MediaControl1', 'org.freedesktop.DBus.Properties'], 'device'),
    (['org.bluez.Battery1', DEVICE], 'other'),
    (['org.bluez.device1'], 'other'),
    ([harness.ADAPTER_IFACE], 'other'),
    ([], 'ignored'),
], ids=['Device1', 'Device1 first', 'Battery1 first', 'device1', 'Adapter1', 'no interface'])
def test_what_an_interfaces_added_event_is_taken_for(service, bluez, ui, interfaces, kind):
    quiet_device(bluez, PHONE_PATH)
    bluez.interfaces_added(PHONE_PATH, {name: {} for name in interfaces})
    ui.barrier()
    assert [s.args for s in ui.take_signals('ConnectionStatus')] == ([['Phone', False]] if kind == 'device' else [])
    # A non-device event announces the list, which does not hold the object.
    assert [s.args for s in ui.take_signals('BluetoothDevices')] == ([[{}]] if kind == 'other' else [])

    bluez.properties_changed(PHONE_PATH, DEVICE, {'Connected': dbus.Boolean(True)})
    assert connection_reports(ui) == ([['Phone', True]] if kind == 'device' else [])
    assert announced(ui) == ({'Phone': PHONE} if kind == 'device' else {})


@pytest.mark.parametrize('connected', [False, True])
def test_arriving_device_is_reported_at_once_and_listed_only_when_asked(service, bluez, ui, connected):
    quiet_device(bluez, PHONE_PATH, connected=connected)
    bluez.interfaces_added(PHONE_PATH, {DEVICE: {'Alias': 'Phone', 'Paired': dbus.Boolean(True)}})
    assert ui.wait_for_signal('ConnectionStatus').args == ['Phone', connected]
    ui.assert_no_signal('BluetoothDevices')
    assert announced(ui) == {'Phone': PHONE}


# Steps: A/B non-device event for that path, eA/eB the same path with no interface,
# d a new device, get the user interface asking for the list.
@pytest.mark.parametrize('steps, announcements', [
    ('A', 1),
    ('A A', 1),
    ('A B A', 3),
    ('A B B A', 3),
    ('A d A', 1),
    ('A d B d A', 3),
    ('A eB A', 1),
    ('eA A', 1),
    ('A get A', 2),
])
def test_non_device_events_announce_unless_their_path_repeats(service, bluez, ui, steps, announcements):
    for number, step in enumerate(steps.split()):
        if step == 'd':
            bluez.add_device(f'00:00:00:00:00:{number:02X}', f'Device {number}')
            ui.wait_for_signal('ConnectionStatus')
        elif step == 'get':
            ui.call('getDevices')
        elif step.startswith('e'):
            bluez.interfaces_added(NON_DEVICE_PATHS[step[1:]], {})
        else:
            bluez.interfaces_added(NON_DEVICE_PATHS[step], {'org.bluez.Battery1': {'Percentage': dbus.Byte(80)}})
    ui.barrier()
    assert len(ui.take_signals('BluetoothDevices')) == announcements


@pytest.mark.parametrize('bluez, adds', [
    ({}, 2),
    ({}, 3),
    ({}, 30),
    ({'devices': [{'address': PHONE, 'alias': 'Phone', 'paired': True}]}, 1),
    ({'devices': [{'address': PHONE, 'alias': 'Phone', 'paired': True}]}, 30),
], indirect=['bluez'], ids=['added twice', 'added three times', 'added 30 times', 'known, then added',
                            'known, then added 30 times'])
def test_a_path_announced_again_reports_each_change_once(service, bluez, ui, adds):
    if not bluez.options.get('devices'):
        quiet_device(bluez, PHONE_PATH)
    for _ in range(adds):
        bluez.interfaces_added(PHONE_PATH, {DEVICE: {}})
        assert ui.wait_for_signal('ConnectionStatus').args == ['Phone', False]
    for connected in (True, False, True):
        bluez.properties_changed(PHONE_PATH, DEVICE, {'Connected': dbus.Boolean(connected)})
        assert connection_reports(ui) == [['Phone', connected]]
    assert announced(ui) == {'Phone': PHONE}


@pytest.mark.bluez(devices=[{'address': PHONE, 'alias': 'Phone', 'paired': True}])
def test_registering_an_address_again_replaces_its_path(service, bluez, ui):
    bluez.mock('AddAdapter', 'ss', 'hci1', 'Second')
    ui.wait_for_signal('BluetoothDevices')   # a new adapter is a non-device event
    other_path = bluez.add_device(PHONE, 'Phone on hci1', adapter='hci1')
    assert ui.wait_for_signal('ConnectionStatus').args == ['Phone on hci1', False]
    bluez.pair_device(PHONE, adapter='hci1')
    bluez.clear_calls(PHONE_PATH)
    bluez.clear_calls(other_path)
    assert announced(ui) == {'Phone on hci1': PHONE}
    assert bluez.calls(PHONE_PATH, 'Get') == []
    assert bluez.calls(other_path, 'Get') == [[DEVICE, 'Paired'], [DEVICE, 'Alias']]


# --------------------------------------------------------------------------- the announced list

@pytest.mark.parametrize('bluez, expected', [
    ({'devices': [{'address': LAPTOP, 'alias': 'Laptop', 'connected': True}]}, {}),
    ({'devices': [{'address': PHONE, 'alias': 'Phone', 'paired': True},
                  {'address': LAPTOP, 'alias': 'Laptop', 'connected': True}]}, {'Phone': PHONE}),
    ({'devices': [{'address': PHONE, 'alias': 'Phone', 'paired': True},
                  {'address': TABLET, 'alias': 'Tablet', 'paired': True, 'connected': True},
                  {'address': LAPTOP, 'alias': 'Laptop', 'paired': True}]},
     {'Phone': PHONE, 'Tablet': TABLET, 'Laptop': LAPTOP}),
    ({'devices': [{'address': TABLET, 'alias': 'Phone', 'paired': True},
                  {'address': PHONE, 'alias': 'Phone', 'paired': True},
                  {'address': LAPTOP, 'alias': 'Phone', 'paired': True}]}, {'Phone': TABLET}),
], indirect=['bluez'], ids=['unpaired only', 'paired and unpaired', 'three paired', 'one alias thrice'])
def test_list_holds_the_paired_devices_by_alias(service, bluez, ui, expected):
    assert announced(ui) == expected
    assert announced(ui) == expected   # every call announces


def remove_from_bluez(bluez, path):
    bluez.call(ADAPTER, harness.ADAPTER_IFACE, 'RemoveDevice', 'o', path)


@pytest.mark.parametrize('change, expected', [
    (lambda bluez: bluez.pair_device(PHONE), {'Phone': PHONE, 'Tablet': TABLET}),
    (lambda bluez: bluez.update_properties(TABLET_PATH, DEVICE, {'Alias': 'Renamed'}), {'Renamed': TABLET}),
    (lambda bluez: bluez.update_properties(TABLET_PATH, DEVICE, {'Paired': dbus.Boolean(False)}), {}),
    (lambda bluez: remove_from_bluez(bluez, TABLET_PATH), {}),
    (lambda bluez: bluez.set_property_error(TABLET_PATH, 'Get', DEVICE, 'Paired'), {}),
    (lambda bluez: bluez.set_property_error(TABLET_PATH, 'Get', DEVICE, 'Alias'), {'': TABLET}),
], ids=['paired', 'renamed', 'unpaired', 'gone from BlueZ', 'Paired unreadable', 'Alias unreadable'])
@pytest.mark.bluez(devices=[{'address': PHONE, 'alias': 'Phone'}, {'address': TABLET, 'alias': 'Tablet', 'paired': True}])
def test_list_shows_the_devices_as_they_are_when_asked(service, bluez, ui, change, expected):
    change(bluez)
    assert announced(ui) == expected


@pytest.mark.parametrize('address, removed, expected', [
    (TABLET, TABLET_PATH, {'Phone': PHONE}),
    (TABLET.lower(), harness.device_path(TABLET.lower()), {'Phone': PHONE, 'Tablet': TABLET}),
    ('00:00:00:00:00:00', harness.device_path('00:00:00:00:00:00'), {'Phone': PHONE, 'Tablet': TABLET}),
    ('00-11-22-33-44-55', None, {'Phone': PHONE, 'Tablet': TABLET}),
], ids=['known', 'known in lower case', 'unknown', 'not a path'])
@pytest.mark.bluez(devices=[{'address': PHONE, 'alias': 'Phone', 'paired': True},
                            {'address': TABLET, 'alias': 'Tablet', 'paired': True}])
def test_forget_device_then_announces_what_is_left(service, bluez, ui, address, removed, expected):
    ui.call('forgetDevice', address)
    assert [args for args in bluez.calls(ADAPTER, 'RemoveDevice')] == ([[removed]] if removed else [])
    signal = ui.wait_for_signal('BluetoothDevices')
    ui.assert_no_signal('BluetoothDevices')
    assert dict(signal.args[0]) == expected
    assert announced(ui) == expected


@pytest.mark.bluez(devices=[{'address': PHONE, 'alias': 'Phone', 'paired': True},
                            {'address': TABLET, 'alias': 'Tablet', 'paired': True}],
                   remove_device_reply_first=True)
def test_a_device_removed_is_left_out_before_bluez_tells_of_it(service, bluez, ui):
    ui.call('forgetDevice', TABLET)
    assert dict(ui.wait_for_signal('BluetoothDevices').args[0]) == {'Phone': PHONE}
    # BlueZ has answered but still holds the device, paired.
    assert bluez.property(TABLET_PATH, DEVICE, 'Paired')
    assert announced(ui) == {'Phone': PHONE}
    bluez.mock('FinishRemoval', 'o', TABLET_PATH)
    assert announced(ui) == {'Phone': PHONE}
    # A device that comes back is a device like any other.
    bluez.add_device(TABLET, 'Tablet')
    bluez.pair_device(TABLET)
    assert announced(ui) == {'Phone': PHONE, 'Tablet': TABLET}


# --------------------------------------------------------------------------- connection reports

@pytest.mark.parametrize('interface, changes, report', [
    (DEVICE, {'Connected': True}, ['Phone', True]),
    (DEVICE, {'Connected': False}, ['Phone', False]),
    (DEVICE, {'Connected': True, 'Paired': True}, ['Phone', True]),
    (DEVICE, {'Alias': 'Phone 2', 'Connected': True}, None),
    (DEVICE, {'Blocked': False, 'Connected': True}, None),
    (DEVICE, {'Paired': True}, None),
    (DEVICE, {}, None),
    ('org.bluez.MediaControl1', {'Connected': True}, ['Phone', True]),
], ids=['connected', 'disconnected', 'with Paired', 'with Alias', 'with Blocked', 'Paired only',
        'only invalidated', 'other interface'])
@pytest.mark.bluez(devices=[{'address': PHONE, 'alias': 'Phone', 'paired': True}])
def test_a_change_counts_when_its_first_property_is_connected(service, bluez, ui, interface, changes, report):
    changes = {name: dbus.Boolean(value) if isinstance(value, bool) else value for name, value in changes.items()}
    bluez.properties_changed(PHONE_PATH, interface, changes, invalidated=[] if changes else ['Connected'])
    assert connection_reports(ui) == ([report] if report else [])


@pytest.mark.parametrize('prepare, name', [
    (lambda bluez: bluez.update_properties(PHONE_PATH, DEVICE, {'Alias': 'Renamed'}), 'Renamed'),
    (lambda bluez: bluez.set_property_error(PHONE_PATH, 'Get', DEVICE, 'Alias'), ''),
], ids=['renamed', 'Alias unreadable'])
@pytest.mark.bluez(devices=[{'address': PHONE, 'alias': 'Phone', 'paired': True}])
def test_a_connection_report_names_the_device_as_it_is_then(service, bluez, ui, prepare, name):
    prepare(bluez)
    bluez.update_properties(PHONE_PATH, DEVICE, {'Connected': dbus.Boolean(True)})
    assert connection_reports(ui) == [[name, True]]


def test_a_phone_appears_pairs_connects_disconnects_and_is_forgotten(service, bluez, ui):
    path = bluez.add_device(PHONE, 'Phone')
    assert ui.wait_for_signal('ConnectionStatus').args == ['Phone', False]
    assert announced(ui) == {}
    bluez.pair_device(PHONE)
    assert announced(ui) == {'Phone': PHONE}
    bluez.call(path, DEVICE, 'Connect')
    assert ui.wait_for_signal('ConnectionStatus').args == ['Phone', True]
    bluez.call(path, DEVICE, 'Disconnect')
    assert ui.wait_for_signal('ConnectionStatus').args == ['Phone', False]
    ui.call('forgetDevice', PHONE)
    assert ui.wait_for_signal('BluetoothDevices').args == [{}]
    # It comes back: watched again, listed again once paired.
    bluez.add_device(PHONE, 'Phone')
    assert ui.wait_for_signal('ConnectionStatus').args == ['Phone', False]
    bluez.pair_device(PHONE)
    assert announced(ui) == {'Phone': PHONE}
    assert connection_reports(ui) == []
