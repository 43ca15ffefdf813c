"""Start-up: bus registration, adapter power and alias, agent registration, and each failure."""

import dbus
import pytest

import harness

DAEMON = 'BluetoothAgentDaemon'


def adapter_calls(bluez, method):
    return [args for args in bluez.calls(harness.ADAPTER_PATH, method) if args[0] == harness.ADAPTER_IFACE]


def test_registers_as_default_agent(service, bluez):
    assert bluez.agents() == [(service.unique_name, harness.AGENT_PATH, 'DisplayYesNo', True)]
    manager_calls = bluez.calls(harness.AGENT_MANAGER_PATH)
    assert manager_calls == [('RegisterAgent', [harness.AGENT_PATH, 'DisplayYesNo']),
                             ('RequestDefaultAgent', [harness.AGENT_PATH])]
    service.stop()  # all of its output is read once it has ended
    assert service.messages() == []


@pytest.mark.parametrize('bluez, writes', [
    ({'powered': True}, []),
    ({'powered': False}, [[harness.ADAPTER_IFACE, 'Powered', True]]),
], indirect=['bluez'], ids=['already powered', 'unpowered'])
def test_powers_adapter_only_when_off(service, bluez, writes):
    assert adapter_calls(bluez, 'Get') == [[harness.ADAPTER_IFACE, 'Powered']]
    sets = [args for args in adapter_calls(bluez, 'Set') if args[1] == 'Powered']
    assert sets == writes
    assert bluez.property(harness.ADAPTER_PATH, harness.ADAPTER_IFACE, 'Powered') == dbus.Boolean(True)


@pytest.mark.parametrize('service, alias, logged', [
    ({'hostname': 'embosser-7\n'}, 'embosser-7', []),
    ({'hostname': 'embosser-7'}, 'embosser-7', []),
    ({'hostname': 'first\nsecond\n'}, 'first', []),
    ({'hostname': ''}, 'SotrelEmbosser', []),
    ({'hostname': '\nsecond\n'}, 'second', []),
    ({'hostname': '# set by the installer\nembosser-7\n'}, 'embosser-7', []),
    ({'hostname': '  \t embosser-7 \r\n'}, 'embosser-7', []),
    ({'hostname': '   # indented comment\n\n embosser-7\n'}, 'embosser-7', []),
    ({'hostname': '# only a comment\n  \n\t\n'}, 'SotrelEmbosser', []),
    ({'hostname': 'emb\0osser\n'}, 'emb', []),
    ({'hostname': 'Präge-Raum 3\n'}, 'Präge-Raum 3', []),
    ({'hostname_missing': True}, 'SotrelEmbosser', ['could not open /etc/hostname']),
], indirect=['service'], ids=['line', 'no newline', 'two lines', 'empty', 'empty first line',
                              'comment first', 'white space around', 'indented comment',
                              'comments and blanks only', 'nul', 'utf-8', 'missing'])
def test_alias_from_hostname(service, bluez, alias, logged):
    assert bluez.property(harness.ADAPTER_PATH, harness.ADAPTER_IFACE, 'Alias') == alias
    sets = [args for args in adapter_calls(bluez, 'Set') if args[1] == 'Alias']
    assert sets == [[harness.ADAPTER_IFACE, 'Alias', alias]]
    service.stop()
    assert service.messages(DAEMON) == logged


@pytest.mark.bluez(register_agent_fails=['org.bluez.Error.AlreadyExists', 'Already Exists'])
@pytest.mark.service(ready='watch')
def test_agent_manager_errors_are_logged_and_start_up_goes_on(service, bluez, ui):
    assert [m for m, _ in bluez.calls(harness.AGENT_MANAGER_PATH)] == ['RegisterAgent', 'RequestDefaultAgent']
    assert service.running
    ui.call('getDevices')
    assert ui.wait_for_signal('BluetoothDevices').args == [{}]
    service.stop()
    # The fake's RequestDefaultAgent then refuses too, since no agent is registered.
    assert service.messages(DAEMON) == ['RegisterAgent unsuccessful! "Already Exists"',
                                        'RequestDefaultAgent unsuccessful! "Does Not Exist"']


