"""Checks of the test harness itself: the fake BlueZ, the namespace runner and the UI client.

None of these needs the service binary.
"""

import os
import subprocess

import dbus
import dbus.lowlevel
import dbus.service
import pytest

import harness

DEV = harness.device_path('00:11:22:33:44:55')
TYPES = {'o': dbus.ObjectPath, 's': dbus.String, 'u': dbus.UInt32, 'q': dbus.UInt16, 'b': dbus.Boolean}


def reply(message, signature='', *values):
    r = dbus.lowlevel.MethodReturnMessage(message)
    if signature:
        r.append(*values, signature=signature)
    return r


def error(message, name, text):
    return dbus.lowlevel.ErrorMessage(message, name, text)


class TinyAgent:
    """An agent on a connection of the test: records each Agent1 call and answers with answer(msg)."""

    def __init__(self, conn, answer=lambda msg: [reply(msg)]):
        self.conn = conn
        self.answer = answer
        self.calls = []
        conn.add_message_filter(self._filter)

    def _filter(self, conn, message):
        if isinstance(message, dbus.lowlevel.MethodCallMessage) and message.get_path() == harness.AGENT_PATH \
                and message.get_interface() == harness.AGENT_IFACE:
            self.calls.append(message)
            for r in self.answer(message):
                conn.send_message(r)
            return dbus.lowlevel.HANDLER_RESULT_HANDLED
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED


def agent_manager(conn):
    return dbus.Interface(conn.get_object(harness.BLUEZ_NAME, harness.AGENT_MANAGER_PATH), harness.AGENT_MANAGER_IFACE)


def adapter_properties(conn):
    return dbus.Interface(conn.get_object(harness.BLUEZ_NAME, harness.ADAPTER_PATH), harness.PROPERTIES_IFACE)


@pytest.fixture
def agent(bus, bluez):
    """A TinyAgent registered as the default agent of the fake BlueZ."""
    conn = bus.connect()
    tiny = TinyAgent(conn)
    manager = agent_manager(conn)
    manager.RegisterAgent(dbus.ObjectPath(harness.AGENT_PATH), 'DisplayYesNo')
    manager.RequestDefaultAgent(dbus.ObjectPath(harness.AGENT_PATH))
    return tiny


@pytest.mark.parametrize('bluez, has_adapter, powered', [
    ({}, True, True),
    ({'powered': False}, True, False),
    ({'adapter': False}, False, None),
], indirect=['bluez'], ids=['powered', 'unpowered', 'no-adapter'])
def test_adapter_as_configured(bus, bluez, has_adapter, powered):
    conn = bus.connect()
    root = dbus.Interface(conn.get_object(harness.BLUEZ_NAME, '/'), 'org.freedesktop.DBus.ObjectManager')
    objects = root.GetManagedObjects()
    assert (harness.ADAPTER_PATH in objects) == has_adapter
    if has_adapter:
        value = adapter_properties(conn).Get(harness.ADAPTER_IFACE, 'Powered')
        assert isinstance(value, dbus.Boolean) and value == powered


@pytest.mark.parametrize('bluez, expected_error', [
    ({}, None),
    ({'set_powered_fails': True}, ('org.bluez.Error.Failed', 'Failed')),
    ({'set_powered_fails': ['org.bluez.Error.Blocked', 'Blocked through rfkill']},
     ('org.bluez.Error.Blocked', 'Blocked through rfkill')),
], indirect=['bluez'], ids=['accepted', 'fails', 'fails-with-chosen-error'])
def test_powered_write_knob(bus, bluez, expected_error):
    props = adapter_properties(bus.connect())
    if expected_error is None:
        props.Set(harness.ADAPTER_IFACE, 'Powered', dbus.Boolean(False))
    else:
        with pytest.raises(dbus.exceptions.DBusException) as raised:
            props.Set(harness.ADAPTER_IFACE, 'Powered', dbus.Boolean(False))
        assert (raised.value.get_dbus_name(), raised.value.get_dbus_message()) == expected_error
    assert bluez.property(harness.ADAPTER_PATH, harness.ADAPTER_IFACE, 'Powered') == (expected_error is not None)
    # Other properties stay writable, and every write is in the call log with its value.
    props.Set(harness.ADAPTER_IFACE, 'Alias', 'embosser-7')
    sets = bluez.calls(harness.ADAPTER_PATH, 'Set')
    assert sets == [[harness.ADAPTER_IFACE, 'Powered', False], [harness.ADAPTER_IFACE, 'Alias', 'embosser-7']]
    assert isinstance(sets[0][2], dbus.Boolean) and isinstance(sets[1][2], dbus.String)


