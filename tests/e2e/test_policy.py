"""Who may use the agent's bus name: the policy file as installed, on a bus that denies by default.

The bus is configured like a real system bus (harness.Bus with policy='system') and
includes the policy directory that `cmake --install` fills. Clients are small
dbus-python programs run as root, as nobody holding the configured group, and as
nobody holding no group at all (setpriv); the bus judges them by the uid and the
groups the process holds.
"""

import fcntl
import grp
import json
import os
import pwd
import re
import select
import shutil
import subprocess
import tempfile
import time
import xml.etree.ElementTree as ET

import pytest

import harness
from ctl import run as run_ctl

POLICY_FILE = 'com.sotrel.BluetoothAgent.conf'
NOBODY = 65534
# The OBEX server's bus runs under a user of its own (systemd's DynamicUser=, named through
# nss-systemd): here, base-passwd's "daemon", which no test client runs as.
OBEX_BUS_UID = pwd.getpwnam('daemon').pw_uid
BUS_DRIVER = 'org.freedesktop.DBus'
ACCESS_DENIED = 'org.freedesktop.DBus.Error.AccessDenied'
PRIMARY_OWNER = 1

AGENT = harness.AGENT_IFACE
INTROSPECTABLE = 'org.freedesktop.DBus.Introspectable'
PEER = 'org.freedesktop.DBus.Peer'
PROPERTIES = harness.PROPERTIES_IFACE

DEVICE = harness.device_path('00:11:22:33:44:55')

# Every method /BluetoothAgent exports, with harmless arguments of its signature.
METHODS = [
    (AGENT, 'Release', '', []),
    (AGENT, 'RequestPinCode', 'o', [DEVICE]),
    (AGENT, 'DisplayPinCode', 'os', [DEVICE, '0000']),
    (AGENT, 'RequestPasskey', 'o', [DEVICE]),
    (AGENT, 'DisplayPasskey', 'ouq', [DEVICE, 123456, 0]),
    (AGENT, 'RequestConfirmation', 'ou', [DEVICE, 123456]),
    (AGENT, 'RequestAuthorization', 'o', [DEVICE]),
    (AGENT, 'AuthorizeService', 'os', [DEVICE, '00001105-0000-1000-8000-00805f9b34fb']),
    (AGENT, 'Cancel', '', []),
    (AGENT, 'SetDiscoverable', 'b', [False]),
    (AGENT, 'userConfirmation', 'b', [False]),
    (AGENT, 'userSuppliedPin', 'bs', [False, '']),
    (AGENT, 'getPower', '', []),
    (AGENT, 'setPower', 'b', [True]),
    (AGENT, 'forgetDevice', 's', ['00:11:22:33:44:55']),
    (AGENT, 'getDevices', '', []),
    (PROPERTIES, 'Get', 'ss', [AGENT, 'Powered']),
    (PROPERTIES, 'Set', 'ssv', [AGENT, 'Powered', True]),
    (PROPERTIES, 'GetAll', 's', [AGENT]),
    (INTROSPECTABLE, 'Introspect', '', []),
    (PEER, 'Ping', '', []),
    (PEER, 'GetMachineId', '', []),
]
REQUESTS = harness.REQUESTS_IFACE
# Every method /com/sotrel/BluetoothAgent exports, the same way.
REQUESTS_METHODS = [
    (REQUESTS, 'GetOpenRequest', '', []),
    (REQUESTS, 'Accept', 'u', [1]),
    (REQUESTS, 'SupplyPin', 'us', [1, '0000']),
    (REQUESTS, 'Refuse', 'u', [1]),
    (PROPERTIES, 'Get', 'ss', [REQUESTS, 'x']),
    (PROPERTIES, 'Set', 'ssv', [REQUESTS, 'x', True]),
    (PROPERTIES, 'GetAll', 's', [REQUESTS]),
    (INTROSPECTABLE, 'Introspect', '', []),
    (PEER, 'Ping', '', []),
    (PEER, 'GetMachineId', '', []),
]
OBJECTS = {harness.AGENT_PATH: METHODS, harness.REQUESTS_PATH: REQUESTS_METHODS}
EVERY_INTERFACE = {interface for methods in OBJECTS.values() for interface, _, _, _ in methods}
GROUP_INTERFACES = {AGENT, REQUESTS, INTROSPECTABLE, PEER}

