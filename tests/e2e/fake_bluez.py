'''Fake BlueZ for the end-to-end tests: a python-dbusmock template.

It is the stock bluez5 template, plus what our tests need of BlueZ:

- an adapter hci0 made at load time, powered or not;
- errors on demand for property reads and writes and for the agent manager;
- an agent manager that, like bluetoothd, keeps each agent by the bus name
  that registered it and forgets it when that name leaves the bus;
- BlueZ calling the agent: CallAgent / CallAgentRaw send an agent method call
  asynchronously from the connection that owns org.bluez and record every
  reply or error, announced by the AgentReplied signal; an empty interface
  sends a call without an interface field; FloodAgent sends many calls that
  expect no reply.

Every call of Properties.Get/Set on the adapter and the devices, and of the
agent manager's methods, lands in dbusmock's call log (GetCalls) and its
MethodCalled signal.

For timing across processes the fake keeps time.monotonic() (CLOCK_MONOTONIC,
shared by every process of the machine) of the send of each agent call and of
the arrival of each of its replies (GetAgentCallTimes), and of the arrival of
each agent manager call (GetAgentManagerTimes).

Parameters (JSON, all optional): adapter (bool, True), alias (str),
powered (bool, True), set_powered_fails, register_agent_fails,
request_default_agent_fails (false, true, an error name or [name, message]),
devices ([{address, alias, paired, connected}]), agent_timeout_ms (60000),
adapter_delay_ms, agent_manager_delay_ms, auto_power_ms (int, none),
release_on_stop (bool, false), remove_device_reply_first (bool, false).

What the real bluetoothd does, and how the fake follows it
-----------------------------------------------------------
Seen with bluetoothd 5.66 and its virtual controllers (btvirt) in a virtual
machine. By default the fake behaves as the simplest BlueZ: everything exists
the moment it owns its name. The points below are opt-in where following the
real one would change what an existing test sees. The late objects, Busy
and Release are checked by tests/e2e/test_harness_selfcheck.py, PairFromRemote
by tests/e2e/test_bluez_lifecycle.py.

- The adapter after the name. bluetoothd owns "org.bluez" 0.44 to 0.55 s
  (0.69 to 0.92 s in the VM of tests/realstack, which checks the service
  against the real stack on each of these points) before /org/bluez/hci0 appears (InterfacesAdded with org.bluez.Adapter1),
  and a property read sent in that gap is answered once the adapter exists.
  adapter_delay_ms makes hci0 (and the devices given) appear that long after
  the name, with InterfacesAdded; agent_manager_delay_ms does the same for the
  agent manager /org/bluez. A read sent in the gap is answered at once with
  an error here (no such object), which is the harder case for a client.
- BlueZ powering the adapter itself. With its default AutoEnable=true,
  bluetoothd powers each adapter that appears, and a Set of "Powered" in that
  moment fails with org.bluez.Error.Busy (in some restarts, not all: it
  depends on which comes first). auto_power_ms: every adapter that
  appears unpowered (at load, after adapter_delay_ms, or plugged with
  PlugAdapter) is powered by the fake that many ms later, with
  PropertiesChanged; a write of "Powered" before then is answered "Busy".
  The fake counts from a client's first read or write of "Powered", where
  bluetoothd counts from the appearance: a client cannot tell the two apart,
  and one that starts slowly (under an emulated CPU, say) still meets the
  moment instead of an adapter already on.
  Without it (like AutoEnable=false) only a client's write powers it.
- Release when stopped. On SIGTERM bluetoothd calls Release on the agent and
  powers the adapters off. release_on_stop: the fake does the same (it waits
  at most 2 s for the agent's reply), then exits.
- A controller replugged. RemoveAdapter (stock) removes hci0 with
  InterfacesRemoved; PlugAdapter(name, alias, powered) adds it again with
  InterfacesAdded, as a USB controller plugged in or unblocked by rfkill.
- Pairing from a phone. bluetoothd calls the agent only after the device
  object exists and is Connected; a pairing with confirmation asks
  RequestConfirmation(device, passkey), one without (just works, a phone that
  never paired pushing a file) asks RequestAuthorization(device). The agent's
  reply decides: the device ends Paired (and Bonded, not Trusted).
  PairFromRemote(address, alias, method, passkey) plays that: the device
  appears if it is new, becomes Connected, then the default agent is asked
  with method; a successful reply makes it Paired.
- Agent calls come from the connection that owns "org.bluez", with a 60 s
  timeout (agent_timeout_ms), one pending request at a time.
- RemoveDevice. bluetoothd 5.66 removes the device, sends its InterfacesRemoved
  and then replies (a connected device is disconnected first); a Get on its
  path after the reply fails (UnknownObject): seen in the VM's bus log, each
  time, and the stock template does the same. remove_device_reply_first plays
  a BlueZ that replies first and removes later: the device stays, paired and
  readable, until FinishRemoval(path) removes it with InterfacesRemoved, so
  that a test shows whether the service depends on the order.
- Not followed, as the service does not depend on it: bluetoothd makes the
  first registered agent the default without RequestDefaultAgent, and falls
  back to the next registered agent when the default leaves; the fake has a
  default only on request.

The kernel under the harness, and the board's
---------------------------------------------
The harness runs on this machine's kernel; the board runs Debian 12's (6.1).
The tests whose subject the kernel decides (file intake, the harness's own
holds) run again on 6.1 in the VM of tests/realstack (ctest realstack_suites,
tests/CMakeLists.txt). What differs, measured there and here:

- A read lease asked for just after a file's IN_CLOSE_WRITE has been read can
  be refused: the writer that has just closed still counts. It needs the
  reader to run before the writer's close has ended, so how often depends on
  the CPUs more than on the kernel. With the writer and the service on one
  CPU of the VM, 1,199 to 1,200 of 1,200 paced closes (3 runs); on separate
  idle CPUs none in 10,800; a watcher taking the lease at once met 3 to 25
  per 3,000 closes on 6.1 (75 on one CPU), and here, with the CPUs twice
  over-committed, 1 to 2 per 3,000 (none unloaded). The end-to-end tests of
  the intake (service.receive closes as the OBEX server does) met it on 6.1
  in 8 of their tests in one run, 4 test files at once, and here once in a
  whole ctest run on 15 cores (before the uploader looked again at a refused
  lease). A refusal lasted at most 10 ms on 6.1 with the VM idle, 26 ms with
  every CPU busy (10,000 closes each, on overlay, tmpfs and ext4).
- fanotify permission events (harness.FileAccessHold), leases, overlayfs,
  private mount namespaces and bind mounts behave on 6.1 as here: the tests
  that use them pass there.
'''

