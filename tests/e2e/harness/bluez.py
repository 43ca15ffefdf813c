"""BlueZ, played by python-dbusmock's bluez5 template extended in fake_bluez.py, in a process of
its own on the test's bus; every call the service makes to it and every agent reply it gets is
recorded."""

import collections
import json
import os
import subprocess

import dbus

from agent_api import AGENT_SIGNATURES
from busnames import AGENT_IFACE, BLUEZ_NAME, PROPERTIES_IFACE
from .common import HERE, PYTHON, ProcessWatch, TIMEOUT, read_text, run_until, stop_process
from .bus import NameWatch
FAKE_BLUEZ_TEMPLATE = os.path.join(HERE, 'fake_bluez.py')
BLUEZ_MOCK_IFACE = 'org.bluez.Mock'
DBUSMOCK_IFACE = 'org.freedesktop.DBus.Mock'


def _error_param(value):
    if isinstance(value, (list, tuple)):
        return list(value)
    return value


AgentReply = collections.namedtuple('AgentReply', 'ok error_name error_message signature sender values')


MethodCall = collections.namedtuple('MethodCall', 'path method args')


class FakeBluez:
    """The fake BlueZ process (dbusmock with fake_bluez.py) and the test's remote control of it.

    Template options (all optional):
      adapter (bool, True): create /org/bluez/hci0
      alias (str): the adapter's initial Alias and Name
      powered (bool, True): the adapter's initial Powered
      set_powered_fails: False, True, an error name, or [error name, message]:
          every write of Powered is answered with that error
      register_agent_fails, request_default_agent_fails: the same for those
          AgentManager1 methods
      devices: list of {address, alias, paired, connected} under hci0
      agent_timeout_ms (int, 60000): reply timeout of agent calls, as BlueZ's
      adapter_delay_ms, agent_manager_delay_ms (int): hci0 (with its devices) or the agent
          manager appear that long after the name, as with bluetoothd
      auto_power_ms (int): BlueZ powers an adapter that appears off itself, that long after
          it appears, and answers a power write until then with org.bluez.Error.Busy
      release_on_stop (bool): on SIGTERM, Release on the agent and the adapters off
      remove_device_reply_first (bool): RemoveDevice replies and leaves the device in place
          until mock('FinishRemoval', 'o', path)
    See fake_bluez.py for what the real bluetoothd does on each point.
    """

    def __init__(self, bus, workdir, **options):
        self.bus = bus
        self.options = {k: _error_param(v) for k, v in options.items()}
        self.log_path = os.path.join(workdir, 'fake-bluez.log')
        self.proc = None
        self._watch = None
        self.conn = bus.connect()
        self.name = NameWatch(self.conn, BLUEZ_NAME)
        self.method_calls = []          # MethodCall, from dbusmock's MethodCalled signals
        self.replies = collections.defaultdict(list)   # agent call id -> [AgentReply]
        self.conn.add_signal_receiver(self._method_called, 'MethodCalled', DBUSMOCK_IFACE,
                                      path_keyword='path')
        self.conn.add_signal_receiver(self._agent_replied, 'AgentReplied', BLUEZ_MOCK_IFACE,
                                      path='/')

    # process ---------------------------------------------------------------

    def start(self, timeout=TIMEOUT):
        if self.name.owner:
            raise RuntimeError(f'{BLUEZ_NAME} is already owned by {self.name.owner}')
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus.address)
        env.pop('DBUS_SESSION_BUS_ADDRESS', None)
        self.method_calls = []
        self.replies.clear()
        with open(self.log_path, 'ab') as log:
            self.proc = subprocess.Popen(
                [PYTHON, '-m', 'dbusmock', '--system', '--template', FAKE_BLUEZ_TEMPLATE,
                 '-p', json.dumps(self.options)],
                env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self._watch = ProcessWatch(self.proc)
        try:
            self.name.wait_owned(timeout, unless=self._watch.exited)
        except RuntimeError:
            raise RuntimeError('fake BlueZ exited:\n' + self.log()) from None
        # dbusmock owns the name before its template has loaded, and the load announces the
        # objects present from the start. A round trip is answered only from its main loop, so
        # those announcements are on the bus before a service started after this sees any.
        self.call('/', 'org.freedesktop.DBus.Introspectable', 'Introspect', timeout=timeout)
        return self

    def stop(self, timeout=TIMEOUT):
        if self.proc is None:
            return
        stop_process(self.proc, self._watch)
        self.proc = None
        if self.bus.proc is not None:   # with the bus gone no one announces the name's loss
            self.name.wait_unowned(timeout)

    def restart(self, timeout=TIMEOUT):
        self.stop(timeout)
        return self.start(timeout)

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    @property
    def unique_name(self):
        return self.name.owner

    def close(self):
        self.stop()
        self.name.close()

    def log(self):
        return read_text(self.log_path)

    # remote control --------------------------------------------------------

    def call(self, path, interface, method, signature='', *args, timeout=TIMEOUT):
        return self.conn.call_blocking(BLUEZ_NAME, path, interface, method, signature, args,
                                       timeout=timeout)

    def mock(self, method, signature='', *args):
        """Call one of our org.bluez.Mock methods on the object manager "/"."""
        return self.call('/', BLUEZ_MOCK_IFACE, method, signature, *args)

    def property(self, path, interface, name):
        """The current value, read without going through (and being logged as) Properties.Get."""
        return self.mock('GetProperty', 'sss', path, interface, name)

    def update_properties(self, path, interface, changes):
        """Change properties and emit PropertiesChanged, like BlueZ on a state change."""
        self.call(path, DBUSMOCK_IFACE, 'UpdateProperties', 'sa{sv}', interface, changes)

    def add_object(self, path, interface, properties):
        """Add an object with one interface and these properties, without announcing it."""
        self.call('/', DBUSMOCK_IFACE, 'AddObject', 'ssa{sv}a(ssss)', path, interface,
                  dbus.Dictionary(properties, signature='sv'), dbus.Array([], signature='(ssss)'))

    def interfaces_added(self, path, interfaces):
        """Emit the object manager's InterfacesAdded for path with this map {interface: {name: value}}."""
        interfaces = dbus.Dictionary({i: dbus.Dictionary(p, signature='sv') for i, p in interfaces.items()},
                                     signature='sa{sv}')
        self.call('/', DBUSMOCK_IFACE, 'EmitSignal', 'sssav', 'org.freedesktop.DBus.ObjectManager',
                  'InterfacesAdded', 'oa{sa{sv}}', [dbus.ObjectPath(path), interfaces])

    def properties_changed(self, path, interface, changes, invalidated=()):
        """Emit PropertiesChanged from path as given, without changing any property."""
        self.call(path, DBUSMOCK_IFACE, 'EmitSignal', 'sssav', PROPERTIES_IFACE, 'PropertiesChanged',
                  'sa{sv}as', [interface, dbus.Dictionary(changes, signature='sv'),
                               dbus.Array(invalidated, signature='s')])

    def replace_method(self, path, interface, name, in_signature, out_signature, code):
        """Replace (or add) a method of an object: code is dbusmock's Python snippet (args, ret)."""
        self.call(path, DBUSMOCK_IFACE, 'AddMethod', 'sssss', interface, name, in_signature, out_signature, code)

    def set_property_error(self, path, operation, interface, name, error_name='org.bluez.Error.Failed',
                           error_message='Failed'):
        """Answer every Properties.Get or .Set ('operation') of that property with an error; error_name '' clears."""
        self.mock('SetPropertyError', 'ssssss', path, operation, interface, name, error_name, error_message)

    def set_agent_manager_error(self, method, error_name='org.bluez.Error.Failed', error_message='Failed'):
        """Answer every RegisterAgent / RequestDefaultAgent / UnregisterAgent with an error; '' clears."""
        self.mock('SetAgentManagerError', 'sss', method, error_name, error_message)

    def agents(self):
        """[(sender, path, capability, is_default)] of the registered agents."""
        return [(str(s), str(p), str(c), bool(d)) for s, p, c, d in self.mock('GetAgents')]

    def add_device(self, address, alias, adapter='hci0'):
        return str(self.mock('AddDevice', 'sss', adapter, address, alias))

    def pair_device(self, address, adapter='hci0'):
        self.mock('PairDevice', 'ssi', adapter, address, 5898764)

    def connect_device(self, address, adapter='hci0'):
        self.mock('ConnectDevice', 'ss', adapter, address)

    def disconnect_device(self, address, adapter='hci0'):
        self.mock('DisconnectDevice', 'ss', adapter, address)

    # call log --------------------------------------------------------------

    def calls(self, path, method=None):
        """Calls that reached the object at path, in order: [(method, args)] or [args] of one method."""
        log = self.call(path, DBUSMOCK_IFACE, 'GetCalls')
        if method is None:
            return [(str(name), list(args)) for _, name, args in log]
        return [list(args) for _, name, args in log if name == method]

    def clear_calls(self, path):
        self.call(path, DBUSMOCK_IFACE, 'ClearCalls')

    def _method_called(self, name, args, path=None):
        self.method_calls.append(MethodCall(str(path), str(name), list(args)))

    def wait_for_call(self, path, method, match=None, timeout=TIMEOUT, start=0):
        """Wait until the fake has been called (MethodCalled) and return that call's args.

        match(args) narrows the calls; start skips the first calls of self.method_calls.
        """
        def found():
            for call in self.method_calls[start:]:
                if call.path == path and call.method == method and (match is None or match(call.args)):
                    return call
            return None
        return run_until(found, timeout, f'a call of {method} on {path}').args

    # calling the agent as BlueZ -------------------------------------------

    def call_agent(self, method, *args, signature=None, destination='', path='', interface=AGENT_IFACE):
        """Call an agent method from BlueZ's own connection; returns the call id at once.

        By default the registered default agent is called, with BlueZ's argument
        types for that method; signature overrides them (for malformed calls).
        """
        if signature is None:
            if method not in AGENT_SIGNATURES:
                raise ValueError(f'no BlueZ signature known for {method}; pass signature=')
            signature = AGENT_SIGNATURES[method]
        return int(self.mock('CallAgentRaw', 'sssssav', destination, path, interface, method, signature,
                             dbus.Array(typed(signature, args), signature='v')))

    def wait_agent_reply(self, call_id, count=1, timeout=TIMEOUT):
        """Wait for the count-th reply (or error) to an agent call and return it as AgentReply."""
        run_until(lambda: len(self.replies[call_id]) >= count, timeout,
                  f'reply #{count} to agent call {call_id}')
        return self.replies[call_id][count - 1]

    def agent_replies(self, call_id):
        """Every reply to the call so far, as recorded by the fake itself."""
        return [AgentReply(bool(ok), str(en), str(em), str(sig), str(snd), list(vals))
                for ok, en, em, sig, snd, vals in self.mock('GetAgentReplies', 'u', call_id)]

    def _agent_replied(self, call_id, ok, error_name, error_message, signature, sender, values):
        self.replies[int(call_id)].append(
            AgentReply(bool(ok), str(error_name), str(error_message), str(signature), str(sender), list(values)))


def typed(signature, args):
    """Wrap Python values into the dbus types a signature names, so they travel as such inside av."""
    types = {'o': dbus.ObjectPath, 's': dbus.String, 'u': dbus.UInt32, 'q': dbus.UInt16,
             'i': dbus.Int32, 'b': dbus.Boolean, 'y': dbus.Byte, 'n': dbus.Int16,
             'x': dbus.Int64, 't': dbus.UInt64, 'd': dbus.Double}
    codes = list(dbus.Signature(signature))
    if len(codes) != len(args):
        raise ValueError(f'{len(args)} arguments for signature {signature!r}')
    return [types[c](a) if c in types else a for c, a in zip(codes, args)]