# The client: reads one JSON request on stdin, answers with JSON lines on stdout.
CLIENT = r'''
import json, os, sys
import dbus, dbus.bus, dbus.lowlevel, dbus.mainloop.glib
from gi.repository import GLib

TIMEOUT = float(os.environ['POLICY_CLIENT_TIMEOUT'])
request = json.loads(sys.stdin.readline())
if request['mode'] in ('listen', 'serve'):
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)

def say(**fields):
    sys.stdout.write(json.dumps(fields) + '\n')
    sys.stdout.flush()

try:
    conn = dbus.bus.BusConnection(os.environ['DBUS_SYSTEM_BUS_ADDRESS'])
except dbus.exceptions.DBusException as e:
    say(connect_error=e.get_dbus_name())
    sys.exit(0)

def answer(message):
    error = isinstance(message, dbus.lowlevel.ErrorMessage)
    args = message.get_args_list()
    return {'error': message.get_error_name() if error else None, 'sender': message.get_sender(),
            'text': str(args[0]) if error and args else '',
            'values': None if error else json.loads(json.dumps(args, default=str))}

def call(destination, path, interface, member, signature, args):
    message = dbus.lowlevel.MethodCallMessage(destination, path, interface, member)
    if signature:
        message.append(*args, signature=signature)
    replies = []
    conn.send_message_with_reply(message, replies.append, TIMEOUT, require_main_loop=False).block()
    return answer(replies[0])

credentials = call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
                   'GetConnectionCredentials', 's', [conn.get_unique_name()])['values'][0]
say(uid=credentials.get('UnixUserID'), groups=sorted(credentials.get('UnixGroupIDs', [])))

if request['mode'] == 'call':
    for interface, member, signature, args in request['calls']:
        say(**call(request['destination'], request['path'], interface, member, signature, args))
elif request['mode'] == 'own':
    say(**call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'RequestName',
               'su', [request['name'], 4]))
elif request['mode'] == 'serve':
    # Owns a name and answers every call made to it; emits a signal for each line on stdin.
    def answer_calls(connection, message):
        if isinstance(message, dbus.lowlevel.MethodCallMessage):
            connection.send_message(dbus.lowlevel.MethodReturnMessage(message))
            return dbus.lowlevel.HANDLER_RESULT_HANDLED
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
    owned = call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'RequestName',
                 'su', [request['name'], 4])
    conn.add_message_filter(answer_calls)
    loop = GLib.MainLoop()
    def command(fd, condition):
        if not sys.stdin.readline():
            loop.quit()
            return False
        signal = dbus.lowlevel.SignalMessage(*request['signal'])
        conn.send_message(signal)
        conn.flush()
        say(sent=True)
        return True
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IOCondition.IN | GLib.IOCondition.HUP, command)
    say(owned=owned['error'] or owned['values'][0], unique=conn.get_unique_name())
    loop.run()
elif request['mode'] == 'listen':
    received = []
    def seen(connection, message):
        if isinstance(message, (dbus.lowlevel.SignalMessage, dbus.lowlevel.MethodCallMessage,
                                dbus.lowlevel.MethodReturnMessage)):
            received.append({'sender': message.get_sender(), 'path': message.get_path(),
                             'interface': message.get_interface(), 'member': message.get_member(),
                             'type': type(message).__name__})
    conn.add_message_filter(seen)
    conn.add_match_string(request.get('match', "type='signal'"))
    say(ready=True)
    sys.stdin.readline()
    # The bus keeps the order of what it sends to one connection: once the answer
    # to this call is here, so is every signal routed to us before it.
    loop = GLib.MainLoop()
    done = []
    message = dbus.lowlevel.MethodCallMessage('org.freedesktop.DBus', '/org/freedesktop/DBus',
                                              'org.freedesktop.DBus', 'GetId')
    conn.send_message_with_reply(message, lambda reply: (done.append(reply), loop.quit()), TIMEOUT)
    GLib.timeout_add(int(TIMEOUT * 1000), loop.quit)
    loop.run()
    if not done:
        sys.exit('no answer from the bus')
    say(signals=received)
'''


def build_dir():
    if os.environ.get('SOTREL_BUILD_DIR'):
        return os.environ['SOTREL_BUILD_DIR']
    return os.path.dirname(os.path.abspath(harness.agent_binary()))