import os
import signal
import sys
import time

import dbus
import dbus.lowlevel
from dbusmock import mockobject
from dbusmock.templates import bluez5
from gi.repository import GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_api import AGENT_SIGNATURES  # noqa: E402  pylint: disable=wrong-import-position

BUS_NAME = bluez5.BUS_NAME
MAIN_OBJ = bluez5.MAIN_OBJ
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

MOCK_IFACE = bluez5.BLUEZ_MOCK_IFACE
AGENT_MANAGER_IFACE = bluez5.AGENT_MANAGER_IFACE
ADAPTER_IFACE = bluez5.ADAPTER_IFACE
from busnames import AGENT_IFACE  # noqa: E402  pylint: disable=wrong-import-position
AGENT_MANAGER_PATH = '/org/bluez'


CAPABILITIES = ('DisplayOnly', 'DisplayYesNo', 'KeyboardOnly', 'NoInputNoOutput', 'KeyboardDisplay')

DEFAULT_ERRORS = {
    'Set': ('org.bluez.Error.Failed', 'Failed'),
    'RegisterAgent': ('org.bluez.Error.AlreadyExists', 'Already Exists'),
    'RequestDefaultAgent': ('org.bluez.Error.DoesNotExist', 'Does Not Exist'),
}


def _reexport_stock_mock_methods():
    # AddTemplate only picks up the D-Bus methods found in this module.
    for name in dir(bluez5):
        fn = getattr(bluez5, name)
        if getattr(fn, '_dbus_interface', None) == MOCK_IFACE and name not in globals():
            globals()[name] = fn


