"""Bad input on /BluetoothAgent: every method with edge values, wrong signatures, extra
arguments, no interface field, the wrong caller, and a flood of replaced held requests.

After every call the service must still own its name and answer a call that its main
thread handles. The number of calls made is reported at the end of the module.
"""

import collections
import itertools
import os

import dbus
import dbus.lowlevel
import pytest

import harness

DEV = harness.device_path('00:11:22:33:44:55')
AGENT = harness.AGENT_IFACE
INTROSPECTABLE = 'org.freedesktop.DBus.Introspectable'
ACCESS_DENIED = 'org.freedesktop.DBus.Error.AccessDenied'
UNKNOWN_METHOD = 'org.freedesktop.DBus.Error.UnknownMethod'
MIB = 1 << 20
RESPONSIVE = 1.0   # seconds within which the service answers after each call

# Object paths that are no device paths, and some that look like one.
PATHS = ['/', DEV, harness.ADAPTER_PATH, '/org/bluez/hci0/dev_', DEV + '/sep1/fd0', harness.AGENT_PATH,
         '/a' * 16384, '/' + 'p' * MIB]
STRINGS = ['', 'x' * MIB, '\x01\x02\x1b[31m\x7f', '..', '/', '../../etc/passwd', 'Ünïcödé 中文 😀',
           '\u202e\ufeff\u200b', '%s%n%p%x', 'a\tb\nc\r']
PASSKEYS = [0, 1, 999999, 1000000, 0xFFFFFFFF]
ENTERED = [0, 65535]
BOOLEANS = [True, False]
# Addresses as the user interface might pass them; only those that form an object path
# element (letters, digits, '_' once ':' is replaced) name a device to remove.
ADDRESSES = ['', '00:11:22:33:44:55', 'aa:bb:cc:dd:ee:ff', '/', '..', '../../x', '00:11/../x', 'a/b',
             '\x01\x1f', '\x7f', 'ä', '中', '😀', ' ', '\t', '00-11-22-33-44-55', 'dev_00', ':' * 1000,
             'A' * MIB, 'x' * 65536 + '/', '%n']

CALLS = collections.Counter()


@pytest.fixture(scope='module', autouse=True)
def call_count(request):
    """Reports how many calls the module sent to /BluetoothAgent."""
    yield CALLS
    line = (f'\n{os.path.basename(__file__)}: {sum(CALLS.values())} calls to {harness.AGENT_PATH} '
            f'({", ".join(f"{kind} {n}" for kind, n in sorted(CALLS.items()))})')
    reporter = request.config.pluginmanager.get_plugin('terminalreporter')
    capture = request.config.pluginmanager.get_plugin('capturemanager')
    if reporter is None or capture is None:
        print(line)
        return
    with capture.global_and_fixture_disabled():
        reporter.write_line(line)


def typed(signature, args):
    return harness.typed(signature, args)  # pylint: disable=protected-access


def raw_call(conn, method, signature, args, interface=AGENT, path=harness.AGENT_PATH):
    """Send a call built by hand (interface None: no interface field); returns a PendingReply."""
    message = dbus.lowlevel.MethodCallMessage(harness.SERVICE_NAME, path, interface, method)
    if signature:
        message.append(*typed(signature, args), signature=signature)
    pending = harness.PendingReply()

    def answered(reply):
        if isinstance(reply, dbus.lowlevel.ErrorMessage):
            values = reply.get_args_list()
            pending._err(dbus.exceptions.DBusException(values[0] if values else '',
                                                       name=reply.get_error_name()))
        else:
            pending._ok(*reply.get_args_list())
    conn.send_message_with_reply(message, answered, 120, require_main_loop=True)
    CALLS['from the user interface'] += 1
    return pending


def outcome(pending, timeout=harness.TIMEOUT):
    """('ok', values) or ('error', name) of a PendingReply."""
    try:
        return 'ok', pending.wait(timeout)
    except dbus.exceptions.DBusException as e:
        return 'error', e.get_dbus_name()


def from_bluez(bluez, method, signature, *args, interface=AGENT):
    CALLS['from BlueZ'] += 1
    return bluez.call_agent(method, *args, signature=signature, interface=interface)


def bluez_outcome(bluez, call_id):
    reply = bluez.wait_agent_reply(call_id)
    return ('ok', reply.values) if reply.ok else ('error', reply.error_name)


