"""BlueZ as it is in the field: objects that appear after the name, BlueZ powering the adapter
itself, a replugged controller, BlueZ gone a while, many devices over a run, a lost bus."""

import signal

import dbus
import dbus.lowlevel
import pytest

import harness

DAEMON = 'BluetoothAgentDaemon'
ADAPTER = harness.ADAPTER_PATH
ADAPTER_IFACE = harness.ADAPTER_IFACE
MANAGER = harness.AGENT_MANAGER_PATH
ALIAS = 'embosser-7'


def adapter_writes(bluez, name):
    return [args[2] for args in bluez.calls(ADAPTER, 'Set') if args[:2] == [ADAPTER_IFACE, name]]


def registered(service):
    return [(service.unique_name, harness.AGENT_PATH, 'DisplayYesNo', True)]


def wait_prepared_and_registered(bluez, start=0):
    """Until the adapter is named (its last step) and the agent asked to be the default."""
    bluez.wait_for_call(ADAPTER, 'Set', match=lambda args: args[1] == 'Alias', start=start)
    bluez.wait_for_call(MANAGER, 'RequestDefaultAgent', start=start)


def assert_prepared_once(service, bluez, ui, power_writes):
    ui.barrier()
    assert bluez.property(ADAPTER, ADAPTER_IFACE, 'Powered') == dbus.Boolean(True)
    assert bluez.property(ADAPTER, ADAPTER_IFACE, 'Alias') == ALIAS
    assert adapter_writes(bluez, 'Powered') == power_writes
    assert adapter_writes(bluez, 'Alias') == [ALIAS]
    assert [m for m, _ in bluez.calls(MANAGER)] == ['RegisterAgent', 'RequestDefaultAgent']
    assert bluez.agents() == registered(service)


def bring_up(service, bluez, when, **options):
    """BlueZ with these options, met by the service at its first start or as a restarted BlueZ."""
    if when == 'restart':
        bluez.start()
        service.start().wait_started(bluez)
        bluez.options.update(options)
        bluez.restart()
    else:
        bluez.options.update(options)
        bluez.start()
        service.start()
    wait_prepared_and_registered(bluez)


@pytest.mark.parametrize('when', ['start', 'restart'])
@pytest.mark.parametrize('options, power_writes', [
    ({'adapter_delay_ms': 300}, [True]),
    ({'adapter_delay_ms': 2000}, [True]),
    ({'adapter_delay_ms': 300, 'powered': True}, []),
    ({'agent_manager_delay_ms': 300}, [True]),
    ({'agent_manager_delay_ms': 2000}, [True]),
    ({'adapter_delay_ms': 2000, 'agent_manager_delay_ms': 300}, [True]),
    ({'auto_power_ms': 300}, [True]),
    ({'auto_power_ms': 300, 'adapter_delay_ms': 300}, [True]),
    ({'auto_power_ms': 300, 'agent_manager_delay_ms': 300}, [True]),
], ids=['adapter 300 ms late', 'adapter 2 s late', 'adapter late, already on', 'agent manager 300 ms late',
        'agent manager 2 s late', 'both late', 'BlueZ powers it, busy', 'late and BlueZ powers it',
        'agent manager late, BlueZ powers it'])
@pytest.mark.bluez(absent=True, powered=False)
@pytest.mark.service(start=False)
def test_late_or_busy_adapter_is_prepared_once_when_it_appears(service, bluez, ui, when, options, power_writes):
    bring_up(service, bluez, when, **options)
    assert service.running
    assert_prepared_once(service, bluez, ui, power_writes)
    service.stop()
    assert service.messages() == []


@pytest.mark.parametrize('powered, auto_power_ms, power_writes', [
    (False, None, [True]),
    (True, None, []),
    (False, 300, [True]),
], ids=['back off', 'back on', 'back off, BlueZ powers it'])
def test_replugged_controller_is_prepared_again(service, bluez, ui, powered, auto_power_ms, power_writes):
    if auto_power_ms is not None:
        bluez.options['auto_power_ms'] = auto_power_ms
        bluez.restart()
        wait_prepared_and_registered(bluez)
    manager_calls = bluez.calls(MANAGER)
    for round_ in range(2):
        start = len(bluez.method_calls)
        bluez.mock('RemoveAdapter', 's', 'hci0')
        bluez.mock('PlugAdapter', 'ssb', 'hci0', f'Replugged {round_}', powered)
        bluez.wait_for_call(ADAPTER, 'Set', match=lambda args: args[1] == 'Alias', start=start)
        ui.barrier()
        # A fresh adapter object: its call log holds only what the service did to it.
        assert adapter_writes(bluez, 'Powered') == power_writes
        assert adapter_writes(bluez, 'Alias') == [ALIAS]
        assert bluez.property(ADAPTER, ADAPTER_IFACE, 'Powered') == dbus.Boolean(True)
    assert bluez.calls(MANAGER) == manager_calls   # the agent stays registered
    assert bluez.agents() == registered(service)
    service.stop()
    assert service.messages() == []


@pytest.mark.parametrize('options', [{}, {'adapter_delay_ms': 300, 'powered': False}],
                         ids=['as before', 'adapter late and off'])