def _error(spec, default):
    '''A template parameter (false, true, name, [name, message]) as (name, message) or None.'''
    if not spec:
        return None
    if spec is True:
        return default
    if isinstance(spec, str):
        return (spec, default[1])
    return (str(spec[0]), str(spec[1]))


def _raise(error):
    raise dbus.exceptions.DBusException(error[1], name=error[0])


def _record(obj, name, args):
    '''Log a call the way dbusmock logs its own mock methods.'''
    args = list(args)
    obj.log(name + mockobject._format_args(args))  # pylint: disable=protected-access
    obj.call_log.append((int(time.time()), name, args))
    obj.MethodCalled(name, args)


def _stamp(obj, name):
    '''Keep the arrival time of an agent manager call, before anything else is done with it.'''
    obj.call_times.append((name, time.monotonic()))


def _install_property_hooks(obj):
    '''Route Properties.Get/Set of obj through the call log and the error table.'''
    obj.property_errors = {}

    def check(self, operation, interface, name):
        error = self.property_errors.get((operation, str(interface), str(name)))
        if error:
            _raise(error)

    def get(self, interface, name):
        check(self, 'Get', interface, name)
        if getattr(self, 'powering', False) and (str(interface), str(name)) == (ADAPTER_IFACE, 'Powered'):
            self.powering_touched()
        return mockobject.DBusMockObject.Get(self, interface, name)

    def set_(self, interface, name, value):
        check(self, 'Set', interface, name)
        if getattr(self, 'powering', False) and (str(interface), str(name)) == (ADAPTER_IFACE, 'Powered'):
            self.powering_touched()
            _raise(('org.bluez.Error.Busy', 'Operation already in progress'))
        current = self.props.get(str(interface), {}).get(str(name))
        if current is not None and not isinstance(current, (dbus.Array, dbus.Dictionary)) \
                and type(current) is not type(value):
            raise dbus.exceptions.DBusException('Invalid arguments in method call',
                                                name='org.bluez.Error.InvalidArguments')
        mockobject.DBusMockObject.Set(self, interface, name, value)

    obj.AddMethod(dbus.PROPERTIES_IFACE, 'Get', 'ss', 'v', get)
    obj.AddMethod(dbus.PROPERTIES_IFACE, 'Set', 'ssv', '', set_)


def _install_agent_manager(manager, parameters):
    '''Replace the stock agent manager by one that keeps agents by sender, as bluetoothd does.'''
    manager.agents = {}          # sender -> (path, capability), in registration order
    manager.call_times = []      # (method, time.monotonic() of arrival)
    manager.default_agent = None  # sender
    manager.method_errors = {}
    for method, parameter in (('RegisterAgent', 'register_agent_fails'),
                              ('RequestDefaultAgent', 'request_default_agent_fails')):
        error = _error(parameters.get(parameter), DEFAULT_ERRORS[method])
        if error:
            manager.method_errors[method] = error

    def check(self, method):
        if method in self.method_errors:
            _raise(self.method_errors[method])

    @dbus.service.method(AGENT_MANAGER_IFACE, in_signature='os', out_signature='', sender_keyword='sender')
    def RegisterAgent(self, path, capability, sender=None):
        _stamp(self, 'RegisterAgent')
        _record(self, 'RegisterAgent', [path, capability])
        check(self, 'RegisterAgent')
        if sender in self.agents:
            _raise(('org.bluez.Error.AlreadyExists', 'Already Exists'))
        if capability not in CAPABILITIES and capability != '':
            _raise(('org.bluez.Error.InvalidArguments', 'Invalid Arguments'))
        self.agents[sender] = (dbus.ObjectPath(path), str(capability))

    @dbus.service.method(AGENT_MANAGER_IFACE, in_signature='o', out_signature='', sender_keyword='sender')
    def RequestDefaultAgent(self, path, sender=None):
        _stamp(self, 'RequestDefaultAgent')
        _record(self, 'RequestDefaultAgent', [path])
        check(self, 'RequestDefaultAgent')
        if sender not in self.agents or self.agents[sender][0] != path:
            _raise(('org.bluez.Error.DoesNotExist', 'Does Not Exist'))
        self.default_agent = sender

    @dbus.service.method(AGENT_MANAGER_IFACE, in_signature='o', out_signature='', sender_keyword='sender')
    def UnregisterAgent(self, path, sender=None):
        _stamp(self, 'UnregisterAgent')
        _record(self, 'UnregisterAgent', [path])
        check(self, 'UnregisterAgent')
        if sender not in self.agents or self.agents[sender][0] != path:
            _raise(('org.bluez.Error.DoesNotExist', 'Does Not Exist'))
        forget(sender)

    def forget(sender):
        manager.agents.pop(sender, None)
        if manager.default_agent == sender:
            manager.default_agent = None

    for fn in (RegisterAgent, RequestDefaultAgent, UnregisterAgent):
        manager.methods[AGENT_MANAGER_IFACE][fn.__name__] = ('os' if fn is RegisterAgent else 'o', '', fn, fn)

    def name_owner_changed(name, old, new):
        if old and not new:
            forget(str(old))

    manager.bus_name.get_bus().add_signal_receiver(
        name_owner_changed, 'NameOwnerChanged', 'org.freedesktop.DBus', 'org.freedesktop.DBus',
        '/org/freedesktop/DBus')


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='s')
def AddAdapter(self, device_name, system_name):
    '''The stock AddAdapter, with the property hooks installed on the new adapter.'''
    path = bluez5.AddAdapter(self, device_name, system_name)
    adapter = mockobject.objects[path]
    _install_property_hooks(adapter)
    if self.remove_device_reply_first:
        # Logged as any mock method; the device waits for FinishRemoval.
        adapter.AddMethod(ADAPTER_IFACE, 'RemoveDevice', 'o', '', lambda _adapter, _path: None)
    return path


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='')
def FinishRemoval(self, path):
    '''Removes a device with InterfacesRemoved, as the stock RemoveDevice does at once.'''
    bluez5.RemoveDevice(mockobject.objects[path.rsplit('/', 1)[0]], path)