def cache_value(name):
    """A value of the build's CMake cache."""
    with open(os.path.join(build_dir(), 'CMakeCache.txt'), encoding='utf-8') as f:
        found = re.search(rf'^{re.escape(name)}:[A-Z]+=(.*)$', f.read(), re.M)
    if not found:
        pytest.fail(f'{name} is not in the CMake cache of {build_dir()}')
    return found.group(1)


def configured_group():
    return cache_value('SOTREL_AGENT_GROUP')


def install_component(component, prefix):
    """`cmake --install` of one component of the build under prefix."""
    done = subprocess.run([shutil.which('cmake') or 'cmake', '--install', build_dir(), '--component',
                           component, '--prefix', prefix], capture_output=True, text=True,
                          timeout=60, check=False)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.fixture(scope='module')
def installed_policies():
    """The prefix under which `cmake --install` has put the bus policies (a temporary one)."""
    prefix = tempfile.mkdtemp(prefix='sbpol', dir='/tmp')
    try:
        install_component('dbus-policy', prefix)
        yield prefix
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


@pytest.fixture(scope='module')
def installed_policy(installed_policies):
    """The system bus policy directory as `cmake --install` fills it."""
    policy_dir = os.path.join(installed_policies, 'share', 'dbus-1', 'system.d')
    assert os.listdir(policy_dir) == [POLICY_FILE]
    return policy_dir


@pytest.fixture(scope='module')
def agent_group():
    """(name, gid) of the configured group, added for these tests if the machine lacks it.

    A lock keeps two runs from adding and deleting the group under each other.
    """
    name = configured_group()
    with open('/tmp/.sotrel-policy-test.lock', 'w', encoding='utf-8') as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        added = False
        try:
            try:
                gid = grp.getgrnam(name).gr_gid
            except KeyError:
                subprocess.run(['groupadd', '--system', name], check=True, timeout=60)
                added = True
                gid = grp.getgrnam(name).gr_gid
            yield name, gid
        finally:
            if added:
                subprocess.run(['groupdel', name], check=True, timeout=60)


@pytest.fixture
def bus(workdir, installed_policy, agent_group):
    """A bus that denies by default and includes the installed policy (overrides conftest's)."""
    with harness.system_bus(workdir, policy='system', policy_dir=installed_policy) as b:
        yield b


def run_as(identity, gid):
    """The command prefix that runs a program as root, as a member of the group, as an outsider, or
    as the user that runs the OBEX server's bus."""
    return {
        'root': [],
        'member': ['setpriv', f'--reuid={NOBODY}', f'--regid={NOBODY}', f'--groups={gid}'],
        'outsider': ['setpriv', f'--reuid={NOBODY}', f'--regid={NOBODY}', '--clear-groups'],
        'bus user': ['setpriv', f'--reuid={OBEX_BUS_UID}', f'--regid={OBEX_BUS_UID}', '--clear-groups'],
    }[identity]


class Client:
    """One client process as root, as a member of the group or as an outsider."""

    def __init__(self, bus, identity, gid, request):
        prefix = run_as(identity, gid)
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address, POLICY_CLIENT_TIMEOUT=str(harness.TIMEOUT))
        env.pop('DBUS_SESSION_BUS_ADDRESS', None)
        self.proc = subprocess.Popen(prefix + [harness.PYTHON, '-c', CLIENT], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd='/')
        self._pending = b''
        self.send(json.dumps(request))
        self.credentials = self.read()
        # The error with which the bus refused the connection, or None.
        self.connect_error = self.credentials.get('connect_error')
        if self.connect_error:
            return
        expected = {'root': (0, None), 'member': (NOBODY, sorted({NOBODY, gid})),
                    'outsider': (NOBODY, [NOBODY]), 'bus user': (OBEX_BUS_UID, None)}[identity]
        assert self.credentials['uid'] == expected[0]
        if expected[1] is not None:
            assert self.credentials['groups'] == expected[1]

    def send(self, line):
        self.proc.stdin.write(line + '\n')
        self.proc.stdin.flush()

    def read(self, timeout=harness.TIMEOUT):
        """The next JSON line of the client, read straight from the pipe (no buffer hides a line)."""
        fd = self.proc.stdout.fileno()
        deadline = time.monotonic() + timeout
        while b'\n' not in self._pending:
            remaining = deadline - time.monotonic()
            chunk = os.read(fd, 65536) if remaining > 0 and select.select([fd], [], [], remaining)[0] else b''
            if not chunk:
                self.proc.kill()
                _, err = self.proc.communicate(timeout=timeout)
                raise AssertionError(f'client gave no answer within {timeout} s: {err}')
            self._pending += chunk
        line, self._pending = self._pending.split(b'\n', 1)
        return json.loads(line)

    def finish(self, timeout=harness.TIMEOUT):
        self.proc.stdin.close()
        status = self.proc.wait(timeout)
        err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        assert status == 0, err


