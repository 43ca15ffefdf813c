"""Checks of the test harness itself: the fake BlueZ, the fake OBEX server, the namespace runner
and the UI client.

None of these needs the service binary.
"""

import ctypes
import json
import os
import struct
import subprocess

import dbus
import dbus.lowlevel
import dbus.service
import pytest

import harness
from test_file_intake import content, opened_by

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


# --------------------------------------------------------------------------- the fake OBEX server

RECORDS = os.path.join(harness.HERE, 'obex_records')
# How each recorded push ended, in the recording's order (obex_records/README.md).
RECORDED_ENDINGS = {
    'whole-pushes-bus.jsonl': ['complete'] * 3,
    'interrupted-pushes.jsonl': ['abort', 'abort', 'cut', 'cut', 'disconnect', 'disconnect'],
}
VARIANT_CODES = [(dbus.Boolean, 'b'), (dbus.Byte, 'y'), (dbus.UInt16, 'q'), (dbus.Int16, 'n'), (dbus.UInt32, 'u'),
                 (dbus.Int32, 'i'), (dbus.UInt64, 't'), (dbus.Int64, 'x'), (dbus.Double, 'd'),
                 (dbus.ObjectPath, 'o'), (dbus.Signature, 'g'), (dbus.String, 's')]


def variant_signature(value):
    if isinstance(value, dbus.Dictionary):
        return 'a{' + value.signature + '}'
    if isinstance(value, dbus.Array):
        return 'a' + value.signature
    return next(code for kind, code in VARIANT_CODES if isinstance(value, kind))


def ordered(value):
    """A payload in a form whose comparison sees the order of dictionary entries too."""
    if isinstance(value, dict):
        return [[key, ordered(item)] for key, item in value.items()]
    if isinstance(value, (list, tuple)):
        return [ordered(item) for item in value]
    return value


def as_recorded(value, signature):
    """A value of dbus-python in the form busctl's JSON gives it: each variant as {type, data}."""
    if signature == 'v':
        inner = variant_signature(value)
        return {'type': inner, 'data': as_recorded(value, inner)}
    if signature.startswith('a{'):
        key, item = signature[2], signature[3:-1]
        return {as_recorded(k, key): as_recorded(v, item) for k, v in value.items()}
    if signature.startswith('a'):
        return [as_recorded(v, signature[1:]) for v in value]
    if signature == 'b':
        return bool(value)
    if signature in 'yqnuixt':
        return int(value)
    return str(value)


def payload(message):
    signature = message.get_signature() or ''
    codes = list(dbus.Signature(signature))
    return {'type': signature, 'data': [as_recorded(v, c) for v, c in zip(message.get_args_list(), codes)]}


def recorded_events(filename):
    """What the recording has of the OBEX server, in order: ('signal', path, member, payload)
    of its signals, ('call', path) of a recorder's GetAll and ('reply', path, payload) of the
    server's answer. A GetAll of an active transfer that was answered before that transfer's
    next signal is left out, with its answer: the fake holds every such read until the next
    step (or its deadline), where obexd answered one that came 3 ms after a progress tick
    at once."""
    with open(os.path.join(RECORDS, filename)) as f:
        messages = [json.loads(line) for line in f]
    server = next(m['payload']['data'][2] for m in messages if m.get('member') == 'NameOwnerChanged'
                  and m['payload']['data'][0] == harness.OBEX_NAME)
    calls = {}
    events = []
    for m in messages:
        if m['type'] == 'signal' and m['sender'] == server:
            events.append(('signal', m['path'], m['member'], m['payload']))
        elif m['type'] == 'method_call' and m.get('destination') == harness.OBEX_NAME and m['member'] == 'GetAll':
            calls[(m['sender'], m['cookie'])] = len(events)
            events.append(('call', m['path']))
        elif m['type'] == 'method_return' and m['sender'] == server and (m['destination'], m['reply_cookie']) in calls:
            at = calls[(m['destination'], m['reply_cookie'])]
            path = events[at][1]
            between = [e for e in events[at + 1:] if e[0] == 'signal' and e[1] == path]
            if m['payload']['data'][0]['Status']['data'] == 'active' and not between:
                events[at] = None
            else:
                events.append(('reply', path, m['payload']))
    return [e for e in events if e is not None]