@dbus.service.method(MOCK_IFACE, in_signature='ssb', out_signature='s')
def PlugAdapter(self, device_name, system_name, powered):
    '''A controller plugged in: an adapter with the given power, announced with InterfacesAdded.'''
    return _plug_adapter(self, device_name, system_name, powered)


def _plug_adapter(mock, device_name, system_name, powered):
    path = AddAdapter(mock, device_name, system_name)
    # The stock adapter is announced powered; reads give this value (the announcement's map
    # still says powered, which the service does not read).
    mockobject.objects[path].props[ADAPTER_IFACE]['Powered'] = dbus.Boolean(bool(powered), variant_level=1)
    delay = mock.auto_power_ms
    if delay is not None and not powered:
        _power_itself(mockobject.objects[path], delay)
    return path


def _power_itself(adapter, delay):
    '''Power the adapter delay ms after the first client's read or write of "Powered", as bluetoothd
    does with AutoEnable; "Busy" until then.'''
    adapter.powering = True

    def power():
        adapter.powering = False
        if adapter.props[ADAPTER_IFACE]['Powered']:
            return False
        adapter.props[ADAPTER_IFACE]['Powered'] = dbus.Boolean(True, variant_level=1)
        adapter.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as',
                           [ADAPTER_IFACE, {'Powered': dbus.Boolean(True, variant_level=1)}, []])
        return False

    def touched():
        adapter.powering_touched = lambda: None
        GLib.timeout_add(delay, power)
    adapter.powering_touched = touched


@dbus.service.method(MOCK_IFACE, in_signature='sssu', out_signature='u')
def PairFromRemote(self, address, alias, method, passkey):
    '''A remote device pairs as with bluetoothd: it appears (if new), becomes Connected, then the
    default agent is asked with method (RequestConfirmation or RequestAuthorization); a successful
    reply makes it Paired. Returns the agent call id.'''
    if method not in ('RequestConfirmation', 'RequestAuthorization'):
        _raise((MOCK_IFACE + '.InvalidArguments', 'method must be RequestConfirmation or RequestAuthorization'))
    path = '/org/bluez/hci0/dev_' + address.replace(':', '_')
    if path not in mockobject.objects:
        AddDevice(self, 'hci0', address, alias)
    _update_device(self, address, {'Connected': dbus.Boolean(True, variant_level=1)})
    args = [dbus.ObjectPath(path)] + ([dbus.UInt32(passkey)] if method == 'RequestConfirmation' else [])
    call_id = _call_agent(self, '', '', AGENT_IFACE, method, AGENT_SIGNATURES[method], args)
    self.agent_calls[call_id]['on_success'] = lambda: _set_paired(self, address)
    return call_id


