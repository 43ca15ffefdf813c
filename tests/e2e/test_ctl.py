"""The command-line client, sotrel-agent-ctl, against the running service on the test bench."""

import os
import re
import signal

import dbus
import pytest

import bench
from ctl import STAMP, Ctl, run

ADAPTER = bench.ADAPTER_PATH
ADAPTER_IFACE = bench.ADAPTER_IFACE
PHONE = '00:11:22:33:44:55'
TABLET = 'AA:BB:CC:DD:EE:01'
LAPTOP = '0A:0B:0C:0D:0E:0F'
COMMANDS = ['power', 'discoverable', 'devices', 'forget', 'monitor', 'pair']
NOT_RUNNING = 'sotrel-agent-ctl: the Bluetooth agent service (com.sotrel.BluetoothAgent) is not running\n'
WAITING = 'Waiting for pairing requests; Ctrl-C ends.'
CONFIRM_PROMPT = r'does the device show the passkey {}\? \[y/n\] '
PIN_PROMPT = r'PIN for the device \(1 to 16 characters; an empty line refuses\): '


def adapter_sets(bluez, name):
    return [args[2] for args in bluez.calls(ADAPTER, 'Set') if args[:2] == [ADAPTER_IFACE, name]]


# --------------------------------------------------------------------------- usage

@pytest.mark.parametrize('args, message', [
    ([], 'no command given'),
    (['frobnicate'], 'unknown command "frobnicate"'),
    (['power', 'maybe'], 'power takes on or off, not "maybe"'),
    (['power', 'on', 'off'], 'too many arguments for power'),
    (['discoverable'], 'discoverable needs more arguments'),
    (['discoverable', 'ON'], 'discoverable takes on or off, not "ON"'),
    (['devices', 'extra'], 'too many arguments for devices'),
    (['devices', '--timeout', '0'], '--timeout takes a number of seconds'),
    (['devices', '--timeout=soon'], '--timeout takes a number of seconds'),
    (['devices', '--timeout'], '--timeout takes a number of seconds'),
    (['forget'], 'forget needs more arguments'),
    (['monitor', '--yes'], 'unknown option "--yes" for monitor'),
    (['pair', '--timeout', '3'], 'unknown option "--timeout" for pair'),
    (['help', 'frobnicate'], 'no help for "frobnicate"'),
])
def test_bad_usage_exits_with_2_before_any_call(bus, args, message):
    # No service is on the bus: a call would end with 1, not 2.
    status, out, err = run(*args)
    assert (status, out) == (2, '')
    assert err.startswith(f'sotrel-agent-ctl: {message}')
    assert err.splitlines()[-1].startswith("sotrel-agent-ctl: try 'sotrel-agent-ctl")


@pytest.mark.parametrize('address', [
    '00:11:22:33:44', '00:11:22:33:44:55:66', '00:11:22:33:44:5G', '00-11-22-33-44-55',
    '0:11:22:33:44:55', ' 00:11:22:33:44:55', '00:11:22:33:44:55\n', '', '../../../x',
    '/org/bluez/hci0/dev_00_11_22_33_44_55', '００:11:22:33:44:55',
])
@pytest.mark.bluez(devices=[{'address': PHONE, 'alias': 'Phone', 'paired': True}])
def test_forget_refuses_what_is_not_an_address(service, bluez, ui, address):
    bluez.clear_calls(ADAPTER)
    status, out, err = run('forget', address)
    assert status == 2
    assert err.startswith('sotrel-agent-ctl: not a Bluetooth address: "')
    assert len(err.splitlines()) == 2   # the address is escaped onto its line
    ui.assert_no_signal('BluetoothDevices')
    assert bluez.calls(ADAPTER, 'RemoveDevice') == []


@pytest.mark.parametrize('args', [[c, '--help'] for c in COMMANDS] + [['help', c] for c in COMMANDS])
def test_help_of_each_command(args):
    status, out, err = run(*args, env={'DBUS_SYSTEM_BUS_ADDRESS': 'unix:path=/nonexistent'})
    assert (status, err) == (0, '')
    command = args[0] if args[0] != 'help' else args[1]
    assert out.startswith(f'Usage: sotrel-agent-ctl {command}')


@pytest.mark.parametrize('args', [['--help'], ['-h'], ['help']])
def test_general_help_lists_every_command(args):
    status, out, err = run(*args, env={'DBUS_SYSTEM_BUS_ADDRESS': 'unix:path=/nonexistent'})
    assert (status, err) == (0, '')
    listed = [line.split()[0] for line in out.split('Commands:\n')[1].split('\n\n')[0].splitlines()]
    assert listed == COMMANDS


# --------------------------------------------------------------------------- no service, no bus

@pytest.mark.parametrize('args', [['power'], ['power', 'on'], ['discoverable', 'off'], ['devices'],
                                  ['forget', PHONE], ['monitor'], ['pair'], ['pair', '--yes']])
def test_a_service_not_on_the_bus_is_one_line(bus, args):
    status, out, err = run(*args, stdin='null')
    assert (status, out, err) == (1, '', NOT_RUNNING)


def test_no_system_bus_is_one_line():
    status, out, err = run('power', env={'DBUS_SYSTEM_BUS_ADDRESS': 'unix:path=/nonexistent/bus'})
    assert (status, out) == (1, '')
    assert re.fullmatch(r'sotrel-agent-ctl: cannot connect to the system bus: .*/nonexistent/bus.*\n', err)