@pytest.mark.parametrize('operation', ['Get', 'Set'])
def test_property_error_set_at_run_time(bus, bluez, operation):
    props = adapter_properties(bus.connect())

    def access():
        if operation == 'Get':
            return props.Get(harness.ADAPTER_IFACE, 'Powered')
        return props.Set(harness.ADAPTER_IFACE, 'Powered', dbus.Boolean(True))

    bluez.set_property_error(harness.ADAPTER_PATH, operation, harness.ADAPTER_IFACE, 'Powered',
                             'org.bluez.Error.NotReady', 'Resource Not Ready')
    with pytest.raises(dbus.exceptions.DBusException) as raised:
        access()
    assert raised.value.get_dbus_name() == 'org.bluez.Error.NotReady'
    bluez.set_property_error(harness.ADAPTER_PATH, operation, harness.ADAPTER_IFACE, 'Powered', '')
    access()


def test_property_write_of_wrong_type_is_refused(bus, bluez):
    with pytest.raises(dbus.exceptions.DBusException) as raised:
        adapter_properties(bus.connect()).Set(harness.ADAPTER_IFACE, 'Alias', dbus.Boolean(True))
    assert raised.value.get_dbus_name() == 'org.bluez.Error.InvalidArguments'


@pytest.mark.parametrize('bluez, expected_error', [
    ({}, None),
    ({'register_agent_fails': True}, 'org.bluez.Error.AlreadyExists'),
    ({'register_agent_fails': 'org.bluez.Error.Failed'}, 'org.bluez.Error.Failed'),
], indirect=['bluez'], ids=['accepted', 'fails', 'fails-with-chosen-error'])
def test_register_agent_knob(bus, bluez, expected_error):
    conn = bus.connect()
    manager = agent_manager(conn)
    if expected_error is None:
        manager.RegisterAgent(dbus.ObjectPath(harness.AGENT_PATH), 'DisplayYesNo')
        assert bluez.agents() == [(conn.get_unique_name(), harness.AGENT_PATH, 'DisplayYesNo', False)]
        manager.RequestDefaultAgent(dbus.ObjectPath(harness.AGENT_PATH))
        assert bluez.agents() == [(conn.get_unique_name(), harness.AGENT_PATH, 'DisplayYesNo', True)]
    else:
        with pytest.raises(dbus.exceptions.DBusException) as raised:
            manager.RegisterAgent(dbus.ObjectPath(harness.AGENT_PATH), 'DisplayYesNo')
        assert raised.value.get_dbus_name() == expected_error
        assert bluez.agents() == []
        with pytest.raises(dbus.exceptions.DBusException) as raised:
            manager.RequestDefaultAgent(dbus.ObjectPath(harness.AGENT_PATH))
        assert raised.value.get_dbus_name() == 'org.bluez.Error.DoesNotExist'
    calls = bluez.calls(harness.AGENT_MANAGER_PATH)
    assert calls == [('RegisterAgent', [harness.AGENT_PATH, 'DisplayYesNo']),
                     ('RequestDefaultAgent', [harness.AGENT_PATH])]
    assert isinstance(calls[0][1][0], dbus.ObjectPath)


AGENT_CASES = [
    ('Release', [], '', []),
    ('RequestPinCode', [DEV], 's', ['0000']),
    ('DisplayPinCode', [DEV, '123456'], '', []),
    ('RequestPasskey', [DEV], 'u', [123456]),
    ('DisplayPasskey', [DEV, 123456, 3], '', []),
    ('RequestConfirmation', [DEV, 123456], '', []),
    ('RequestAuthorization', [DEV], '', []),
    ('AuthorizeService', [DEV, '0000110a-0000-1000-8000-00805f9b34fb'], '', []),
    ('Cancel', [], '', []),
]


@pytest.mark.parametrize('method, args, answer_signature, answer_values', AGENT_CASES,
                         ids=[case[0] for case in AGENT_CASES])
def test_call_agent_from_bluez_connection(bus, bluez, agent, method, args, answer_signature, answer_values):
    agent.answer = lambda msg: [reply(msg, answer_signature, *answer_values)]
    call_id = bluez.call_agent(method, *args)
    answer = bluez.wait_agent_reply(call_id)

    [call] = agent.calls
    signature = harness.AGENT_SIGNATURES[method]
    assert call.get_member() == method
    assert (call.get_signature() or '') == signature
    assert call.get_args_list() == args
    assert [type(a) for a in call.get_args_list()] == [TYPES[c] for c in signature]
    # BlueZ calls from the connection that owns org.bluez.
    assert call.get_sender() == agent.conn.get_name_owner(harness.BLUEZ_NAME) == bluez.unique_name

    assert answer == harness.AgentReply(True, '', '', answer_signature, agent.conn.get_unique_name(), answer_values)
    assert bluez.agent_replies(call_id) == [answer]


