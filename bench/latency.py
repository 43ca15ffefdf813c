"""Round trips through the service against the same round trips without it.

One session (private bus, fake BlueZ, the service in its mount namespace, a
user-interface client) serves all of these; each sample of a measure is taken in
turn with a sample of its floor, so both see the same machine load.

Time stamps are time.monotonic() (CLOCK_MONOTONIC, one clock for every process of
the machine): the fake BlueZ stamps the send of each agent call and the arrival of
each reply in its own process; this process stamps the send of each call of the
user-interface client and the arrival of each reply or signal it gets.
"""

import os
import shlex
import sys
import time

import dbus
import dbus.lowlevel

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'tests', 'e2e'))

import harness  # noqa: E402  pylint: disable=wrong-import-position

PEER_IFACE = 'org.freedesktop.DBus.Peer'
INTROSPECT_IFACE = 'org.freedesktop.DBus.Introspectable'
DEVICE = '/org/bluez/hci0/dev_00_11_22_33_44_55'


def ms(seconds):
    return [s * 1000.0 for s in seconds]


def status_fields(pid):
    """{field: value} of /proc/PID/status, values as text."""
    fields = {}
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            key, _, value = line.partition(':')
            fields[key] = value.strip()
    return fields


def rss_kib(pid):
    fields = status_fields(pid)
    return {key: int(fields[key].split()[0]) for key in ('VmRSS', 'RssAnon', 'RssFile', 'RssShmem')}


def context_switches(pid):
    """(voluntary, involuntary, thread count) summed over every thread of the process."""
    voluntary = involuntary = threads = 0
    for task in os.listdir(f'/proc/{pid}/task'):
        try:
            fields = status_fields(f'{pid}/task/{task}')
        except FileNotFoundError:
            continue
        voluntary += int(fields['voluntary_ctxt_switches'])
        involuntary += int(fields['nonvoluntary_ctxt_switches'])
        threads += 1
    return voluntary, involuntary, threads


class FileLogService(harness.Service):
    """The service with its standard error going to a file rather than to this process.

    The pairing agent logs each request it holds before it relays it; through the
    bench's pipe, that line would wake this process (its reader thread, then its main
    loop) just when the relayed signal arrives, and the time spent here would count
    against the service.
    """

    def _namespace_script(self):
        path = os.path.join(self.workdir, 'service-stderr.log')
        return f'exec 2>>{shlex.quote(path)}\n' + super()._namespace_script()

    def stderr(self):
        return harness.read_text(os.path.join(self.workdir, 'service-stderr.log'))


