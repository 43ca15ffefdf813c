"""Pairing: BlueZ's agent calls, the held requests and the user's answers, end to end."""

import dbus
import pytest

import harness

AGENT = 'BluetoothPairingAgent'
DEV = harness.device_path('00:11:22:33:44:55')
REJECTED = (False, harness.REJECTED, 'Rejected')


def outcome(reply):
    """(ok, error name, error message) plus the values of one reply."""
    return (reply.ok, reply.error_name, reply.error_message), reply.values


def logged_until_marker(service, bluez):
    """The agent's log lines up to a marker call; the log travels apart from the bus replies."""
    marker = 'pairing_agent::RequestPasskey  "/marker"'
    bluez.wait_agent_reply(bluez.call_agent('RequestPasskey', '/marker'))
    service.wait_for_log(marker, AGENT)
    lines = service.messages(AGENT)
    return lines[:lines.index(marker)]


def assert_unanswered(bluez, call_id, ui):
    ui.barrier()
    bluez.mock('GetAgents')  # a round trip through the fake: its pending replies are in
    assert bluez.agent_replies(call_id) == []


@pytest.mark.parametrize('method, args, answer, expected', [
    ('RequestConfirmation', (DEV, 123456), ('userConfirmation', True), ('b', [True])),
    ('RequestConfirmation', (DEV, 0), ('userConfirmation', True), ('b', [True])),
    ('RequestPinCode', (DEV,), ('userSuppliedPin', True, '0000'), ('s', ['0000'])),
    ('RequestPinCode', (DEV,), ('userSuppliedPin', True, ''), ('s', [''])),
    ('RequestPinCode', (DEV,), ('userSuppliedPin', True, 'ÄÖ 12'), ('s', ['ÄÖ 12'])),
    # Neither answer looks at what kind of call is held.
    ('RequestPinCode', (DEV,), ('userConfirmation', True), ('b', [True])),
    ('RequestConfirmation', (DEV, 42), ('userSuppliedPin', True, '1234'), ('s', ['1234'])),
], ids=['confirm', 'passkey 0', 'pin', 'empty pin', 'utf-8 pin', 'confirm answers pin',
        'pin answers confirm'])
def test_held_call_answered_yes(service, bluez, ui, method, args, answer, expected):
    call = bluez.call_agent(method, *args)
    if method == 'RequestConfirmation':
        assert ui.wait_for_signal('RequestUserConfirmation').args == [args[1]]
    else:
        assert ui.wait_for_signal('RequestUserPin').args == []
    assert_unanswered(bluez, call, ui)

    ui.call(answer[0], *answer[1:])
    reply = bluez.wait_agent_reply(call)
    assert outcome(reply) == ((True, '', ''), expected[1])
    assert reply.signature == expected[0]
    assert reply.sender == service.unique_name


@pytest.mark.parametrize('method, args, answer', [
    ('RequestConfirmation', (DEV, 123456), ('userConfirmation', False)),
    ('RequestPinCode', (DEV,), ('userSuppliedPin', False, '0000')),
    ('RequestPinCode', (DEV,), ('userSuppliedPin', False, '')),
])
def test_held_call_answered_no(service, bluez, ui, method, args, answer):
    call = bluez.call_agent(method, *args)
    ui.wait_for_signal('RequestUserConfirmation' if method == 'RequestConfirmation' else 'RequestUserPin')
    ui.call(answer[0], *answer[1:])
    assert outcome(bluez.wait_agent_reply(call))[0] == REJECTED


def test_second_request_replaces_the_first(service, bluez, ui):
    first = bluez.call_agent('RequestConfirmation', DEV, 111111)
    assert ui.wait_for_signal('RequestUserConfirmation').args == [111111]
    second = bluez.call_agent('RequestConfirmation', DEV, 222222)
    assert ui.wait_for_signal('RequestUserConfirmation').args == [222222]

    ui.call('userConfirmation', True)
    assert outcome(bluez.wait_agent_reply(second))[0] == (True, '', '')
    assert_unanswered(bluez, first, ui)