def test_agent_error_reply_is_collected(bluez, agent):
    agent.answer = lambda msg: [error(msg, harness.REJECTED, 'Rejected')]
    answer = bluez.wait_agent_reply(bluez.call_agent('RequestConfirmation', DEV, 1))
    assert (answer.ok, answer.error_name, answer.error_message) == (False, harness.REJECTED, 'Rejected')


def test_every_reply_to_one_call_is_collected(bluez, agent):
    agent.answer = lambda msg: [reply(msg, 'b', True), error(msg, harness.REJECTED, 'Rejected')]
    call_id = bluez.call_agent('RequestConfirmation', DEV, 1)
    first = bluez.wait_agent_reply(call_id, 1)
    second = bluez.wait_agent_reply(call_id, 2)
    assert (first.ok, first.signature, first.values) == (True, 'b', [True])
    assert (second.ok, second.error_name) == (False, harness.REJECTED)
    assert bluez.agent_replies(call_id) == [first, second]


def test_call_agent_with_chosen_signature(bluez, agent):
    bluez.wait_agent_reply(bluez.call_agent('RequestConfirmation', 'not a path', signature='s'))
    [call] = agent.calls
    assert (call.get_signature(), call.get_args_list()) == ('s', ['not a path'])


def test_call_agent_gives_arguments_bluez_types(bluez, agent):
    # Plain values travel as int32 and string inside av; the fake sends them as o, u, q.
    call_id = bluez.mock('CallAgent', 'sav', 'DisplayPasskey', dbus.Array([DEV, 123456, 3], signature='v'))
    bluez.wait_agent_reply(call_id)
    [call] = agent.calls
    assert call.get_signature() == 'ouq'
    assert [type(a) for a in call.get_args_list()] == [dbus.ObjectPath, dbus.UInt32, dbus.UInt16]


def test_agent_is_forgotten_when_its_connection_leaves(bus, bluez, agent):
    name = agent.conn.get_unique_name()
    watch = harness.NameWatch(bus.connect(), name)
    agent.conn.close()
    watch.wait_unowned()
    assert bluez.agents() == []


def test_bluez_stop_and_restart(bus, bluez, agent):
    first = bluez.unique_name
    bluez.stop()
    assert not bus.connect().name_has_owner(harness.BLUEZ_NAME)
    bluez.start()
    assert bluez.unique_name not in ('', first)
    assert bluez.agents() == []
    assert bluez.calls(harness.AGENT_MANAGER_PATH) == []


HOST_PROBE = r'''
cat /etc/hostname 2>/dev/null || echo "<no hostname>"
if [ -d /var/spool/lp/obex ]; then echo "<obex>"; else echo "<no obex>"; fi
id -u; id -G
echo probe > /var/spool/lp/www/probe
'''


@pytest.mark.parametrize('options, hostname, obex, uid', [
    ({}, 'embosser-7', True, 0),
    ({'hostname': 'printer\n'}, 'printer', True, 0),
    ({'hostname_missing': True}, '<no hostname>', True, 0),
    ({'obex_missing': True}, 'embosser-7', False, 0),
    ({'user': 65534, 'group': 65534}, 'embosser-7', True, 65534),
], ids=['default', 'hostname', 'hostname-missing', 'obex-missing', 'other-user'])
def test_namespace_runner(bus, workdir, options, hostname, obex, uid):
    with open('/etc/hostname', 'rb') as f:
        host_hostname = f.read()
    host_had_lp = os.path.exists('/var/spool/lp')
    probe = harness.Service('/bin/sh', bus, workdir, args=['-c', HOST_PROBE], **options)
    probe.start()
    assert probe.wait_exit() == 0, probe.output()
    assert probe.output() == [hostname, '<obex>' if obex else '<no obex>', str(uid), str(uid)]
    with open(os.path.join(probe.www, 'probe')) as f:
        assert f.read() == 'probe\n'
    probe.close()
    with open('/etc/hostname', 'rb') as f:
        assert f.read() == host_hostname
    assert os.path.exists('/var/spool/lp') == host_had_lp


class FakeService(dbus.service.Object):
    @dbus.service.signal(harness.AGENT_IFACE, signature='u')
    def RequestUserConfirmation(self, passkey):
        pass