class Alive:
    """Checks that the service still owns its name and answers a call of its main thread."""

    def __init__(self, service, ui):
        self.service = service
        self.ui = ui
        self.unique = service.unique_name

    def __call__(self):
        pending = harness.PendingReply()
        self.ui.conn.call_async(harness.SERVICE_NAME, harness.AGENT_PATH, INTROSPECTABLE, 'Introspect', '', (),
                                pending._ok, pending._err, timeout=RESPONSIVE)
        CALLS['liveness checks'] += 1
        pending.wait(RESPONSIVE + 1)
        assert self.service.running, self.service.log()[-5000:]
        assert self.service.name.owner == self.unique


@pytest.fixture
def alive(service, ui):
    check = Alive(service, ui)
    yield check
    check()


# --------------------------------------------------------------------------- agent methods from BlueZ

def product(*pools):
    return list(itertools.product(*pools))


IMMEDIATE = [
    ('Release', '', [()], ('ok', [])),
    ('DisplayPinCode', 'os', product(PATHS, STRINGS), ('ok', [])),
    ('RequestPasskey', 'o', product(PATHS), ('ok', [0])),
    ('DisplayPasskey', 'ouq', product(PATHS, PASSKEYS, ENTERED), ('ok', [])),
    ('RequestAuthorization', 'o', product(PATHS), ('ok', [])),
    ('AuthorizeService', 'os', product(PATHS, STRINGS), ('error', harness.REJECTED)),
    ('Cancel', '', [()], ('error', harness.REJECTED)),
]


@pytest.mark.parametrize('method, signature, values, expected', IMMEDIATE, ids=[c[0] for c in IMMEDIATE])
@pytest.mark.parametrize('interface', [AGENT, ''], ids=['interface', 'no interface'])
def test_immediate_agent_calls_with_edge_values(service, bluez, ui, alive, method, signature, values,
                                                expected, interface):
    for args in values:
        call = from_bluez(bluez, method, signature, *args, interface=interface)
        assert bluez_outcome(bluez, call) == expected, (method, [str(a)[:40] for a in args])
        alive()
    ui.assert_no_signal('RequestUserConfirmation')
    ui.assert_no_signal('RequestUserPin')


@pytest.mark.parametrize('interface', [AGENT, ''], ids=['interface', 'no interface'])
def test_held_pin_requests_with_edge_values(service, bluez, ui, alive, interface):
    # Each device path is held and answered with one of the edge PINs, unchanged.
    for path, pin, confirm in zip(PATHS, itertools.cycle(STRINGS), itertools.cycle(BOOLEANS)):
        call = from_bluez(bluez, 'RequestPinCode', 'o', path, interface=interface)
        assert ui.wait_for_signal('RequestUserPin').args == []
        alive()
        assert outcome(raw_call(ui.conn, 'userSuppliedPin', 'bs', (confirm, pin))) == ('ok', None)
        assert bluez_outcome(bluez, call) == (('ok', [pin]) if confirm else ('error', harness.REJECTED))
        alive()


@pytest.mark.parametrize('interface', [AGENT, ''], ids=['interface', 'no interface'])
def test_held_confirmations_with_edge_values(service, bluez, ui, alive, interface):
    for (path, passkey), confirm in zip(product(PATHS, PASSKEYS), itertools.cycle(BOOLEANS)):
        call = from_bluez(bluez, 'RequestConfirmation', 'ou', path, passkey, interface=interface)
        signal = ui.wait_for_signal('RequestUserConfirmation')
        assert signal.args == [passkey] and isinstance(signal.args[0], dbus.UInt32)
        alive()
        assert outcome(raw_call(ui.conn, 'userConfirmation', 'b', (confirm,))) == ('ok', None)
        assert bluez_outcome(bluez, call) == (('ok', [True]) if confirm else ('error', harness.REJECTED))
        alive()