def _set_paired(mock, address):
    _update_device(mock, address, {'Paired': dbus.Boolean(True, variant_level=1),
                                   'Bonded': dbus.Boolean(True, variant_level=1)})


def _update_device(_mock, address, changes):
    '''Change properties of a device of hci0 and announce them, as bluetoothd does.'''
    device = mockobject.objects['/org/bluez/hci0/dev_' + address.replace(':', '_')]
    device.props[bluez5.DEVICE_IFACE].update(changes)
    device.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as',
                      [bluez5.DEVICE_IFACE, changes, []])


@dbus.service.method(MOCK_IFACE, in_signature='sss', out_signature='s')
def AddDevice(self, adapter_device_name, device_address, alias):
    '''The stock AddDevice, with the property hooks installed on the new device.'''
    path = bluez5.AddDevice(self, adapter_device_name, device_address, alias)
    _install_property_hooks(mockobject.objects[path])
    return path


@dbus.service.method(MOCK_IFACE, in_signature='ssssss', out_signature='')
def SetPropertyError(self, path, operation, interface, name, error_name, error_message):
    '''Answer Properties.Get or Set (operation) of one property of path with an error; error_name "" clears.'''
    if operation not in ('Get', 'Set'):
        _raise((MOCK_IFACE + '.InvalidArguments', 'operation must be Get or Set'))
    errors = mockobject.objects[path].property_errors
    key = (str(operation), str(interface), str(name))
    if error_name:
        errors[key] = (str(error_name), str(error_message))
    else:
        errors.pop(key, None)


@dbus.service.method(MOCK_IFACE, in_signature='sss', out_signature='')
def SetAgentManagerError(self, method, error_name, error_message):
    '''Answer an AgentManager1 method with an error; error_name "" clears.'''
    errors = mockobject.objects[AGENT_MANAGER_PATH].method_errors
    if error_name:
        errors[str(method)] = (str(error_name), str(error_message))
    else:
        errors.pop(str(method), None)


@dbus.service.method(MOCK_IFACE, in_signature='sss', out_signature='v')
def GetProperty(self, path, interface, name):
    '''A property's current value, without a Properties.Get on the object.'''
    return mockobject.objects[path].props[interface][name]


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(sosb)')
def GetAgents(self):
    '''The registered agents: (sender, path, capability, is default).'''
    manager = mockobject.objects[AGENT_MANAGER_PATH]
    return dbus.Array([(s, p, c, s == manager.default_agent) for s, (p, c) in manager.agents.items()],
                      signature='(sosb)')


@dbus.service.method(MOCK_IFACE, in_signature='sav', out_signature='u')
def CallAgent(self, method, args):
    '''Call an agent method on the default agent, with BlueZ's argument types; returns a call id.'''
    if method not in AGENT_SIGNATURES:
        _raise((MOCK_IFACE + '.UnknownAgentMethod', 'unknown agent method ' + method))
    return _call_agent(self, '', '', AGENT_IFACE, method, AGENT_SIGNATURES[method], args)


@dbus.service.method(MOCK_IFACE, in_signature='sssssav', out_signature='u')
def CallAgentRaw(self, destination, path, interface, method, signature, args):
    '''Like CallAgent with everything chosen by the caller; "" destination/path mean the default agent's.'''
    return _call_agent(self, destination, path, interface, method, signature, args)


@dbus.service.method(MOCK_IFACE, in_signature='u', out_signature='(dad)')
def GetAgentCallTimes(self, call_id):
    '''time.monotonic() of an agent call's send and of the arrival of each of its replies.'''
    call = self.agent_calls[call_id]
    return (dbus.Double(call['sent']), dbus.Array(call['arrivals'], signature='d'))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(sd)')
