"""What every part of the harness shares: deadlines on the GLib main loop, the programs' paths and
the emulator of a cross build, files and processes."""

import hashlib
import os
import shlex
import shutil
import signal
import tempfile

import dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)

# The end-to-end tests' folder, and the repository's top.
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO_ROOT = os.path.dirname(os.path.dirname(HERE))
PYTHON = '/usr/bin/python3'
TIMEOUT = 10.0

# How many times slower than this machine the tests run where they are: the real-stack VM
# measures it at its start (tests/realstack/guest.sh: a start of Python with these imports,
# timed against this machine's), and every deadline of the harness is that many times longer
# there; 1 anywhere else. Bounded, so that a hang still ends in a timeout within minutes.
MEASURED_SLOWNESS = float(os.environ.get('SOTREL_DEADLINE_FACTOR') or 1.0)
DEADLINE_FACTOR = min(max(MEASURED_SLOWNESS, 1.0), 8.0)


def deadline(seconds):
    """A deadline of seconds on this machine, as long as it is where the tests run."""
    return seconds * DEADLINE_FACTOR


def deadline_note():
    """What the deadlines are here, for a report."""
    return (f'deadlines x{DEADLINE_FACTOR:g} (measured {MEASURED_SLOWNESS:g} times slower than '
            'this machine)')


def agent_binary():
    return os.environ.get('SOTREL_AGENT_BIN') or os.path.join(REPO_ROOT, 'build', 'SotrelBluetoothAgent')


def _elf_machine(path):
    """e_machine of an ELF file, or None for anything else."""
    try:
        with open(path, 'rb') as f:
            head = f.read(20)
    except OSError:
        return None
    if len(head) < 20 or head[:4] != b'\x7fELF':
        return None
    return int.from_bytes(head[18:20], 'little' if head[5] == 1 else 'big')


def emulated(argv):
    """argv, behind $SOTREL_EMULATOR (say "qemu-arm -L /") if its program is built for another CPU.

    Only programs of a cross build need the emulator; the harness's own helpers (a /bin/sh
    probe, say) keep running natively in the same test run.
    """
    prefix = shlex.split(os.environ.get('SOTREL_EMULATOR', ''))
    if prefix and _elf_machine(argv[0]) not in (None, _elf_machine('/proc/self/exe')):
        return prefix + list(argv)
    return list(argv)


def write_file(path, data=b'', mode=0o600, owner=None):
    """Create or truncate path, write data, set its mode (and owner) and close it, as the OBEX
    server writes a received file: one close after the write."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    try:
        os.write(fd, data)
        os.fchmod(fd, mode)
        if owner is not None:
            os.fchown(fd, owner, owner)
    finally:
        os.close(fd)


def file_sha256(path):
    """The SHA-256 of a file's content, read a MiB at a time (documents may be large)."""
    digest = hashlib.sha256()
    with open(path, 'rb') as f:
        while chunk := f.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()


def device_path(address, adapter='hci0'):
    return f'/org/bluez/{adapter}/dev_' + address.replace(':', '_')


def make_workdir():
    """A per-test directory, short enough for a unix socket path, traversable by other uids."""
    path = tempfile.mkdtemp(dir='/tmp', prefix='sb')
    os.chmod(path, 0o755)
    return path


def remove_workdir(path):
    shutil.rmtree(path, ignore_errors=True)


def run_until(condition, timeout=TIMEOUT, what='condition', poll=None, scaled=True):
    """Run the default GLib main loop until condition() returns a true value, and return it.

    Raises TimeoutError after timeout seconds, times DEADLINE_FACTOR unless scaled is false
    (a wait whose length is itself what a check is about). poll (seconds) adds a periodic
    wake-up for conditions that no main-loop source announces (for example a /proc entry).
    """
    result = condition()
    if result:
        return result
    limit = deadline(timeout) if scaled else timeout
    told = f'{limit:g} s' + (f' ({timeout:g} s x{DEADLINE_FACTOR:g})' if limit != timeout else '')
    context = GLib.MainContext.default()
    expired = []

    def expire():
        expired.append(True)
        return False

    timer = GLib.timeout_add(int(limit * 1000), expire)
    ticker = GLib.timeout_add(max(1, int(poll * 1000)), lambda: True) if poll else None
    try:
        while True:
            result = condition()
            if result:
                return result
            if expired:
                raise TimeoutError(f'timed out after {told} waiting for {what}')
            context.iteration(True)
    finally:
        if not expired:
            GLib.source_remove(timer)
        if ticker is not None:
            GLib.source_remove(ticker)


def drain_main_loop():
    """Dispatch whatever the main loop has ready, without blocking."""
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


class ProcessWatch:
    """Wakes the main loop when a child process ends (pidfd), without reaping it."""

    def __init__(self, proc):
        self.proc = proc
        self._fd = os.pidfd_open(proc.pid)
        self._source = GLib.io_add_watch(self._fd, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN, self._ended)

    def _ended(self, *_):
        self._source = None
        return False

    def exited(self):
        return self.proc.poll() is not None

    def wait(self, timeout=TIMEOUT, what='process exit'):
        run_until(self.exited, timeout, what)
        return self.proc.returncode

    def close(self):
        if self._source is not None:
            GLib.source_remove(self._source)
            self._source = None
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


class OnTheBus:
    """What the harness's processes on a bus share: self.proc (a Popen, or None) and self.name
    (the NameWatch of the name the process owns)."""

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    @property
    def unique_name(self):
        return self.name.owner


def stop_process(proc, watch, timeout=5.0):
    """SIGTERM, then SIGKILL if it does not end within timeout; returns the exit status."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            watch.wait(timeout, f'{proc.args[0]} to end after SIGTERM')
        except TimeoutError:
            proc.kill()
            watch.wait(timeout, f'{proc.args[0]} to end after SIGKILL')
    watch.close()
    return proc.returncode


def read_text(path):
    try:
        with open(path, encoding='utf-8', errors='replace') as f:
            return f.read()
    except FileNotFoundError:
        return ''