# Calls whose arguments match no method. A method that takes only the message (Release,
# Cancel) is matched by Qt whatever arguments come with it.
WRONG_FROM_BLUEZ = [
    ('Release', 's', ('x',), ('ok', [])),
    ('Release', 'a{sv}ou', ({'k': dbus.String('v')}, DEV, 1), ('ok', [])),
    ('Cancel', 'u', (1,), ('error', harness.REJECTED)),
    ('RequestPinCode', '', (), ('error', UNKNOWN_METHOD)),
    ('RequestPinCode', 's', (DEV,), ('error', UNKNOWN_METHOD)),
    ('RequestPinCode', 'os', (DEV, 'x'), ('error', UNKNOWN_METHOD)),
    ('DisplayPinCode', 'o', (DEV,), ('error', UNKNOWN_METHOD)),
    ('DisplayPinCode', 'ss', (DEV, '1234'), ('error', UNKNOWN_METHOD)),
    ('DisplayPinCode', 'osu', (DEV, '1234', 7), ('error', UNKNOWN_METHOD)),
    ('RequestPasskey', 'ou', (DEV, 1), ('error', UNKNOWN_METHOD)),
    ('RequestPasskey', 'ay', ([1, 2, 3],), ('error', UNKNOWN_METHOD)),
    ('DisplayPasskey', 'ou', (DEV, 1), ('error', UNKNOWN_METHOD)),
    ('DisplayPasskey', 'ouu', (DEV, 1, 2), ('error', UNKNOWN_METHOD)),
    ('DisplayPasskey', 'oiq', (DEV, -1, 2), ('error', UNKNOWN_METHOD)),
    ('DisplayPasskey', 'ouqq', (DEV, 1, 2, 3), ('error', UNKNOWN_METHOD)),
    ('RequestConfirmation', 'o', (DEV,), ('error', UNKNOWN_METHOD)),
    ('RequestConfirmation', 'oi', (DEV, -1), ('error', UNKNOWN_METHOD)),
    ('RequestConfirmation', 'ot', (DEV, 1 << 40), ('error', UNKNOWN_METHOD)),
    ('RequestConfirmation', 'ous', (DEV, 1, 'x'), ('error', UNKNOWN_METHOD)),
    ('RequestConfirmation', 'v', (dbus.UInt32(1),), ('error', UNKNOWN_METHOD)),
    ('RequestAuthorization', 'b', (True,), ('error', UNKNOWN_METHOD)),
    ('RequestAuthorization', 'oo', (DEV, DEV), ('error', UNKNOWN_METHOD)),
    ('AuthorizeService', 'o', (DEV,), ('error', UNKNOWN_METHOD)),
    ('AuthorizeService', 'oo', (DEV, DEV), ('error', UNKNOWN_METHOD)),
    ('AuthorizeService', 'osb', (DEV, 'uuid', True), ('error', UNKNOWN_METHOD)),
    ('userConfirmation', 'bb', (True, True), ('error', UNKNOWN_METHOD)),
    ('getPower', 'b', (True,), ('error', UNKNOWN_METHOD)),
    ('NoSuchMethod', '', (), ('error', UNKNOWN_METHOD)),
]


@pytest.mark.parametrize('interface', [AGENT, ''], ids=['interface', 'no interface'])
def test_agent_calls_with_wrong_arguments(service, bluez, ui, alive, interface):
    held = from_bluez(bluez, 'RequestConfirmation', 'ou', DEV, 31337)
    ui.wait_for_signal('RequestUserConfirmation')
    for method, signature, args, expected in WRONG_FROM_BLUEZ:
        call = from_bluez(bluez, method, signature, *args, interface=interface)
        assert bluez_outcome(bluez, call) == expected, (method, signature)
        alive()
    # None of them was taken for a request, nor did any of them touch the held one.
    ui.assert_no_signal('RequestUserConfirmation')
    ui.assert_no_signal('RequestUserPin')
    ui.call('userConfirmation', True)
    assert bluez_outcome(bluez, held) == ('ok', [True])


@pytest.mark.parametrize('path, interface, error', [
    ('/', AGENT, 'org.freedesktop.DBus.Error.UnknownInterface'),
    (harness.AGENT_PATH + '/sub', AGENT, 'org.freedesktop.DBus.Error.UnknownObject'),
    (harness.AGENT_PATH, 'org.bluez.Agent2', 'org.freedesktop.DBus.Error.UnknownInterface'),
    (harness.AGENT_PATH, harness.PROPERTIES_IFACE, UNKNOWN_METHOD),
], ids=['root', 'below', 'other interface', 'properties interface'])
def test_agent_calls_to_the_wrong_place(service, bluez, ui, alive, path, interface, error):
    CALLS['from BlueZ'] += 1
    call = bluez.call_agent('RequestConfirmation', DEV, 5, destination=service.unique_name, path=path,
                            interface=interface)
    assert bluez_outcome(bluez, call) == ('error', error)
    ui.assert_no_signal('RequestUserConfirmation')


# --------------------------------------------------------------------------- agent methods from others

AGENT_CALLS = [
    ('Release', '', [()]),
    ('RequestPinCode', 'o', product(PATHS)),
    ('DisplayPinCode', 'os', product(PATHS[:2], STRINGS)),
    ('RequestPasskey', 'o', product(PATHS)),
    ('DisplayPasskey', 'ouq', product(PATHS[:2], PASSKEYS, ENTERED)),
    ('RequestConfirmation', 'ou', product(PATHS, PASSKEYS[::2])),
    ('RequestAuthorization', 'o', product(PATHS)),
    ('AuthorizeService', 'os', product(PATHS[:2], STRINGS)),
    ('Cancel', '', [()]),
]