class Session:
    """A bus, a fake BlueZ, the service and a user-interface client, for the whole measurement.

    Only what is measured runs in this process while it measures: the harness's
    collectors of the fake's MethodCalled signals and of the user interface's
    signals are taken off once the service has started, and the service's log goes
    to a file (FileLogService).
    """

    def __init__(self, binary, service_env=None):
        self.workdir = harness.make_workdir()
        self.bus = harness.Bus(self.workdir).start()
        self.bluez = harness.FakeBluez(self.bus, self.workdir)
        self.bluez.start()
        self.service = FileLogService(binary, self.bus, self.workdir, env=service_env)
        try:
            self.service.start().wait_started(self.bluez)
            self.service.wait_for_watch()
        except RuntimeError as e:
            raise RuntimeError(f'{e}\n{self.service.stderr()}') from None
        collector = self.bluez._method_called  # pylint: disable=protected-access
        self.bluez.conn.remove_signal_receiver(collector, 'MethodCalled', harness.DBUSMOCK_IFACE)
        self.ui = harness.UiClient(self.bus)
        self.ui.close()
        self.agent_replies = []
        self.bluez.conn.add_signal_receiver(
            lambda call_id, *_: self.agent_replies.append(int(call_id)),
            'AgentReplied', harness.BLUEZ_MOCK_IFACE, path='/')
        self.barrier()

    @property
    def pid(self):
        return self.service.proc.pid

    def barrier(self):
        """Return when the service's main thread has handled everything sent to it before."""
        self.timed_call(self.ui.conn, harness.SERVICE_NAME, harness.AGENT_PATH, INTROSPECT_IFACE, 'Introspect')

    def timed_call(self, conn, destination, path, interface, method, signature='', args=()):
        """Send one call and run the main loop until its reply; returns (sent, replied) stamps."""
        box = []
        sent = time.monotonic()
        conn.call_async(destination, path, interface, method, signature, args,
                        lambda *_: box.append(time.monotonic()), box.append, timeout=harness.TIMEOUT)
        harness.run_until(lambda: box, what=f'reply to {method}')
        if not isinstance(box[0], float):
            raise box[0]
        return sent, box[0]

    def fake_calls_agent(self, method, signature, args):
        """Let the fake BlueZ call the agent; the request itself expects no reply, so none
        comes back to this process while the call goes through the service."""
        message = dbus.lowlevel.MethodCallMessage(harness.BLUEZ_NAME, '/', harness.BLUEZ_MOCK_IFACE, 'CallAgentRaw')
        message.append('', '', method[0], method[1], signature, dbus.Array(args, signature='v'),
                       signature='sssssav')
        message.set_no_reply(True)
        self.bluez.conn.send_message(message)

    def wait_agent_reply(self, count):
        harness.run_until(lambda: len(self.agent_replies) >= count, what=f'{count} agent replies')
        return self.agent_replies[count - 1]

    def agent_call_times(self, call_id):
        sent, arrivals = self.bluez.mock('GetAgentCallTimes', 'u', call_id)
        return float(sent), [float(a) for a in arrivals]

    def close(self):
        self.service.close()
        self.bluez.close()
        self.bus.stop()
        harness.remove_workdir(self.workdir)


def answer_confirmations(ui, stamps):
    """Answer every RequestUserConfirmation at once with userConfirmation(true), as a user interface does.

    stamps gets the time the signal arrived ('signal') and the answer left ('answer');
    returns the signal receiver, to remove when done.
    """
    def confirm(_passkey):
        stamps['signal'] = time.monotonic()
        stamps['answer'] = time.monotonic()
        ui.call_async(harness.SERVICE_NAME, harness.AGENT_PATH, harness.AGENT_IFACE, 'userConfirmation', 'b',
                      (True,), lambda *_: None, lambda *_: None)

    return ui.add_signal_receiver(confirm, 'RequestUserConfirmation', harness.AGENT_IFACE, path=harness.AGENT_PATH)


def pairing(session, samples, warmup):
    """The two hops of a confirmation, each beside a Ping from the user interface and one from the fake.

    Returns lists of seconds: 'ask' (BlueZ's RequestConfirmation sent until the user
    interface has RequestUserConfirmation), 'answer' (the user interface's
    userConfirmation sent until BlueZ has the reply), 'ping_ui' (Ping round trip from
    the user-interface client), 'ping_fake' (Ping round trip from the fake BlueZ's own
    connection, stamped in the fake like the agent calls), 'main_thread' (a call that Qt
    answers in the service's main thread and that does nothing there: Properties.GetAll
    of the agent interface, which has no properties).
    """
    ui = session.ui.conn
    stamps = {}
    receiver = answer_confirmations(ui, stamps)
    rounds = []
    try:
        for i in range(warmup + samples):
            stamps.clear()
            done = len(session.agent_replies)
            session.fake_calls_agent((harness.AGENT_IFACE, 'RequestConfirmation'), 'ou',
                                     [dbus.ObjectPath(DEVICE), dbus.UInt32(123456)])
            confirmation = session.wait_agent_reply(done + 1)
            ui_signal, ui_answer = stamps['signal'], stamps['answer']
            ui_ping = session.timed_call(ui, harness.SERVICE_NAME, harness.AGENT_PATH, PEER_IFACE, 'Ping')
            main_thread = session.timed_call(ui, harness.SERVICE_NAME, harness.AGENT_PATH, harness.PROPERTIES_IFACE,
                                             'GetAll', 's', (harness.AGENT_IFACE,))
            session.fake_calls_agent((PEER_IFACE, 'Ping'), '', [])
            fake_ping = session.wait_agent_reply(done + 2)
            if i >= warmup:
                rounds.append((confirmation, ui_signal, ui_answer, ui_ping, fake_ping, main_thread))
    finally:
        receiver.remove()
    session.barrier()

    result = {'ask': [], 'answer': [], 'ping_ui': [], 'ping_fake': [], 'main_thread': []}
    for confirmation, ui_signal, ui_answer, ui_ping, fake_ping, main_thread in rounds:
        result['main_thread'].append(main_thread[1] - main_thread[0])
        sent, arrivals = session.agent_call_times(confirmation)
        result['ask'].append(ui_signal - sent)
        result['answer'].append(arrivals[0] - ui_answer)
        result['ping_ui'].append(ui_ping[1] - ui_ping[0])
        sent, arrivals = session.agent_call_times(fake_ping)
        result['ping_fake'].append(arrivals[0] - sent)
    return result