def GetAgentManagerTimes(self):
    '''Every agent manager call so far, in order: (method, time.monotonic() of its arrival).'''
    return dbus.Array(mockobject.objects[AGENT_MANAGER_PATH].call_times, signature='(sd)')


@dbus.service.method(MOCK_IFACE, in_signature='u', out_signature='a(bssssav)')
def GetAgentReplies(self, call_id):
    '''Every reply or error received for an agent call: (ok, error name, error message, signature, sender, values).'''
    return dbus.Array(self.agent_calls[call_id]['replies'], signature='(bssssav)')


def _call_agent(mock, destination, path, interface, method, signature, args):
    manager = mockobject.objects[AGENT_MANAGER_PATH]
    if not destination or not path:
        if manager.default_agent is None:
            _raise((MOCK_IFACE + '.NoAgent', 'no default agent registered'))
        destination = destination or manager.default_agent
        path = path or manager.agents[manager.default_agent][0]
    # An empty interface sends the call without an interface field.
    message = dbus.lowlevel.MethodCallMessage(destination, path, interface or None, method)
    try:
        message.append(*args, signature=signature)
    except Exception as e:  # pylint: disable=broad-except
        _raise(('org.freedesktop.DBus.Error.InvalidArgs', f'arguments do not match {signature!r}: {e}'))
    call_id = mock.next_agent_call
    mock.next_agent_call += 1
    conn = mock.bus_name.get_bus()
    sent = time.monotonic()
    pending = conn.send_message_with_reply(
        message, lambda reply: _agent_replied(mock, call_id, reply), mock.agent_timeout)
    mock.agent_calls[call_id] = {'serial': message.get_serial(), 'replies': [], 'pending': pending,
                                 'sent': sent, 'arrivals': []}
    mock.agent_serials[message.get_serial()] = call_id
    mock.log(f'agent call {call_id}: {destination} {path} {interface}.{method}'
             f'{mockobject._format_args(args)}')  # pylint: disable=protected-access
    return dbus.UInt32(call_id)


@dbus.service.method(MOCK_IFACE, in_signature='sssavu', out_signature='u')
def FloodAgent(self, method, interface, signature, args, count):
    '''Send count calls of one agent method to the default agent, each marked as expecting no reply.

    Nothing is kept of them: a flood leaves the fake as it was. Returns count.
    '''
    manager = mockobject.objects[AGENT_MANAGER_PATH]
    if manager.default_agent is None:
        _raise((MOCK_IFACE + '.NoAgent', 'no default agent registered'))
    destination = manager.default_agent
    path = manager.agents[destination][0]
    conn = self.bus_name.get_bus()
    for _ in range(count):
        message = dbus.lowlevel.MethodCallMessage(destination, path, interface or None, method)
        message.append(*args, signature=signature)
        message.set_no_reply(True)
        conn.send_message(message)
    self.log(f'flooded {destination} {path} with {count} {method}')
    return dbus.UInt32(count)


def _agent_replied(mock, call_id, reply):
    mock.agent_calls[call_id]['arrivals'].append(time.monotonic())
    values = reply.get_args_list()
    if isinstance(reply, dbus.lowlevel.ErrorMessage):
        ok, error_name = False, reply.get_error_name()
        error_message = str(values[0]) if values and isinstance(values[0], str) else ''
    else:
        ok, error_name, error_message = True, '', ''
        on_success = mock.agent_calls[call_id].pop('on_success', None)
        if on_success is not None:
            on_success()
    entry = (dbus.Boolean(ok), error_name, error_message, reply.get_signature() or '',
             reply.get_sender() or '', dbus.Array(values, signature='v'))
    mock.agent_calls[call_id]['replies'].append(entry)
    mock.log(f'agent call {call_id} answered: ok={ok} {error_name} {error_message!r} '
             f'{reply.get_signature()!r}{mockobject._format_args(values)}')  # pylint: disable=protected-access
    mock.EmitSignal(MOCK_IFACE, 'AgentReplied', 'ubssssav', [dbus.UInt32(call_id), *entry])