def outcome(reply, service_name):
    """'reached' when the service answered, 'refused' when the bus refused with AccessDenied."""
    if reply['sender'] == service_name:
        return 'reached'
    if reply['sender'] == BUS_DRIVER and reply['error'] == ACCESS_DENIED:
        return 'refused'
    return f"{reply['error'] or 'return'} from {reply['sender']}: {reply['text']}"


@pytest.mark.parametrize('path', OBJECTS)
def test_method_table_is_every_method_the_service_exports(service, ui, path):
    xml = ui.conn.call_blocking(harness.SERVICE_NAME, path, INTROSPECTABLE, 'Introspect', '', ())
    exported = {(interface.get('name'), method.get('name'))
                for interface in ET.fromstring(str(xml)).iter('interface')
                for method in interface.iter('method')}
    assert exported == {(interface, member) for interface, member, _, _ in OBJECTS[path]}


@pytest.mark.parametrize('path', OBJECTS)
@pytest.mark.parametrize('identity, interface_named, reaching_interfaces', [
    pytest.param('root', True, EVERY_INTERFACE, id='root-interface-named'),
    pytest.param('root', False, EVERY_INTERFACE, id='root-no-interface'),
    pytest.param('member', True, GROUP_INTERFACES, id='member-interface-named'),
    pytest.param('member', False, set(), id='member-no-interface'),
    pytest.param('outsider', True, set(), id='outsider-interface-named'),
    pytest.param('outsider', False, set(), id='outsider-no-interface'),
])
def test_who_may_call_which_method(service, bus, agent_group, identity, interface_named,
                                   reaching_interfaces, path):
    methods = OBJECTS[path]
    calls = [[interface if interface_named else None, member, signature, args]
             for interface, member, signature, args in methods]
    client = Client(bus, identity, agent_group[1], {
        'mode': 'call', 'destination': harness.SERVICE_NAME, 'path': path, 'calls': calls})
    outcomes = {(interface, member): outcome(client.read(), service.unique_name)
                for interface, member, _, _ in methods}
    client.finish()
    assert outcomes == {(interface, member): 'reached' if interface in reaching_interfaces else 'refused'
                        for interface, member, _, _ in methods}
    assert service.running


@pytest.mark.parametrize('identity, receives', [
    pytest.param('root', True, id='root'),
    pytest.param('member', True, id='member'),
    pytest.param('outsider', False, id='outsider'),
])
def test_who_receives_the_service_signals(service, bus, bluez, ui, agent_group, identity, receives):
    client = Client(bus, identity, agent_group[1], {'mode': 'listen'})
    assert client.read() == {'ready': True}
    ui.call('getDevices')
    sent = ui.wait_for_signal('BluetoothDevices')
    assert sent.sender == service.unique_name
    bluez.call_agent('RequestConfirmation', DEVICE, 123456)
    ui.wait_for_signal('RequestUserConfirmation')
    ui.barrier()
    client.send('sync')
    signals = client.read()['signals']
    client.finish()
    from_service = [s for s in signals if s['sender'] == service.unique_name]
    expected = [{'sender': service.unique_name, 'path': path, 'interface': interface, 'member': member,
                 'type': 'SignalMessage'}
                for path, interface, member in [(harness.AGENT_PATH, AGENT, 'BluetoothDevices'),
                                                (harness.AGENT_PATH, AGENT, 'RequestUserConfirmation'),
                                                (harness.REQUESTS_PATH, REQUESTS, 'RequestStarted')]]
    assert from_service == (expected if receives else [])


@pytest.mark.parametrize('identity, answer', [
    pytest.param('root', PRIMARY_OWNER, id='root'),
    pytest.param('member', ACCESS_DENIED, id='member'),
    pytest.param('outsider', ACCESS_DENIED, id='outsider'),
])
def test_only_root_may_own_the_name(bus, agent_group, identity, answer):
    client = Client(bus, identity, agent_group[1], {'mode': 'own', 'name': harness.SERVICE_NAME})
    reply = client.read()
    client.finish()
    assert (reply['error'] or reply['values'][0]) == answer