# Each failed start ends with 255 before it has told systemd that it is ready (NOTIFY_SOCKET, as
# for the Type=notify unit): systemd records a failed start and its restart policy answers it.
@pytest.mark.parametrize('bluez, line', [
    ({'absent': True}, 'iface not valid, something went wrong!'),
    ({'powered': False, 'set_powered_fails': True}, 'not powered...'),
    ({'powered': False, 'set_powered_fails': ['org.bluez.Error.Blocked', 'Blocked through rfkill']},
     'not powered...'),
    ({'adapter': False}, 'not powered...'),
    ({'powered': False, 'auto_power_ms': 60000}, 'not powered...'),
], indirect=['bluez'], ids=['bluez absent', 'power refused', 'rfkill blocked', 'no adapter comes',
                            'busy for good'])
@pytest.mark.service(ready=None, notify=True)
def test_failed_start_exits_255(service, bluez, line):
    assert service.wait_exit() == 255
    assert service.messages() == [line]
    assert service.log_lines()[0].category == DAEMON
    if bluez.running:
        assert bluez.calls(harness.AGENT_MANAGER_PATH) == []
    assert service.notify.drain() == []


@pytest.mark.service(start=False, notify=True)
def test_name_owned_by_another_process(service, bus, bluez):
    other = bus.connect()
    assert other.request_name(harness.SERVICE_NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) == \
        dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER
    service.start()
    assert service.wait_exit() == 255
    assert service.messages() == ['regSrv failed']
    assert bluez.calls(harness.ADAPTER_PATH) == []
    assert service.notify.drain() == []


# READY=1 comes once, when start-up is done: the adapter powered and named and the agent
# registered, however long BlueZ takes; the unit becomes active only then.
@pytest.mark.parametrize('bluez', [
    {},
    {'powered': False},
    {'powered': False, 'adapter_delay_ms': 500},
    {'powered': False, 'auto_power_ms': 300},
], indirect=True, ids=['powered', 'unpowered', 'adapter late', 'BlueZ powers it itself'])
@pytest.mark.service(ready=None, notify=True)
def test_ready_once_start_up_is_done(service, bluez, ui):
    service.notify.wait_for(lambda text: True)
    # Everything the service did before it said so has reached the fake BlueZ by now.
    assert bluez.property(harness.ADAPTER_PATH, harness.ADAPTER_IFACE, 'Powered') == dbus.Boolean(True)
    assert [args for args in adapter_calls(bluez, 'Set') if args[1] == 'Alias'] == \
        [[harness.ADAPTER_IFACE, 'Alias', 'embosser-7']]
    assert bluez.agents() == [(service.unique_name, harness.AGENT_PATH, 'DisplayYesNo', True)]
    # Never again, also not when BlueZ comes back.
    bluez.restart()
    bluez.wait_for_call(harness.AGENT_MANAGER_PATH, 'RequestDefaultAgent')
    ui.barrier()
    assert service.notify.drain() == ['READY=1']
    assert service.running


def test_log_lines_carry_source_context(bus, bluez, agent_bin, workdir):
    svc = harness.Service(agent_bin, bus, workdir, hostname_missing=True,
                        env={'QT_MESSAGE_PATTERN': '%{file}:%{line}:%{function}\t%{category}\t%{message}'})
    try:
        svc.start().wait_started(bluez)
        text = harness.run_until(lambda: [t for t in svc.output() if 'could not open' in t],
                               what='the host name log line')[0]
    finally:
        svc.close()
    location, category, message = text.split('\t')
    file, lineno, function = location.split(':', 2)
    assert file.endswith('daemon.cpp') and int(lineno) > 0 and 'getHostname' in function
    assert (category, message) == (DAEMON, 'could not open /etc/hostname')


def test_readiness_that_cannot_be_told_is_logged(bus, bluez, agent_bin, workdir):
    """A NOTIFY_SOCKET that nobody listens on: the service says so and serves on; systemd would
    end the start at its timeout and start it again."""
    svc = harness.Service(agent_bin, bus, workdir, env={'NOTIFY_SOCKET': f'{workdir}/nobody'})
    try:
        svc.start().wait_started(bluez)
        svc.wait_for_log(lambda m: m.startswith('sd_notify failed:'), DAEMON)
        assert svc.running
    finally:
        svc.close()
    assert svc.messages() == ['sd_notify failed: "No such file or directory"']
