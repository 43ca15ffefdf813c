"""What an operator learns with QT_LOGGING_RULES='Bluetooth*.info=true': what went right, and
what BlueZ refused, at info level in the service's categories; nothing of it by default."""

import os

import pytest

import harness

DAEMON = 'BluetoothAgentDaemon'
AGENT = 'BluetoothPairingAgent'
MONITOR = 'BluetoothFileMonitor'
INFO_RULES = {'env': {'QT_LOGGING_RULES': 'Bluetooth*.info=true'}}
DEV = harness.device_path('00:11:22:33:44:55')
ADAPTER, IFACE = harness.ADAPTER_PATH, harness.ADAPTER_IFACE


def quoted(text):
    """text as Qt's debug stream writes a string."""
    return '"' + text.replace('\\', '\\\\').replace('"', '\\"') + '"'


def info(service, category):
    return service.messages(category, type='info')


@pytest.mark.service(**INFO_RULES)
def test_registration_is_told(service, bluez):
    service.stop()
    assert info(service, DAEMON) == ['registered as default agent']


@pytest.mark.service(**INFO_RULES)
def test_bluez_gone_and_back_is_told(service, bluez, ui):
    bluez.restart()
    bluez.wait_for_call(harness.AGENT_MANAGER_PATH, 'RequestDefaultAgent')
    ui.barrier()
    service.stop()
    assert info(service, DAEMON) == ['registered as default agent', 'BlueZ gone', 'BlueZ back',
                                     'registered as default agent']


@pytest.mark.parametrize('name, expected', [
    ('a.pdf', 'spooled'),
    ('with "quotes".txt', 'spooled'),
    ('setup.exe', 'type refused:'),
], ids=['document', 'quoted name', 'refused type'])
@pytest.mark.service(ready='watch', **INFO_RULES)
def test_received_file_is_told(service, ui, name, expected):
    service.receive(name, b'%PDF-1.4\n')
    if expected == 'spooled':
        ui.wait_for_signal('TransferComplete')
        [spool_name] = os.listdir(service.www)
        line = f'spooled {quoted(name)} as {quoted(spool_name)}'
    else:
        line = f'type refused: {quoted(name)}'
    assert service.wait_for_log(line, MONITOR, type='info')


@pytest.mark.parametrize('method, args, signal, answer, expected', [
    ('RequestConfirmation', (DEV, 123456), 'RequestUserConfirmation', ('userConfirmation', True), 'yes'),
    ('RequestConfirmation', (DEV, 123456), 'RequestUserConfirmation', ('userConfirmation', False), 'no'),
    ('RequestPinCode', (DEV,), 'RequestUserPin', ('userSuppliedPin', True, '908172'), 'yes'),
    ('RequestPinCode', (DEV,), 'RequestUserPin', ('userSuppliedPin', False, '908172'), 'no'),
], ids=['confirmed', 'refused', 'pin given', 'pin refused'])
@pytest.mark.service(**INFO_RULES)
def test_pairing_answer_is_told_without_pin(service, bluez, ui, method, args, signal, answer, expected):
    call = bluez.call_agent(method, *args)
    ui.wait_for_signal(signal)
    ui.call(answer[0], *answer[1:])
    bluez.wait_agent_reply(call)
    service.wait_for_log(f'pairing answered: {expected}', AGENT, type='info')
    service.stop()
    assert info(service, AGENT) == [f'pairing answered: {expected}']
    assert not any('908172' in line or '123456' in line for line in service.messages(AGENT, type='info'))


@pytest.mark.parametrize('method, state, prop, expected', [
    ('setPower', False, 'Powered', 'power change refused: off'),
    ('setPower', True, 'Powered', 'power change refused: on'),
    ('SetDiscoverable', True, 'Discoverable', 'discoverable change refused: on'),
], ids=['power off', 'power on', 'discoverable'])
@pytest.mark.service(**INFO_RULES)
def test_refused_adapter_change_is_told(service, bluez, ui, method, state, prop, expected):
    ui.call(method, not state)   # accepted: nothing told
    bluez.set_property_error(ADAPTER, 'Set', IFACE, prop, 'org.bluez.Error.Busy', 'Busy')
    ui.call(method, state)
    service.wait_for_log(expected, AGENT, type='info')
    service.stop()
    assert info(service, AGENT) == [expected]


@pytest.mark.service(ready='watch')
def test_nothing_is_told_by_default(service, bluez, ui):
    service.receive('a.pdf', b'%PDF-1.4\n')
    service.receive('setup.exe', b'MZ')
    ui.wait_for_signal('TransferComplete')
    call = bluez.call_agent('RequestConfirmation', DEV, 123456)
    ui.wait_for_signal('RequestUserConfirmation')
    ui.call('userConfirmation', True)
    bluez.wait_agent_reply(call)
    bluez.set_property_error(ADAPTER, 'Set', IFACE, 'Powered', 'org.bluez.Error.Busy', 'Busy')
    ui.call('setPower', False)
    service.wait_for_log('uploadError: "wrong file type"', DAEMON)
    service.stop()
    assert service.log_lines(type='info') == []