@pytest.mark.parametrize('measured, scaled, told', [
    (None, True, '0.1 s'),
    ('0.4', True, '0.1 s'),                  # never shorter than on this machine
    ('3', True, '0.3 s (0.1 s x3)'),
    ('36.5', True, '0.8 s (0.1 s x8)'),      # bounded, so that a hang still ends soon
    ('36.5', False, '0.1 s'),                # a wait whose length a check is about
], ids=['here', 'faster', 'slower', 'much slower', 'not scaled'])
def test_deadlines_follow_the_measured_slowness_within_bounds(measured, scaled, told):
    env = {k: v for k, v in os.environ.items() if k != 'SOTREL_DEADLINE_FACTOR'}
    if measured is not None:
        env['SOTREL_DEADLINE_FACTOR'] = measured
    script = ('import harness\n'
              'try:\n'
              f'    harness.run_until(lambda: False, 0.1, "nothing", scaled={scaled})\n'
              'except TimeoutError as e:\n'
              '    print(e)\n')
    out = subprocess.run([harness.PYTHON, '-c', script], env=env, cwd=harness.HERE, check=True,
                         capture_output=True, text=True, timeout=60).stdout
    assert out == f'timed out after {told} waiting for nothing\n'


def test_ui_barrier_sees_a_signal_sent_just_before(bus, ui):
    conn = bus.connect()
    name = dbus.service.BusName(harness.SERVICE_NAME, conn)
    fake = FakeService(conn, harness.AGENT_PATH)
    ui.assert_no_signal('RequestUserConfirmation')
    fake.RequestUserConfirmation(dbus.UInt32(7))
    with pytest.raises(AssertionError):
        ui.assert_no_signal('RequestUserConfirmation')
    signal = ui.wait_for_signal('RequestUserConfirmation')
    assert (signal.args, signal.signature, signal.sender) == ([7], 'u', conn.get_unique_name())
    ui.assert_no_signal('RequestUserConfirmation')
    del name


def managed_paths(conn):
    manager = dbus.Interface(conn.get_object(harness.BLUEZ_NAME, '/'), 'org.freedesktop.DBus.ObjectManager')
    return {str(path): sorted(str(i) for i in interfaces) for path, interfaces in manager.GetManagedObjects().items()}


@pytest.mark.parametrize('bluez, path, interface', [
    ({'absent': True, 'adapter_delay_ms': 2000}, harness.ADAPTER_PATH, harness.ADAPTER_IFACE),
    ({'absent': True, 'agent_manager_delay_ms': 2000}, harness.AGENT_MANAGER_PATH, harness.AGENT_MANAGER_IFACE),
], indirect=['bluez'], ids=['adapter', 'agent manager'])
def test_late_object_appears_after_the_name_with_interfaces_added(bus, bluez, path, interface):
    conn = bus.connect()
    added = []
    conn.add_signal_receiver(lambda p, interfaces: added.append((str(p), list(interfaces))), 'InterfacesAdded',
                             'org.freedesktop.DBus.ObjectManager', harness.BLUEZ_NAME, '/')
    bluez.start()
    assert path not in managed_paths(conn)
    harness.run_until(lambda: any(p == path for p, _ in added), what=f'InterfacesAdded of {path}')
    assert interface in [i for p, interfaces in added if p == path for i in interfaces]
    assert interface in managed_paths(conn)[path]


@pytest.mark.bluez(powered=False, auto_power_ms=300)
def test_bluez_powers_the_adapter_itself_and_is_busy_until_then(bus, bluez):
    conn = bus.connect()
    changes = []
    conn.add_signal_receiver(lambda i, changed, _: changes.append(dict(changed)), 'PropertiesChanged',
                             harness.PROPERTIES_IFACE, harness.BLUEZ_NAME, harness.ADAPTER_PATH)
    with pytest.raises(dbus.exceptions.DBusException) as refused:
        adapter_properties(conn).Set(harness.ADAPTER_IFACE, 'Powered', dbus.Boolean(True))
    assert refused.value.get_dbus_name() == 'org.bluez.Error.Busy'
    harness.run_until(lambda: {'Powered': True} in changes, what='BlueZ to power the adapter')
    assert adapter_properties(conn).Get(harness.ADAPTER_IFACE, 'Powered') == dbus.Boolean(True)
    adapter_properties(conn).Set(harness.ADAPTER_IFACE, 'Powered', dbus.Boolean(False))   # no longer busy


@pytest.mark.bluez(release_on_stop=True)
def test_stopped_bluez_releases_the_agent_and_powers_off(bus, bluez, agent):
    conn = bus.connect()
    changes = []
    conn.add_signal_receiver(lambda i, changed, _: changes.append(dict(changed)), 'PropertiesChanged',
                             harness.PROPERTIES_IFACE, harness.BLUEZ_NAME, harness.ADAPTER_PATH)
    bluez.stop()
    assert [m.get_member() for m in agent.calls] == ['Release']
    harness.run_until(lambda: {'Powered': False} in changes, what='the adapter powered off')