def _late_reply_filter(mock):
    # The pending call takes the first reply; any further reply to the same call
    # (or one after our own time-out) arrives here.
    def handle(_conn, message):
        if isinstance(message, (dbus.lowlevel.MethodReturnMessage, dbus.lowlevel.ErrorMessage)):
            call_id = mock.agent_serials.get(message.get_reply_serial())
            if call_id is not None:
                _agent_replied(mock, call_id, message)
                return dbus.lowlevel.HANDLER_RESULT_HANDLED
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
    return handle


def _add_agent_manager(mock, parameters, announce):
    bluez5.load(mock, parameters)
    _install_agent_manager(mockobject.objects[AGENT_MANAGER_PATH], parameters)
    if announce:
        manager = mockobject.objects[AGENT_MANAGER_PATH]
        mock.EmitSignal('org.freedesktop.DBus.ObjectManager', 'InterfacesAdded', 'oa{sa{sv}}', [
            dbus.ObjectPath(AGENT_MANAGER_PATH),
            {iface: dbus.Dictionary(manager.props.get(iface, {}), signature='sv')
             for iface in (AGENT_MANAGER_IFACE, bluez5.PROFILE_MANAGER_IFACE)}])


def _add_adapter_and_devices(mock, parameters):
    path = _plug_adapter(mock, 'hci0', parameters.get('alias', 'BlueZ Mock'),
                         bool(parameters.get('powered', True)))
    adapter = mockobject.objects[path]
    error = _error(parameters.get('set_powered_fails'), DEFAULT_ERRORS['Set'])
    if error:
        adapter.property_errors[('Set', ADAPTER_IFACE, 'Powered')] = error

    for device in parameters.get('devices', []):
        address = device['address']
        AddDevice(mock, 'hci0', address, device.get('alias', address))
        if device.get('paired'):
            bluez5.PairDevice(mock, 'hci0', address, bluez5.MOCK_PHONE_CLASS)
        if device.get('connected'):
            bluez5.ConnectDevice(mock, 'hci0', address)


def _later(delay, action):
    '''Run action once, delay ms from now (at once for None).'''
    if delay is None:
        action()
        return
    GLib.timeout_add(int(delay), lambda: action() and False)


def _release_on_stop(mock):
    '''On SIGTERM, as bluetoothd: Release on the default agent, the adapters powered off, exit.'''
    def stop():
        manager = mockobject.objects.get(AGENT_MANAGER_PATH)
        if manager is not None and manager.default_agent is not None:
            sender = manager.default_agent
            message = dbus.lowlevel.MethodCallMessage(sender, manager.agents[sender][0], AGENT_IFACE, 'Release')
            try:
                mock.bus_name.get_bus().send_message_with_reply_and_block(message, 2.0)
            except dbus.exceptions.DBusException as e:
                mock.log(f'Release: {e}')
        for path, obj in list(mockobject.objects.items()):
            if ADAPTER_IFACE in obj.props and obj.props[ADAPTER_IFACE].get('Powered'):
                obj.props[ADAPTER_IFACE]['Powered'] = dbus.Boolean(False, variant_level=1)
                obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as',
                               [ADAPTER_IFACE, {'Powered': dbus.Boolean(False, variant_level=1)}, []])
        mock.bus_name.get_bus().flush()
        sys.stdout.flush()
        os._exit(0)  # pylint: disable=protected-access
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, stop)


def load(mock, parameters):
    # dbusmock registers the main object only after load(); the stock helpers look it up.
    mockobject.objects.setdefault(mock.path, mock)
    mock.agent_calls = {}
    mock.agent_serials = {}
    mock.next_agent_call = 1
    mock.agent_timeout = int(parameters.get('agent_timeout_ms', 60000)) / 1000.0
    mock.auto_power_ms = parameters.get('auto_power_ms')
    mock.remove_device_reply_first = bool(parameters.get('remove_device_reply_first'))
    mock.bus_name.get_bus().add_message_filter(_late_reply_filter(mock))

    manager_delay = parameters.get('agent_manager_delay_ms')
    _later(manager_delay, lambda: _add_agent_manager(mock, parameters, manager_delay is not None))
    if parameters.get('adapter', True):
        _later(parameters.get('adapter_delay_ms'), lambda: _add_adapter_and_devices(mock, parameters))
    if parameters.get('release_on_stop'):
        _release_on_stop(mock)


_reexport_stock_mock_methods()