def test_bluez_gone_five_seconds_then_back(service, bluez, ui, options):
    bluez.stop()
    with pytest.raises(TimeoutError):
        service.wait_exit(timeout=5)     # the service outlives BlueZ's absence
    bluez.options.update(options)
    bluez.start()
    wait_prepared_and_registered(bluez)
    assert_prepared_once(service, bluez, ui, [True] if options else [])
    ui.call('getDevices')
    assert ui.wait_for_signal('BluetoothDevices').args == [{}]


@pytest.mark.bluez(release_on_stop=True)
def test_bluez_releases_the_agent_when_stopped_and_the_next_one_gets_it_again(service, bluez, ui):
    bluez.stop()
    service.wait_for_log('pairing_agent::Release', 'BluetoothPairingAgent')
    bluez.start()
    wait_prepared_and_registered(bluez)
    assert_prepared_once(service, bluez, ui, [])
    assert service.running


@pytest.mark.parametrize('removed', [True, False], ids=['came and went', 'all still there'])
def test_a_thousand_devices_leave_the_subscriptions_as_they_were(service, bluez, ui, bus, removed):
    rules = bus.match_rules(service.unique_name)
    count = 1000
    for i in range(count):
        path = bluez.add_device(f'02:00:00:00:{i >> 8:02X}:{i & 0xFF:02X}', f'Phone {i}')
        # Reported on arrival, named as it is then: removed only once the service has read it.
        assert ui.wait_for_signal('ConnectionStatus').args == [f'Phone {i}', False]
        if removed and i < count - 1:
            bluez.call(ADAPTER, ADAPTER_IFACE, 'RemoveDevice', 'o', dbus.ObjectPath(path))
    ui.assert_no_signal('ConnectionStatus')
    assert bus.match_rules(service.unique_name) == rules

    last = f'02:00:00:00:{(count - 1) >> 8:02X}:{(count - 1) & 0xFF:02X}'
    for connected in (True, False):
        bluez.update_properties(harness.device_path(last), harness.DEVICE_IFACE, {'Connected': dbus.Boolean(connected)})
        ui.barrier()
        assert [s.args for s in ui.take_signals('ConnectionStatus')] == [[f'Phone {count - 1}', connected]]
    assert bus.match_rules(service.unique_name) == rules


@pytest.mark.parametrize('how', [signal.SIGTERM, signal.SIGKILL], ids=['stopped', 'killed'])
def test_a_lost_bus_ends_the_service(service, bluez, bus, how):
    bus.proc.send_signal(how)
    status = service.wait_exit(timeout=5)
    assert status not in (0, None)
    assert service.messages() == ['lost the system bus']
    assert service.log_lines()[0].category == DAEMON
    harness.stop_process(bus.proc, bus._watch)   # pylint: disable=protected-access
    bus.proc = None


@pytest.mark.parametrize('method, passkey, asked, answer', [
    ('RequestConfirmation', 123456, ('RequestUserConfirmation', [123456]), ('userConfirmation', True)),
    ('RequestAuthorization', 0, None, None),
], ids=['with confirmation', 'without confirmation'])
def test_a_phone_pairs_as_with_bluetoothd(service, bluez, ui, method, passkey, asked, answer):
    phone = '00:11:22:33:44:55'
    call = bluez.mock('PairFromRemote', 'sssu', phone, 'Phone', method, passkey)
    if asked is not None:
        assert ui.wait_for_signal(asked[0]).args == asked[1]
        ui.call(*answer)
    reply = bluez.wait_agent_reply(int(call))
    assert (reply.ok, reply.sender) == (True, service.unique_name)
    harness.run_until(lambda: bluez.property(harness.device_path(phone), harness.DEVICE_IFACE, 'Paired'),
                    what='the phone to be paired')
    # Connected before the agent was asked: the service knows it connected.
    ui.barrier()
    assert ['Phone', True] in [s.args for s in ui.take_signals('ConnectionStatus')]
    ui.call('getDevices')
    assert ui.wait_for_signal('BluetoothDevices').args == [{'Phone': phone}]


@pytest.mark.bluez(devices=[{'address': '00:11:22:33:44:55', 'alias': 'Phone', 'paired': True}])
def test_a_new_bluez_is_read_with_plain_calls(service, bluez, ui, bus):
    monitor = harness.Monitor(bus, service.unique_name)
    bluez.restart()
    wait_prepared_and_registered(bluez)
    ui.barrier()
    calls = [(m.get_interface(), m.get_member()) for m in monitor.messages
             if isinstance(m, dbus.lowlevel.MethodCallMessage) and m.get_destination() in (harness.BLUEZ_NAME, bluez.unique_name)]
    # One plain scan first, then only property reads and writes and the registration: nothing is
    # introspected.
    assert calls[0] == ('org.freedesktop.DBus.ObjectManager', 'GetManagedObjects')
    assert calls.count(calls[0]) == 1
    assert set(calls[1:]) == {(harness.PROPERTIES_IFACE, 'Get'), (harness.PROPERTIES_IFACE, 'Set'),
                              (harness.AGENT_MANAGER_IFACE, 'RegisterAgent'),
                              (harness.AGENT_MANAGER_IFACE, 'RequestDefaultAgent')}