def control(session, samples, warmup):
    """getPower and setPower, each sample beside a Ping to the service and reads and a write on the fake.

    Returns lists of seconds: 'get_power' (call until reply), 'set_power' (call until
    PowerStateChanged), 'set_power_reply' (call until its reply), 'ping' (Ping to the
    service), 'read' (Properties.Get of the adapter's Powered on the fake), 'write'
    (Properties.Set of it on the fake), 'ping_fake' (Ping to the fake, which its bus
    library answers without running any Python method).
    """
    ui = session.ui.conn
    changed = []
    receiver = ui.add_signal_receiver(lambda state: changed.append((time.monotonic(), bool(state))),
                                      'PowerStateChanged', harness.AGENT_IFACE, path=harness.AGENT_PATH)

    def service(method, signature='', args=()):
        return session.timed_call(ui, harness.SERVICE_NAME, harness.AGENT_PATH, harness.AGENT_IFACE, method,
                                  signature, args)

    def fake(interface, method, signature='', args=()):
        return session.timed_call(ui, harness.BLUEZ_NAME, harness.ADAPTER_PATH, interface, method, signature,
                                  args)

    keys = ('get_power', 'set_power', 'set_power_reply', 'ping', 'read', 'write', 'ping_fake')
    result = {key: [] for key in keys}
    try:
        for i in range(warmup + samples):
            state = bool(i % 2)
            get = service('getPower')
            count = len(changed)
            sent, replied = service('setPower', 'b', (state,))
            harness.run_until(lambda: len(changed) > count, what='PowerStateChanged')
            signalled, signalled_state = changed[count]
            assert signalled_state == state, 'PowerStateChanged tells another state'
            ping = session.timed_call(ui, harness.SERVICE_NAME, harness.AGENT_PATH, PEER_IFACE, 'Ping')
            read = fake(harness.PROPERTIES_IFACE, 'Get', 'ss', (harness.ADAPTER_IFACE, 'Powered'))
            write = fake(harness.PROPERTIES_IFACE, 'Set', 'ssv',
                         (harness.ADAPTER_IFACE, 'Powered', dbus.Boolean(state)))
            ping_fake = fake(PEER_IFACE, 'Ping')
            if i >= warmup:
                for key, (start, end) in zip(keys, (get, (sent, signalled), (sent, replied), ping, read, write,
                                                    ping_fake)):
                    result[key].append(end - start)
    finally:
        receiver.remove()
    session.barrier()
    return result


def idle(session, seconds):
    """Context switches of every thread of the service over a window in which nothing is sent to it.

    The window is a GLib timeout on this process's main loop, which stays free to
    dispatch (nothing is expected). Returns (voluntary, involuntary, threads).
    """
    session.barrier()
    harness.drain_main_loop()
    before = context_switches(session.pid)
    ended = []

    def end():
        ended.append(True)
        return False
    harness.GLib.timeout_add(int(seconds * 1000), end)
    harness.run_until(lambda: ended, timeout=seconds + 5, what='the end of the idle window')
    after = context_switches(session.pid)
    return after[0] - before[0], after[1] - before[1], after[2]