class ObexCapture:
    """Everything the fake OBEX server sends to this test's connection, in the order it comes:
    its signals but the control interface's, and its answers to the GetAll calls sent here."""

    def __init__(self, obex_bus):
        self.conn = obex_bus.connect()
        self.events = []
        self.conn.add_match_string(f"type='signal',sender='{harness.OBEX_NAME}'")
        self.conn.add_message_filter(self._filter)

    def _filter(self, _conn, message):
        if isinstance(message, dbus.lowlevel.SignalMessage) and message.get_sender() != 'org.freedesktop.DBus' \
                and message.get_interface() != 'org.bluez.obex.Mock':
            self.events.append(('signal', message.get_path(), message.get_member(), payload(message)))
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED

    def get_all(self, path):
        def answered(message):
            self.events.append(('reply', path, {'type': 'a{sv}', 'data': [as_recorded(message, 'a{sv}')]}))
        self.conn.call_async(harness.OBEX_NAME, path, 'org.freedesktop.DBus.Properties', 'GetAll', 's',
                             (harness.OBEX_TRANSFER_IFACE,), answered, lambda e: self.events.append(('error', e)),
                             timeout=harness.TIMEOUT)

    def signals(self):
        return [e for e in self.events if e[0] == 'signal']


def replay(obex, capture, events, endings, sizes):
    """Plays the recorded server events through the fake, step by step; returns the pushes."""
    sessions, pushes = {}, {}
    for event in events:
        kind, path = event[0], event[1]
        if kind == 'call':
            calls = len([c for c in obex.calls if c.member == 'GetAll'])
            capture.get_all(path)
            harness.run_until(lambda: len([c for c in obex.calls if c.member == 'GetAll']) > calls,
                              what='the GetAll at the fake')
            continue
        if kind != 'signal':
            continue
        member, args = event[2], event[3]['data']
        if member == 'InterfacesAdded' and args[0] != '/org/bluez/obex':
            interfaces = args[1]
            if harness.OBEX_SESSION_IFACE in interfaces:
                props = {k: v['data'] for k, v in interfaces[harness.OBEX_SESSION_IFACE].items()}
                session = obex.session(props['Destination'], props['Source'], props['Root'])
                assert session.path == args[0]
                sessions[args[0]] = session
            else:
                session = sessions[interfaces[harness.OBEX_TRANSFER_IFACE]['Session']['data']]
                number = len(pushes) + 1
                push = session.push(f'rp-doc-{number}.pdf', content(sizes[args[0]], number))
                assert push.path == args[0]
                push.ending = endings[number - 1]
                pushes[args[0]] = push
        elif member == 'PropertiesChanged':
            push = pushes[path]
            changes = {k: v['data'] for k, v in args[1].items()}
            if changes.get('Status') == 'active':
                push.first = changes['Transferred']
                push.create()
                push.activate()
            elif 'Status' not in changes:
                push.progress(changes['Transferred'])
            else:
                if push.ending == 'complete':
                    push.write(len(push.data))
                push.close()
                if push.ending in ('abort', 'cut'):
                    assert push.delete()
                if changes['Status'] == 'complete':
                    push.complete()
                else:
                    push.error(transferred_zero='Transferred' in changes)
        elif member == 'InterfacesRemoved':
            if args[0] in pushes:
                pushes[args[0]].remove()
            else:
                sessions[args[0]].end()
    return list(pushes.values())


@pytest.mark.obex(absent=True, getall_delay=None)
@pytest.mark.parametrize('recording', list(RECORDED_ENDINGS))
def test_fake_obex_says_what_obexd_said(obex_bus, obex, recording):
    events = recorded_events(recording)
    sizes = {e[1]: e[3]['data'][1]['Size']['data'] for e in events
             if e[0] == 'signal' and e[2] == 'PropertiesChanged' and 'Size' in e[3]['data'][1]}
    capture = ObexCapture(obex_bus)
    obex.start()
    pushes = replay(obex, capture, events, RECORDED_ENDINGS[recording], sizes)
    expected = [e for e in events if e[0] != 'call']
    harness.run_until(lambda: len(capture.events) >= len(expected), what='every message of the replay')
    assert [ordered(e) for e in capture.events] == [ordered(e) for e in expected]

    # The files as obexd leaves them: whole, deleted after an ABORT or a cut link, kept after a DISCONNECT.
    for push in pushes:
        if push.ending == 'complete':
            with open(push.host_path, 'rb') as f:
                assert f.read() == push.data
        elif push.ending == 'disconnect':
            assert os.path.getsize(push.host_path) < len(push.data)
        else:
            assert not os.path.exists(push.host_path)
    assert obex.objects() == []