# --------------------------------------------------------------------------- power and discoverability

@pytest.mark.parametrize('bluez, shown', [({'powered': True}, 'on\n'), ({'powered': False}, 'off\n')],
                         indirect=['bluez'])
def test_power_shows_the_adapter_state(service, bluez, shown):
    bluez.update_properties(ADAPTER, ADAPTER_IFACE, {'Powered': dbus.Boolean(shown == 'on\n')})
    assert run('power') == (0, shown, '')


@pytest.mark.parametrize('word, state', [('on', True), ('off', False)])
def test_power_switch_waits_for_the_announcement(service, bluez, ui, word, state):
    bluez.clear_calls(ADAPTER)
    assert run('power', word) == (0, '', '')
    assert adapter_sets(bluez, 'Powered') == [state]
    assert bluez.property(ADAPTER, ADAPTER_IFACE, 'Powered') == state
    assert ui.wait_for_signal('PowerStateChanged').args == [state]


@pytest.mark.parametrize('word', ['on', 'off'])
def test_power_switch_refused_by_bluez_exits_with_1(service, bluez, ui, word):
    bluez.set_property_error(ADAPTER, 'Set', ADAPTER_IFACE, 'Powered', 'org.bluez.Error.Busy', 'Busy')
    status, out, err = run('power', word, '--timeout', '0.5')
    assert (status, out) == (1, '')
    assert err == (f'sotrel-agent-ctl: the adapter was not switched {word}: the service announced no '
                   'change within 0.5 s (BlueZ may have refused it)\n')
    ui.assert_no_signal('PowerStateChanged')


@pytest.mark.parametrize('word, mode', [('on', True), ('off', False)])
def test_discoverable(service, bluez, word, mode):
    bluez.update_properties(ADAPTER, ADAPTER_IFACE, {'Discoverable': dbus.Boolean(not mode)})
    assert run('discoverable', word) == (0, '', '')
    assert adapter_sets(bluez, 'Discoverable') == [mode]
    assert bluez.property(ADAPTER, ADAPTER_IFACE, 'Discoverable') == mode


# --------------------------------------------------------------------------- devices

@pytest.mark.parametrize('bluez, table', [
    ({'devices': []}, 'No paired devices.\n'),
    ({'devices': [{'address': LAPTOP, 'alias': 'Laptop', 'paired': False}]}, 'No paired devices.\n'),
    ({'devices': [{'address': PHONE, 'alias': 'phone', 'paired': True},
                  {'address': TABLET, 'alias': 'Tablet of the reading room', 'paired': True},
                  {'address': LAPTOP, 'alias': 'Laptop', 'paired': True}]},
     'ALIAS                       ADDRESS\n'
     f'Laptop                      {LAPTOP}\n'
     f'phone                       {PHONE}\n'
     f'Tablet of the reading room  {TABLET}\n'),
    ({'devices': [{'address': PHONE, 'alias': 'Anna\x1b[2J\nx', 'paired': True},
                  {'address': TABLET, 'alias': 'Jürgen’s 📱', 'paired': True},
                  {'address': LAPTOP, 'alias': 'R\u202eLTR', 'paired': True}]},
     'ALIAS           ADDRESS\n'
     f'Anna\\x1b[2J\\nx  {PHONE}\n'
     f'Jürgen’s 📱     {TABLET}\n'
     f'R\\u202eLTR      {LAPTOP}\n'),
], indirect=['bluez'], ids=['none', 'unpaired only', 'sorted by alias', 'escaped'])
def test_devices_table(service, bluez, ui, table):
    assert run('devices') == (0, table, '')
    assert len(ui.take_signals('BluetoothDevices')) == 1


# --------------------------------------------------------------------------- forget

@pytest.mark.parametrize('typed', [TABLET, TABLET.lower()])
@pytest.mark.bluez(devices=[{'address': PHONE, 'alias': 'Phone', 'paired': True},
                            {'address': TABLET, 'alias': 'Tablet', 'paired': True}])
def test_forget_removes_the_device(service, bluez, ui, typed):
    assert run('forget', typed) == (0, '', '')
    assert bluez.calls(ADAPTER, 'RemoveDevice') == [[bench.device_path(TABLET)]]
    assert dict(ui.wait_for_signal('BluetoothDevices').args[0]) == {'Phone': PHONE}


@pytest.mark.bluez(devices=[{'address': PHONE, 'alias': 'Phone', 'paired': True}])
def test_forget_refused_by_bluez_exits_with_1(service, bluez, ui):
    bluez.replace_method(ADAPTER, ADAPTER_IFACE, 'RemoveDevice', 'o', '',
                         "raise dbus.exceptions.DBusException('Busy', name='org.bluez.Error.Busy')")
    status, out, err = run('forget', PHONE)
    assert (status, out) == (1, '')
    assert err == f'sotrel-agent-ctl: {PHONE} is still paired: BlueZ did not remove it\n'


@pytest.mark.bluez(devices=[{'address': PHONE, 'alias': 'Phone', 'paired': True}])
def test_forget_an_unknown_address_leaves_the_list_alone(service, bluez, ui):
    assert run('forget', LAPTOP) == (0, '', '')
    assert bluez.calls(ADAPTER, 'RemoveDevice') == [[bench.device_path(LAPTOP)]]
    assert dict(ui.wait_for_signal('BluetoothDevices').args[0]) == {'Phone': PHONE}