def test_two_answers_both_go_to_the_held_call(service, bluez, ui):
    call = bluez.call_agent('RequestPinCode', DEV)
    ui.wait_for_signal('RequestUserPin')
    ui.call('userSuppliedPin', True, '1234')
    ui.call('userSuppliedPin', False, '')
    assert outcome(bluez.wait_agent_reply(call, 1)) == ((True, '', ''), ['1234'])
    assert outcome(bluez.wait_agent_reply(call, 2))[0] == REJECTED


def test_answer_with_nothing_held_sends_nothing(service, bluez, ui):
    ui.call('userConfirmation', True)
    ui.call('userSuppliedPin', True, '0000')
    # A call held afterwards gets exactly one answer: the one given for it.
    call = bluez.call_agent('RequestConfirmation', DEV, 5)
    ui.wait_for_signal('RequestUserConfirmation')
    assert_unanswered(bluez, call, ui)
    ui.call('userConfirmation', False)
    assert outcome(bluez.wait_agent_reply(call))[0] == REJECTED
    ui.barrier()
    bluez.mock('GetAgents')
    assert len(bluez.agent_replies(call)) == 1


def test_cancel_leaves_the_held_call_held(service, bluez, ui):
    held = bluez.call_agent('RequestConfirmation', DEV, 777777)
    ui.wait_for_signal('RequestUserConfirmation')
    cancel = bluez.call_agent('Cancel')
    assert outcome(bluez.wait_agent_reply(cancel))[0] == REJECTED
    assert_unanswered(bluez, held, ui)
    ui.call('userConfirmation', True)
    assert outcome(bluez.wait_agent_reply(held)) == ((True, '', ''), [True])
    assert [s.name for s in ui.signals] == ['RequestUserConfirmation']


@pytest.mark.parametrize('method, args, reply, log', [
    ('Release', (), ((True, '', ''), []), 'pairing_agent::Release'),
    ('DisplayPinCode', (DEV, '123456'), ((True, '', ''), []),
     f'pairing_agent::DisplayPinCode  "{DEV}"'),
    ('RequestPasskey', (DEV,), ((True, '', ''), [0]), f'pairing_agent::RequestPasskey  "{DEV}"'),
    ('DisplayPasskey', (DEV, 654321, 3), ((True, '', ''), []),
     f'pairing_agent::DisplayPasskey  "{DEV}"   3'),
    ('RequestAuthorization', (DEV,), ((True, '', ''), []),
     f'pairing_agent::RequestAuthorization  "{DEV}"'),
    ('AuthorizeService', (DEV, '0000110a-0000-1000-8000-00805f9b34fb'), (REJECTED, []), None),
    ('AuthorizeService', ('/', ''), (REJECTED, []), None),
    ('Cancel', (), (REJECTED, []), None),
])
def test_immediate_answers(service, bluez, ui, method, args, reply, log):
    call = bluez.call_agent(method, *args)
    got = bluez.wait_agent_reply(call)
    assert outcome(got)[0] == reply[0]
    if got.ok:
        assert got.values == reply[1]
    if method == 'RequestPasskey':
        assert got.signature == 'i'
    assert logged_until_marker(service, bluez) == ([log] if log else [])
    assert len(bluez.agent_replies(call)) == 1
    assert [s for s in ui.signals if s.name.startswith('Request')] == []