@pytest.mark.parametrize('member', [True, False], ids=['member', 'outsider'])
def test_service_run_by_another_user_cannot_take_its_name(request, agent_group, agent_bin, bus, bluez,
                                                           ui, workdir, member):
    groups = [agent_group[1]] if member else None
    svc = harness.Service(agent_bin, bus, workdir, user=NOBODY, group=NOBODY, groups=groups)
    request.addfinalizer(svc.close)
    svc.start()
    assert svc.wait_exit() == 255
    assert 'regSrv failed' in svc.messages('BluetoothAgentDaemon')
    assert not svc.name.owner


@pytest.mark.parametrize('identity', ['root', 'member', 'outsider'])
@pytest.mark.parametrize('args, shown', [
    (['power'], 'on\n'),
    (['power', 'off'], ''),
    (['devices'], 'No paired devices.\n'),
], ids=['power', 'power off', 'devices'])
def test_what_the_command_line_client_may_do(service, bus, agent_group, identity, args, shown):
    status, out, err = run_ctl(*args, prefix=run_as(identity, agent_group[1]), stdin='null')
    if identity == 'outsider':
        assert (status, out) == (1, '')
        method = {'power': 'getPower' if len(args) == 1 else 'setPower', 'devices': 'getDevices'}[args[0]]
        assert err.startswith(f'sotrel-agent-ctl: {method} failed: {ACCESS_DENIED}: ')
        assert err.count('\n') == 2   # then what the installed policy admits
        assert err.splitlines()[1].startswith('sotrel-agent-ctl: ')
    else:
        assert (status, out, err) == (0, shown, '')


# Where the client looks for the installed policy, given a directory of policy files (or none) for
# each: it runs in a mount namespace of its own with those bound over them.
POLICY_PLACES = r'''
set -e
place() {  # SOURCE TARGET: SOURCE's files seen at TARGET, which need not exist
    base=$2
    while [ ! -d "$base" ]; do base=${base%/*}; done
    if [ "$base" != "$2" ]; then
        mount -t tmpfs none "$base"
        mkdir -p "$2"
    fi
    mount --bind "$1" "$2"
}
place "$1" /etc/dbus-1/system.d
place "$2" "$3"
shift 3
exec "$@"
'''


def installed_policy_dir():
    """The directory the client of this build reads the installed policy from."""
    target = os.path.join(cache_value('CMAKE_INSTALL_PREFIX'), 'share', 'dbus-1', 'system.d')
    assert target.count('/') >= 4, f'will not hide a directory as wide as {target}'
    return target


@pytest.mark.parametrize('local_groups, installed, admitted', [
    (None, True, ['{group}']),
    (None, False, []),
    (['lpadmin'], True, ['lpadmin', '{group}']),
    (['lpadmin', 'lpadmin'], False, ['lpadmin']),
], ids=['installed', 'none', 'local and installed', 'local only'])
def test_the_client_tells_an_outsider_which_group_the_policy_admits(service, bus, agent_group, installed_policy,
                                                                     workdir, local_groups, installed, admitted):
    local = os.path.join(workdir, 'etc-system.d')
    empty = os.path.join(workdir, 'empty')
    os.makedirs(local)
    os.makedirs(empty)
    if local_groups:
        policies = ''.join(f'<policy group="{g}"><allow send_destination="{harness.SERVICE_NAME}" '
                           f'send_interface="{AGENT}"/></policy>' for g in local_groups)
        with open(os.path.join(local, POLICY_FILE), 'w', encoding='utf-8') as f:
            f.write(f'<busconfig><policy group="other"><allow own="x.y"/></policy>{policies}</busconfig>')
    target = installed_policy_dir()
    prefix = ['unshare', '--mount', 'sh', '-c', POLICY_PLACES, 'sh', local,
              installed_policy if installed else empty, target, *run_as('outsider', agent_group[1])]
    status, out, err = run_ctl('power', prefix=prefix, stdin='null')
    assert (status, out) == (1, '')
    lines = err.splitlines()
    assert lines[0].startswith(f'sotrel-agent-ctl: getPower failed: {ACCESS_DENIED}: ')
    where = f'looked up in /etc/dbus-1/system.d/{POLICY_FILE} and {target}/{POLICY_FILE}'
    names = ', '.join(f'"{g.format(group=agent_group[0])}"' for g in admitted)
    if admitted:
        plural = 's' if len(admitted) > 1 else ''
        assert lines[1:] == [f'sotrel-agent-ctl: the bus policy ({where}) lets root and the members of the '
                             f'group{plural} {names} use the service: run this as one of them']
    else:
        assert lines[1:] == [f'sotrel-agent-ctl: no installed bus policy admits a group to the service ({where}); '
                             'only root may use it']