class Inotify:
    """The inotify events of one directory, read on demand: [(mask name, file name)]."""
    NAMES = {0x2: 'MODIFY', 0x8: 'CLOSE_WRITE', 0x20: 'OPEN', 0x100: 'CREATE', 0x200: 'DELETE'}
    _HEADER = struct.Struct('iIII')

    def __init__(self, directory):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, os.fsencode(directory), sum(self.NAMES)) < 0:
            raise OSError(ctypes.get_errno(), 'inotify')

    def read(self):
        events = []
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return events
            at = 0
            while at < len(data):
                _, mask, _, length = self._HEADER.unpack_from(data, at)
                name = data[at + 16:at + 16 + length].rstrip(b'\0').decode()
                events += [(text, name) for bit, text in self.NAMES.items() if mask & bit]
                at += 16 + length

    def close(self):
        os.close(self.fd)


def without_modify(events):
    return [e for e in events if e[0] != 'MODIFY']


# The file work of each ending, as inotify sees it: one open (O_TRUNC: a same name is
# truncated in place, without IN_CREATE), several writes, one close, the unlink of an ABORT.
@pytest.mark.parametrize('ending, events, kept', [
    ('whole', [('CREATE', 'a.pdf'), ('OPEN', 'a.pdf'), ('CLOSE_WRITE', 'a.pdf')], 'whole'),
    ('whole, the name received before', [('OPEN', 'a.pdf'), ('CLOSE_WRITE', 'a.pdf')], 'whole'),
    ('disconnect', [('CREATE', 'a.pdf'), ('OPEN', 'a.pdf'), ('CLOSE_WRITE', 'a.pdf')], 'partial'),
    ('abort', [('CREATE', 'a.pdf'), ('OPEN', 'a.pdf'), ('CLOSE_WRITE', 'a.pdf'), ('DELETE', 'a.pdf')], None),
    ('killed', [('CREATE', 'a.pdf'), ('OPEN', 'a.pdf'), ('CLOSE_WRITE', 'a.pdf')], 'partial'),
])
def test_fake_obex_writes_the_file_as_obexd(obex, ending, events, kept):
    data = content(300_000, 3)
    if ending.endswith('before'):
        obex.push('a.pdf', content(1000, 4))
    watch = Inotify(obex.receive_dir)
    try:
        push = obex.session().push('a.pdf', data)
        push.begin(0.4)
        assert opened_by(obex.pid, push.host_path)
        assert os.stat(push.host_path).st_mode & 0o7777 == 0o600
        if ending.startswith('whole'):
            push.receive_whole()
        elif ending == 'disconnect':
            push.disconnect()
        elif ending == 'abort':
            push.abort()
        else:
            obex.kill()
        seen = watch.read()
    finally:
        watch.close()
    assert without_modify(seen) == events
    if kept is None:
        assert not os.path.exists(push.host_path)
        return
    with open(push.host_path, 'rb') as f:
        assert f.read() == (data if kept == 'whole' else data[:len(data) * 4 // 10])
    if obex.running:
        assert not opened_by(obex.pid, push.host_path)


def transfer_properties(conn, path, method='GetAll', name=None):
    """A PendingReply of a property read of a transfer."""
    pending = harness.PendingReply()
    args = (harness.OBEX_TRANSFER_IFACE,) if name is None else (harness.OBEX_TRANSFER_IFACE, name)
    conn.call_async(harness.OBEX_NAME, path, 'org.freedesktop.DBus.Properties', method, 's' if name is None else 'ss',
                    args, pending._ok, pending._err, timeout=harness.TIMEOUT)   # pylint: disable=protected-access
    return pending


# A read of an active transfer is answered late, just after its next signal, with Name, Size and
# Filename only if still active then.
@pytest.mark.obex(getall_delay=None)
@pytest.mark.parametrize('next_step, status, named', [
    ('progress', 'active', True),
    ('complete', 'complete', False),
    ('error', 'error', False),
])
def test_fake_obex_answers_a_read_of_an_active_transfer_at_its_next_step(obex_bus, obex, next_step, status, named):
    conn = obex_bus.connect()
    push = obex.session().push('a.pdf', content(5000))
    queued = transfer_properties(conn, push.path).wait()
    assert list(queued) == ['Status', 'Session', 'Transferred'] and queued['Status'] == 'queued'
    push.begin()
    calls = len(obex.calls)
    pending = transfer_properties(conn, push.path)
    harness.run_until(lambda: len(obex.calls) > calls, what='the GetAll at the fake')
    push.write(4000)
    if next_step != 'progress':
        push.close()
    harness.drain_main_loop()
    assert not pending.done
    if next_step == 'progress':
        push.progress(5000)
    else:
        getattr(push, next_step)()
    props = pending.wait()
    assert props['Status'] == status
    expected = ['Status', 'Session', 'Name', 'Size', 'Filename', 'Transferred'] if named else \
        ['Status', 'Session', 'Transferred']
    assert list(props) == expected
    assert [type(props[k]) for k in ('Session', 'Transferred')] == [dbus.ObjectPath, dbus.UInt64]
    if named:
        assert (props['Name'], props['Size'], props['Filename']) == ('a.pdf', 5000, '/var/spool/lp/obex/a.pdf')
        assert type(props['Size']) == dbus.UInt64   # pylint: disable=unidiomatic-typecheck
    else:
        with pytest.raises(dbus.exceptions.DBusException) as raised:
            transfer_properties(conn, push.path, 'Get', 'Name').wait()
        assert raised.value.get_dbus_name() == 'org.freedesktop.DBus.Error.InvalidArgs'


@pytest.mark.obex(getall_delay=0.2)
def test_fake_obex_answers_a_held_read_by_its_deadline(obex_bus, obex):
    push = obex.session().push('a.pdf', content(5000))
    push.begin(0.5)
    props = transfer_properties(obex_bus.connect(), push.path).wait()
    assert (props['Status'], props['Transferred'], props['Size']) == ('active', 2500, 5000)


def managed(conn):
    manager = dbus.Interface(conn.get_object(harness.OBEX_NAME, '/'), 'org.freedesktop.DBus.ObjectManager')
    return {str(path): {str(i): dict(p) for i, p in interfaces.items()}
            for path, interfaces in manager.GetManagedObjects().items()}


# Two phones at once, and several pushes one after the other in one session: paths numbered as
# obexd numbers them, over the life of the process; a killed and restarted server starts again.
def test_fake_obex_sessions_transfers_and_a_restart(obex_bus, obex):
    conn = obex_bus.connect()
    first, second = obex.session(), obex.session(harness.SECOND_PHONE_ADDRESS)
    a = first.push('a.pdf', content(1000, 1))
    b = second.push('b.pdf', content(2000, 2))
    with pytest.raises(dbus.exceptions.DBusException):
        first.push('c.pdf', b'one at a time')
    a.begin()
    b.begin(0.5)
    objects = managed(conn)
    assert list(objects) == ['/org/bluez/obex', first.path, second.path, a.path, b.path]
    assert [first.path, a.path, second.path, b.path] == [
        '/org/bluez/obex/server/session1', '/org/bluez/obex/server/session1/transfer0',
        '/org/bluez/obex/server/session2', '/org/bluez/obex/server/session2/transfer1']
    assert objects[b.path][harness.OBEX_TRANSFER_IFACE] == {
        'Status': 'active', 'Session': second.path, 'Name': 'b.pdf', 'Size': 2000,
        'Filename': '/var/spool/lp/obex/b.pdf', 'Transferred': 1000}
    assert objects[second.path][harness.OBEX_SESSION_IFACE] == {
        'Source': harness.EMBOSSER_ADDRESS, 'Destination': harness.SECOND_PHONE_ADDRESS, 'Root': harness.OBEX_ROOT}
    a.receive_whole()
    c = first.push('c.pdf', content(3000, 3))
    assert c.path == '/org/bluez/obex/server/session1/transfer2'
    c.receive_whole()
    first.end()

    owner = obex.unique_name
    obex.restart()
    assert obex.unique_name not in ('', owner)
    assert list(managed(conn)) == ['/org/bluez/obex']
    assert obex.session().path == '/org/bluez/obex/server/session1'


def test_no_obex_server_is_unknown_at_once(obex_bus):
    with pytest.raises(dbus.exceptions.DBusException) as raised:
        managed(obex_bus.connect())
    assert raised.value.get_dbus_name() == 'org.freedesktop.DBus.Error.ServiceUnknown'
