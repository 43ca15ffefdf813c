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
if request['mode'] == 'listen':
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
conn = dbus.bus.BusConnection(os.environ['DBUS_SYSTEM_BUS_ADDRESS'])

def say(**fields):
    sys.stdout.write(json.dumps(fields) + '\n')
    sys.stdout.flush()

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
elif request['mode'] == 'listen':
    received = []
    def seen(connection, message):
        if isinstance(message, dbus.lowlevel.SignalMessage):
            received.append({'sender': message.get_sender(), 'path': message.get_path(),
                             'interface': message.get_interface(), 'member': message.get_member()})
    conn.add_message_filter(seen)
    conn.add_match_string("type='signal'")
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
def installed_policy():
    """The policy directory as `cmake --install` fills it, under a temporary prefix."""
    prefix = tempfile.mkdtemp(prefix='sbpol', dir='/tmp')
    try:
        install_component('dbus-policy', prefix)
        policy_dir = os.path.join(prefix, 'share', 'dbus-1', 'system.d')
        assert os.listdir(policy_dir) == [POLICY_FILE]
        yield policy_dir
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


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
    """The command prefix that runs a program as root, as a member of the group or as an outsider."""
    return {
        'root': [],
        'member': ['setpriv', f'--reuid={NOBODY}', f'--regid={NOBODY}', f'--groups={gid}'],
        'outsider': ['setpriv', f'--reuid={NOBODY}', f'--regid={NOBODY}', '--clear-groups'],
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
        expected = {'root': (0, None), 'member': (NOBODY, sorted({NOBODY, gid})),
                    'outsider': (NOBODY, [NOBODY])}[identity]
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
    expected = [{'sender': service.unique_name, 'path': path, 'interface': interface, 'member': member}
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
