"""The user interface: a client of one of the service's objects (the agent's, or the pairing
requests'), which calls its methods and collects its signals."""

import collections

from busnames import AGENT_IFACE, AGENT_PATH, REQUESTS_IFACE, REQUESTS_PATH, SERVICE_NAME
from .common import TIMEOUT, run_until
from .bus import Bus


Signal = collections.namedtuple('Signal', 'name args signature sender')


class PendingReply:
    def __init__(self):
        self.done = False
        self.result = None
        self.error = None

    def _ok(self, *values):
        self.result = values[0] if len(values) == 1 else (values or None)
        self.done = True

    def _err(self, error):
        self.error = error
        self.done = True

    def wait(self, timeout=TIMEOUT):
        """The result, or raises the D-Bus error."""
        run_until(lambda: self.done, timeout, 'a method reply')
        if self.error is not None:
            raise self.error
        return self.result


class UiClient:
    """Plays the embosser's user interface: calls the service and collects its signals, those of
    /BluetoothAgent by default (or of the object path with interface)."""

    def __init__(self, bus, path=AGENT_PATH, interface=AGENT_IFACE):
        self.conn = bus.connect()
        self.path = path
        self.interface = interface
        self.signals = []
        self._taken = set()
        self._match = self.conn.add_signal_receiver(
            self._on_signal, dbus_interface=interface, path=path,
            member_keyword='member', message_keyword='message')

    @property
    def unique_name(self):
        return self.conn.get_unique_name()

    def _on_signal(self, *args, member=None, message=None):
        self.signals.append(Signal(str(member), list(args), message.get_signature() or '', message.get_sender()))

    def call(self, method, *args, signature=None, timeout=TIMEOUT, interface=None):
        """Blocking call of a method of the object; returns the result or raises DBusException."""
        return self.conn.call_blocking(SERVICE_NAME, self.path, interface or self.interface, method, signature,
                                       args, timeout=timeout)

    def call_async(self, method, *args, signature=None, interface=None):
        """Send a call and return a PendingReply; wait() on it runs the main loop."""
        pending = PendingReply()
        self.conn.call_async(SERVICE_NAME, self.path, interface or self.interface, method, signature, args,
                             pending._ok, pending._err, timeout=120)
        return pending

    def barrier(self, timeout=TIMEOUT):
        """Return once every signal the service sent before it got this barrier has been received.

        An Introspect round trip: the bus keeps the order of one sender's messages, so the
        reply comes after every signal sent before it. Qt answers Introspect in the main
        thread, after every message it received earlier (a signal from the fake BlueZ,
        say) has been handled there; a Ping would not do, since libdbus answers it in
        Qt's bus thread while the main thread may still be busy.
        """
        pending = PendingReply()
        self.conn.call_async(SERVICE_NAME, self.path, 'org.freedesktop.DBus.Introspectable', 'Introspect',
                             '', (), pending._ok, pending._err, timeout=timeout)
        pending.wait(timeout)

    def _unconsumed(self, name):
        return [i for i, s in enumerate(self.signals) if s.name == name and i not in self._taken]

    def wait_for_signal(self, name, timeout=TIMEOUT):
        """Return the oldest signal of that name not returned before, waiting for it if needed."""
        def first():
            pending = self._unconsumed(name)
            return pending[0] + 1 if pending else 0
        try:
            index = run_until(first, timeout, f'signal {name}') - 1
        except TimeoutError as e:
            raise TimeoutError(f'{e}; signals so far: {self.signals}') from None
        self._taken.add(index)
        return self.signals[index]

    def take_signals(self, name):
        """Every not yet returned signal of that name, marked as returned."""
        indexes = self._unconsumed(name)
        self._taken.update(indexes)
        return [self.signals[i] for i in indexes]

    def assert_no_signal(self, name, within=TIMEOUT):
        """Assert that the service has sent no (further) signal of that name, after a barrier."""
        self.barrier(within)
        extra = [self.signals[i] for i in self._unconsumed(name)]
        assert not extra, f'unexpected {name} signal(s): {extra}'

    def close(self):
        self._match.remove()


def requests_ui(bus):
    """A user interface of the pairing requests (/com/sotrel/BluetoothAgent)."""
    return UiClient(bus, REQUESTS_PATH, REQUESTS_IFACE)