# The OBEX server's bus: a dbus-daemon of its own with the installed configuration, run as the
# unit runs it, under a user that is not root (systemd's DynamicUser=).
OBEX_NAME = harness.OBEX_NAME
OBEX_BUS_CONFIG = os.path.join('share', 'sotrel-bluetooth-agent', 'obex-bus.conf')
OBJECT_MANAGER = 'org.freedesktop.DBus.ObjectManager'
TRANSFER = '/org/bluez/obex/server/session1/transfer1'
# A transfer's progress, as the OBEX server tells it.
TRANSFER_SIGNAL = [TRANSFER, PROPERTIES, 'PropertiesChanged']


class ObexBus(harness.Bus):
    """The installed configuration on a socket of the test's own, in place of the one systemd
    hands over; the daemon runs as OBEX_BUS_UID, in a directory of that user's. (A user the
    system cannot name would not do: dbus-daemon then names no user at all, root included.)"""

    def __init__(self, workdir, config):
        super().__init__(workdir)
        self.installed_config = config
        socket_dir = os.path.join(workdir, 'obex')
        os.mkdir(socket_dir)
        os.chown(socket_dir, OBEX_BUS_UID, OBEX_BUS_UID)
        self.socket = os.path.join(socket_dir, 'bus')
        self.run_as = run_as('bus user', None)

    def _config_text(self):
        with open(self.installed_config, encoding='utf-8') as f:
            text = f.read()
        assert text.count('<listen>systemd:</listen>') == 1
        return text.replace('<listen>systemd:</listen>', f'<listen>unix:path={self.socket}</listen>')


@pytest.fixture
def obex_bus(workdir, installed_policies):
    b = ObexBus(workdir, os.path.join(installed_policies, OBEX_BUS_CONFIG)).start()
    yield b
    b.stop()


@pytest.fixture
def obex_server(obex_bus, agent_group):
    """A stand-in for the OBEX server, as root: owns its name, answers every call made to it."""
    server = Client(obex_bus, 'root', agent_group[1],
                    {'mode': 'serve', 'name': OBEX_NAME, 'signal': TRANSFER_SIGNAL})
    answer = server.read()
    assert answer['owned'] == PRIMARY_OWNER
    server.unique_name = answer['unique']
    yield server
    server.finish()


@pytest.mark.parametrize('identity, admitted', [
    pytest.param('root', True, id='root'),
    pytest.param('member', False, id='member'),
    pytest.param('outsider', False, id='outsider'),
    # By default a bus admits the user it runs as; this one admits root alone.
    pytest.param('bus user', False, id='bus-user'),
])
def test_only_root_connects_to_the_obex_bus(obex_bus, agent_group, identity, admitted):
    client = Client(obex_bus, identity, agent_group[1], {'mode': 'own', 'name': 'org.example.Other'})
    if admitted:
        assert client.connect_error is None
        client.read()
    else:
        assert client.connect_error is not None
    client.finish()


@pytest.mark.parametrize('name, answer', [
    pytest.param(OBEX_NAME, PRIMARY_OWNER, id='obex'),
    pytest.param(harness.BLUEZ_NAME, ACCESS_DENIED, id='bluez'),
    pytest.param(harness.SERVICE_NAME, ACCESS_DENIED, id='agent'),
    pytest.param('org.example.Other', ACCESS_DENIED, id='other'),
])
def test_root_owns_only_the_obex_name_on_its_bus(obex_bus, agent_group, name, answer):
    client = Client(obex_bus, 'root', agent_group[1], {'mode': 'own', 'name': name})
    reply = client.read()
    client.finish()
    assert (reply['error'] or reply['values'][0]) == answer