@pytest.mark.parametrize('interface', [AGENT, None], ids=['interface', 'no interface'])
def test_agent_calls_from_anyone_else_are_refused(service, bluez, ui, bus, alive, interface):
    held = from_bluez(bluez, 'RequestConfirmation', 'ou', DEV, 271828)
    ui.wait_for_signal('RequestUserConfirmation')
    impostor = bus.connect()
    for method, signature, values in AGENT_CALLS:
        for args in values:
            got = outcome(raw_call(impostor, method, signature, args, interface=interface))
            assert got == ('error', ACCESS_DENIED), (method, [str(a)[:40] for a in args])
            alive()
    ui.assert_no_signal('RequestUserConfirmation')
    ui.assert_no_signal('RequestUserPin')
    # The held request is still the one BlueZ made, and the user interface answers it.
    ui.call('userConfirmation', True)
    assert bluez_outcome(bluez, held) == ('ok', [True])
    bluez.mock('GetAgents')   # a round trip through the fake: any further reply is in
    assert len(bluez.agent_replies(held)) == 1


# --------------------------------------------------------------------------- the user interface's methods

@pytest.mark.parametrize('interface', [AGENT, None], ids=['interface', 'no interface'])
def test_user_interface_methods_with_edge_values(service, bluez, ui, alive, interface):
    def call(method, signature='', *args):
        return outcome(raw_call(ui.conn, method, signature, args, interface=interface))

    for mode in BOOLEANS:
        assert call('SetDiscoverable', 'b', mode) == ('ok', None)
        alive()
        assert call('setPower', 'b', mode) == ('ok', None)
        assert ui.wait_for_signal('PowerStateChanged').args == [mode]
        alive()
        assert call('getPower') == ('ok', mode)
        alive()
    for confirm, pin in product(BOOLEANS, STRINGS):
        # Nothing is held: the answers go nowhere.
        assert call('userSuppliedPin', 'bs', confirm, pin) == ('ok', None)
        alive()
    for confirm in BOOLEANS:
        assert call('userConfirmation', 'b', confirm) == ('ok', None)
        alive()
    assert call('getDevices') == ('ok', None)
    assert ui.wait_for_signal('BluetoothDevices').args == [{}]
    alive()

    bluez.clear_calls(harness.ADAPTER_PATH)
    removed = []
    for address in ADDRESSES:
        assert call('forgetDevice', 's', address) == ('ok', None)
        assert ui.wait_for_signal('BluetoothDevices').args == [{}]
        element = address.replace(':', '_')
        if all(c.isascii() and (c.isalnum() or c == '_') for c in element):
            removed.append([harness.ADAPTER_PATH + '/dev_' + element])
        alive()
    assert bluez.calls(harness.ADAPTER_PATH, 'RemoveDevice') == removed
    ui.assert_no_signal('BluetoothDevices')


WRONG_FROM_UI = [
    ('SetDiscoverable', '', ()),
    ('SetDiscoverable', 'u', (1,)),
    ('SetDiscoverable', 's', ('true',)),
    ('SetDiscoverable', 'bb', (True, False)),
    ('userConfirmation', '', ()),
    ('userConfirmation', 'i', (1,)),
    ('userConfirmation', 'bs', (True, 'x')),
    ('userSuppliedPin', 'b', (True,)),
    ('userSuppliedPin', 's', ('0000',)),
    ('userSuppliedPin', 'sb', ('0000', True)),
    ('userSuppliedPin', 'bsb', (True, '0000', True)),
    ('userSuppliedPin', 'bo', (True, '/')),
    ('getPower', 'b', (True,)),
    ('getPower', 's', ('x' * MIB,)),
    ('setPower', '', ()),
    ('setPower', 's', ('on',)),
    ('setPower', 'y', (1,)),
    ('setPower', 'bb', (True, True)),
    ('forgetDevice', '', ()),
    ('forgetDevice', 'o', (DEV,)),
    ('forgetDevice', 'ay', ([0x30, 0x30],)),
    ('forgetDevice', 'ss', ('00:11:22:33:44:55', 'x')),
    ('forgetDevice', 'as', (['00:11:22:33:44:55'],)),
    ('getDevices', 'b', (True,)),
    ('getDevices', 'a{sv}', ({'k': dbus.String('v')},)),
    ('NoSuchMethod', 's', ('x',)),
]