def test_held_calls_are_logged_without_secrets(service, bluez, ui):
    confirm = bluez.call_agent('RequestConfirmation', DEV, 123456)
    ui.wait_for_signal('RequestUserConfirmation')
    pin = bluez.call_agent('RequestPinCode', DEV)
    ui.wait_for_signal('RequestUserPin')
    ui.call('userSuppliedPin', True, '98765')
    bluez.wait_agent_reply(pin)
    display = bluez.call_agent('DisplayPasskey', DEV, 424242, 1)
    bluez.wait_agent_reply(display)
    assert logged_until_marker(service, bluez) == [
        f'pairing_agent::RequestConfirmation  "{DEV}"   123456',
        f'pairing_agent::RequestPinCode  "{DEV}"',
        f'pairing_agent::DisplayPasskey  "{DEV}"   1',
    ]
    text = service.log()
    assert '98765' not in text and '424242' not in text
    del confirm


@pytest.mark.parametrize('env', [{'QT_LOGGING_RULES': 'BluetoothPairingAgent.critical=false'}])
def test_silenced_log_changes_nothing(bus, bluez, ui, agent_bin, workdir, env):
    svc = harness.Service(agent_bin, bus, workdir, env=env)
    try:
        svc.start().wait_started(bluez)
        call = bluez.call_agent('RequestConfirmation', DEV, 9)
        ui.wait_for_signal('RequestUserConfirmation')
        ui.call('userConfirmation', True)
        assert outcome(bluez.wait_agent_reply(call))[0] == (True, '', '')
        svc.stop()
        assert svc.messages(AGENT) == []
    finally:
        svc.close()


def test_agent_calls_with_wrong_arguments_are_refused(service, bluez, ui):
    call = bluez.call_agent('RequestConfirmation', DEV, 'x', signature='os')
    reply = bluez.wait_agent_reply(call)
    assert (reply.ok, reply.error_name) == (False, 'org.freedesktop.DBus.Error.UnknownMethod')
    ui.assert_no_signal('RequestUserConfirmation')


def test_ui_signals_carry_the_agent_interface(service, bluez, ui):
    bluez.call_agent('RequestConfirmation', DEV, 31)
    signal = ui.wait_for_signal('RequestUserConfirmation')
    assert (signal.signature, signal.sender) == ('u', service.unique_name)
    assert isinstance(signal.args[0], dbus.UInt32)


@pytest.mark.parametrize('method, args', [
    ('Release', ()),
    ('RequestPinCode', (DEV,)),
    ('DisplayPinCode', (DEV, '1234')),
    ('RequestPasskey', (DEV,)),
    ('DisplayPasskey', (DEV, 1, 2)),
    ('RequestConfirmation', (DEV, 666666)),
    ('RequestAuthorization', (DEV,)),
    ('AuthorizeService', (DEV, 'uuid')),
    ('Cancel', ()),
])
def test_agent_methods_answer_only_bluez(service, bluez, ui, bus, method, args):
    held = bluez.call_agent('RequestConfirmation', DEV, 123456)
    ui.wait_for_signal('RequestUserConfirmation')

    impostor = bus.connect()
    with pytest.raises(dbus.exceptions.DBusException) as raised:
        impostor.call_blocking(harness.SERVICE_NAME, harness.AGENT_PATH, harness.AGENT_IFACE, method,
                               harness.AGENT_SIGNATURES[method], args)
    assert raised.value.get_dbus_name() == 'org.freedesktop.DBus.Error.AccessDenied'

    # Nothing changed: no signal, no log line, and the held call still gets the answer.
    ui.assert_no_signal('RequestUserConfirmation')
    ui.assert_no_signal('RequestUserPin')
    assert logged_until_marker(service, bluez) == [f'pairing_agent::RequestConfirmation  "{DEV}"   123456']
    ui.call('userConfirmation', True)
    assert outcome(bluez.wait_agent_reply(held)) == ((True, '', ''), [True])

    # The same call from BlueZ is served.
    call = bluez.call_agent(method, *args)
    if method == 'RequestConfirmation':
        assert ui.wait_for_signal('RequestUserConfirmation').args == [666666]
    elif method == 'RequestPinCode':
        ui.wait_for_signal('RequestUserPin')
    else:
        assert bluez.wait_agent_reply(call).error_name != 'org.freedesktop.DBus.Error.AccessDenied'