# Calls on the OBEX server's bus, each with what it meets: the agent reads the server's objects
# and properties and nothing else is let through, to the server or the bus's monitoring.
OBEX_CALLS = [
    (OBEX_NAME, '/', OBJECT_MANAGER, 'GetManagedObjects', '', [], 'reached'),
    (OBEX_NAME, TRANSFER, PROPERTIES, 'Get', 'ss', ['org.bluez.obex.Transfer1', 'Status'], 'reached'),
    (OBEX_NAME, TRANSFER, PROPERTIES, 'GetAll', 's', ['org.bluez.obex.Transfer1'], 'reached'),
    (OBEX_NAME, '/', None, 'GetManagedObjects', '', [], 'refused'),
    (OBEX_NAME, TRANSFER, PROPERTIES, 'Set', 'ssv', ['org.bluez.obex.Transfer1', 'Status', 'complete'],
     'refused'),
    (OBEX_NAME, TRANSFER, 'org.bluez.obex.Transfer1', 'Cancel', '', [], 'refused'),
    (OBEX_NAME, '/org/bluez/obex', 'org.bluez.obex.Client1', 'CreateSession', 'sa{sv}',
     ['00:11:22:33:44:55', {'Target': 'opp'}], 'refused'),
    (OBEX_NAME, '/org/bluez/obex', 'org.bluez.obex.AgentManager1', 'RegisterAgent', 'o', ['/agent'],
     'refused'),
    (OBEX_NAME, '/', INTROSPECTABLE, 'Introspect', '', [], 'refused'),
    (OBEX_NAME, '/', PEER, 'Ping', '', [], 'refused'),
    (BUS_DRIVER, '/org/freedesktop/DBus', BUS_DRIVER, 'GetNameOwner', 's', [OBEX_NAME], 'reached'),
    (BUS_DRIVER, '/org/freedesktop/DBus', BUS_DRIVER, 'UpdateActivationEnvironment', 'a{ss}', [{'A': 'b'}],
     'refused'),
    (BUS_DRIVER, '/org/freedesktop/DBus', 'org.freedesktop.DBus.Monitoring', 'BecomeMonitor', 'asu',
     [[], 0], 'refused'),
    (BUS_DRIVER, '/org/freedesktop/DBus', 'org.freedesktop.DBus.Debug.Stats', 'GetStats', '', [],
     'refused'),
]


@pytest.mark.parametrize('destination, path, interface, member, signature, args, expected', [
    pytest.param(*call, id=f'{call[2] or "no-interface"}.{call[3]}') for call in OBEX_CALLS])
def test_what_root_may_call_on_the_obex_bus(obex_server, obex_bus, agent_group, destination, path,
                                            interface, member, signature, args, expected):
    client = Client(obex_bus, 'root', agent_group[1], {
        'mode': 'call', 'destination': destination, 'path': path,
        'calls': [[interface, member, signature, args]]})
    reply = client.read()
    client.finish()
    # The bus refuses with AccessDenied; the bus itself answers its own calls.
    refused = reply['sender'] == BUS_DRIVER and reply['error'] == ACCESS_DENIED
    reached = reply['sender'] == (obex_server.unique_name if destination == OBEX_NAME else BUS_DRIVER)
    assert {True: 'refused', False: 'reached' if reached else reply}[refused] == expected


def test_the_obex_server_signals_reach_root_and_nobody_eavesdrops(obex_server, obex_bus, agent_group):
    """A root client that asks for every message sees the server's signal, and none of a call
    between two others."""
    listener = Client(obex_bus, 'root', agent_group[1], {'mode': 'listen', 'match': "eavesdrop='true'"})
    assert listener.read() == {'ready': True}
    caller = Client(obex_bus, 'root', agent_group[1], {
        'mode': 'call', 'destination': OBEX_NAME, 'path': '/',
        'calls': [[OBJECT_MANAGER, 'GetManagedObjects', '', []]]})
    assert caller.read()['sender'] == obex_server.unique_name
    caller.finish()
    obex_server.send('signal')
    assert obex_server.read() == {'sent': True}
    listener.send('sync')
    seen = listener.read()['signals']
    listener.finish()
    from_others = [m for m in seen if m['sender'] != BUS_DRIVER]
    assert from_others == [{'sender': obex_server.unique_name, 'path': TRANSFER, 'interface': PROPERTIES,
                            'member': 'PropertiesChanged', 'type': 'SignalMessage'}]