@pytest.mark.parametrize('interface', [AGENT, None], ids=['interface', 'no interface'])
def test_user_interface_methods_with_wrong_arguments(service, bluez, ui, alive, interface):
    held = from_bluez(bluez, 'RequestConfirmation', 'ou', DEV, 161803)
    ui.wait_for_signal('RequestUserConfirmation')
    bluez.clear_calls(harness.ADAPTER_PATH)
    for method, signature, args in WRONG_FROM_UI:
        got = outcome(raw_call(ui.conn, method, signature, args, interface=interface))
        assert got == ('error', UNKNOWN_METHOD), (method, signature)
        alive()
    # None of them reached BlueZ, announced anything or answered the held request.
    assert bluez.calls(harness.ADAPTER_PATH) == []
    for name in ('PowerStateChanged', 'BluetoothDevices', 'RequestUserConfirmation'):
        ui.assert_no_signal(name)
    bluez.mock('GetAgents')
    assert bluez.agent_replies(held) == []
    ui.call('userConfirmation', False)
    assert bluez_outcome(bluez, held) == ('error', harness.REJECTED)


# --------------------------------------------------------------------------- memory

def rss_kib(pid):
    for line in harness.read_text(f'/proc/{pid}/status').splitlines():
        if line.startswith('VmRSS:'):
            return int(line.split()[1])
    raise AssertionError(f'no VmRSS for {pid}')


FLOOD_BATCH = 500


def flood(bluez, ui, count, passkey):
    """count RequestConfirmation calls from BlueZ, each replacing the held one; waits until all are handled.

    They go in batches, so that what the service has queued but not handled yet (a peak
    that a later measurement would still see) stays the same from batch to batch.
    """
    for batch in range(0, count, FLOOD_BATCH):
        n = min(FLOOD_BATCH, count - batch)
        sent = int(bluez.mock('FloodAgent', 'sssavu', 'RequestConfirmation', AGENT, 'ou',
                              dbus.Array(typed('ou', (DEV, passkey)), signature='v'), dbus.UInt32(n)))
        assert sent == n
        CALLS['from BlueZ (flood)'] += n
        # The fake's reply came after its calls, so the service has them all; its answer to
        # a call of its main thread comes only after it handled them.
        ui.barrier(timeout=60)
        signals = ui.take_signals('RequestUserConfirmation')
        assert len(signals) == n and all(s.args == [passkey] for s in signals)


# Lasting memory of the service: at most this much more after the measured flood.
RSS_GROWTH_LIMIT_KIB = 2048
WARM_UP = 2000
MEASURED = 10000


# In a sanitizer build freed memory is held back for a while; without that hold-back its
# memory use shows what is kept, as in a normal build.
NO_QUARANTINE = ':'.join(filter(None, [os.environ.get('ASAN_OPTIONS'), 'quarantine_size_mb=0',
                                       'thread_local_quarantine_size_kb=0']))


@pytest.mark.service(env={'ASAN_OPTIONS': NO_QUARANTINE})
def test_replaced_held_requests_do_not_grow_memory(service, bluez, ui, alive):
    flood(bluez, ui, WARM_UP, 1)              # caches, pools, the log's buffers
    # A leak grows the memory in every window of requests; a one-off step (a new high-water
    # mark of the queued calls, or under qemu-user a chunk that the emulator maps for itself,
    # about 2 MiB at a varying moment) shows in one window only, so a second one decides.
    windows = []
    for passkey in (2, 3):
        before = rss_kib(service.proc.pid)
        flood(bluez, ui, MEASURED, passkey)
        windows.append((before, rss_kib(service.proc.pid)))
        print(f'\nVmRSS of the service: {windows[-1][0]} KiB before {MEASURED} replaced requests, '
              f'{windows[-1][1]} KiB after')
        if windows[-1][1] - windows[-1][0] <= RSS_GROWTH_LIMIT_KIB:
            break
    assert windows[-1][1] - windows[-1][0] <= RSS_GROWTH_LIMIT_KIB, windows

    # The last of them is held and answered as usual; so is a new one.
    ui.call('userConfirmation', True)
    call = from_bluez(bluez, 'RequestConfirmation', 'ou', DEV, 4)
    assert ui.wait_for_signal('RequestUserConfirmation').args == [4]
    ui.call('userConfirmation', True)
    assert bluez_outcome(bluez, call) == ('ok', [True])
    bluez.mock('GetAgents')
    assert len(bluez.agent_replies(call)) == 1
