"""The service: the binary run as shipped in a private mount namespace over this test's
directories, its log, the journal and readiness sockets systemd would give it, and holds on its
file accesses (fanotify)."""

import collections
import ctypes
import os
import select
import shlex
import socket
import struct
import subprocess
import threading

from gi.repository import GLib

from busnames import AGENT_MANAGER_PATH, AGENT_PATH, SERVICE_NAME
from .common import OnTheBus, ProcessWatch, TIMEOUT, deadline, emulated, read_text, run_until, stop_process, write_file
from .bus import NameWatch


LogLine = collections.namedtuple('LogLine', 'type category message')
LOG_PATTERN = '%{type}\t%{category}\t%{message}'


def parse_journal_entry(datagram):
    """The fields of one datagram of the journal's native protocol: "NAME=value\\n", or for a value
    that holds a line feed "NAME\\n", its length as 64-bit little endian, the value and "\\n"."""
    fields = {}
    at = 0
    while at < len(datagram):
        newline = datagram.index(b'\n', at)
        equals = datagram.find(b'=', at, newline)
        if equals >= 0:
            fields[datagram[at:equals].decode()] = datagram[equals + 1:newline].decode()
            at = newline + 1
            continue
        name = datagram[at:newline].decode()
        length = int.from_bytes(datagram[newline + 1:newline + 9], 'little')
        start = newline + 9
        if datagram[start + length:start + length + 1] != b'\n':
            raise ValueError(f'binary field {name} is cut short: {datagram!r}')
        fields[name] = datagram[start:start + length].decode()
        at = start + length + 1
    return fields


class DatagramSocket:
    """A unix datagram socket at path whose datagrams are collected from the main loop, each as
    parse(bytes) makes it."""

    def __init__(self, path, parse):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.path = path
        self._parse = parse
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.setblocking(False)
        self.entries = []
        self._watch = GLib.io_add_watch(self.sock.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN, self._readable)

    def _readable(self, *_):
        self.drain()
        return True

    def drain(self):
        """Collect whatever has arrived, without waiting."""
        while True:
            try:
                self.entries.append(self._parse(self.sock.recv(1 << 16)))
            except BlockingIOError:
                return self.entries

    def wait_for(self, match, timeout=TIMEOUT):
        """Wait for an entry for which match(entry) is true, and return it."""
        return run_until(lambda: next((e for e in self.entries if match(e)), None), timeout, 'a datagram')

    def close(self):
        if self._watch is not None:
            GLib.source_remove(self._watch)
            self._watch = None
            self.sock.close()


class JournalSocket(DatagramSocket):
    """A journal of the test's own: a datagram socket at path, which the service's namespace puts at
    /run/systemd/journal/socket (Service(journal_stream=...)). Each entry is a dict of its fields."""

    def __init__(self, path):
        super().__init__(path, parse_journal_entry)


class NotifySocket(DatagramSocket):
    """The socket that systemd hands a Type=notify service as NOTIFY_SOCKET, played by the test: each
    entry is the text of one notification ("READY=1")."""

    def __init__(self, path):
        super().__init__(path, lambda datagram: datagram.decode())


class FileAccessHold:
    """Holds the service at an exact point of its work on one file, with a fanotify permission
    event: the nth open (or read) of the file at path by another process than this one waits
    until release(); every other access is let through at once. The file need not exist yet:
    the mark is on its directory. With directory=True, path is a directory and the access held
    is to the directory itself (an open of it, to flush its entries, say). Needs root and a
    kernel with fanotify permission events.
    """
    OPEN = 0x00010000   # FAN_OPEN_PERM
    READ = 0x00020000   # FAN_ACCESS_PERM
    _CLASS_CONTENT, _CLOEXEC, _MARK_ADD, _ALLOW, _AT_FDCWD = 0x4, 0x1, 0x1, 0x1, -100
    _EVENT_ON_CHILD = 0x08000000
    _ONDIR = 0x40000000
    _METADATA = struct.Struct('=IBBHQii')

    def __init__(self, path, access=OPEN, nth=1, directory=False):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int,
                                       ctypes.c_char_p]
        self._fd = libc.fanotify_init(self._CLASS_CONTENT | self._CLOEXEC, os.O_RDONLY | os.O_LARGEFILE)
        if self._fd < 0:
            raise OSError(ctypes.get_errno(), 'fanotify_init')
        marked, mask = ((path, access | self._ONDIR) if directory
                        else (os.path.dirname(path), access | self._EVENT_ON_CHILD))
        if libc.fanotify_mark(self._fd, self._MARK_ADD, mask, self._AT_FDCWD, os.fsencode(marked)) != 0:
            error = ctypes.get_errno()
            os.close(self._fd)
            raise OSError(error, 'fanotify_mark')
        # The service sees a directory under another path (a bind mount): the mark on it alone
        # says which it is.
        self._name = None if directory else os.path.basename(path)
        self._nth = nth
        self._seen = 0
        self._held = None
        self.reached = threading.Event()
        self._stop = os.pipe()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _names(self, event_fd):
        """Whether the event is about our file (the service sees it under another directory)."""
        if self._name is None:
            return True
        try:
            return os.path.basename(os.readlink(f'/proc/self/fd/{event_fd}')) == self._name
        except OSError:
            return False

    def _answer(self, event_fd):
        os.write(self._fd, struct.pack('=iI', event_fd, self._ALLOW))
        os.close(event_fd)

    def _serve(self):
        while True:
            ready, _, _ = select.select([self._fd, self._stop[0]], [], [])
            if self._stop[0] in ready:
                return
            data = os.read(self._fd, 4096)
            offset = 0
            while offset + self._METADATA.size <= len(data):
                length, _, _, _, _, event_fd, pid = self._METADATA.unpack_from(data, offset)
                offset += length
                if pid != os.getpid() and self._held is None and self._names(event_fd):
                    self._seen += 1
                    if self._seen == self._nth:
                        self._held = event_fd
                        self.reached.set()
                        continue
                self._answer(event_fd)

    def wait(self, timeout=TIMEOUT, what='the service to reach the held access'):
        run_until(self.reached.is_set, timeout, what, poll=0.001)

    def release(self):
        """Lets the held access go on and every later one through; ends the hold."""
        os.write(self._stop[1], b'x')
        self._thread.join()
        if self._held is not None:
            self._answer(self._held)
            self._held = None
        os.close(self._fd)   # closing the group allows whatever is still waiting
        for fd in self._stop:
            os.close(fd)


class Service(OnTheBus):
    """The service binary, run as shipped inside a private mount namespace.

    In the namespace a tmpfs covers /var/spool and /var/lib, /var/spool/lp/obex,
    /var/spool/lp/www and /var/lib/sotrel-bluetooth-agent are this test's
    directories (self.obex, self.www, self.state) and /etc/hostname is this test's
    file; the host is left untouched.

    hostname (str): content of /etc/hostname
    hostname_missing (bool): /etc/hostname does not exist (an overlay over /etc hides it)
    obex_missing (bool): /var/spool/lp/obex does not exist
    user, group (int): run with these uid/gid (setpriv); obex and www are given to them
    groups (list of int): supplementary groups with user; none by default
    env (dict): extra environment; a value None removes the variable
    args (list): command-line arguments
    journal_stream (str): run as under systemd: a tmpfs covers /run, this test's
      self.journal_dir is /run/systemd/journal (see JournalSocket), and JOURNAL_STREAM is
      this value, or for 'stderr' the device and inode of the service's stderr, as systemd
      sets it
    notify (bool): run as a Type=notify unit: NOTIFY_SOCKET names self.notify, a NotifySocket
      of this test's (otherwise the variable is never passed on from the test's environment)
    session_bus (Bus or str): the OBEX server's bus, as DBUS_SESSION_BUS_ADDRESS: a Bus by its
      socket's path (so that it names the bus again once restarted; the socket is in this
      test's directory under /tmp, which the namespace leaves as it is), or an address as
      given; otherwise the variable is never passed on from the test's environment
    """

    def __init__(self, binary, bus, workdir, hostname='embosser-7\n', hostname_missing=False,
                 obex_missing=False, user=None, group=None, groups=None, env=None, args=(),
                 journal_stream=None, notify=False, session_bus=None):
        self.binary = binary
        self.bus = bus
        self.workdir = workdir
        self.hostname = hostname
        self.hostname_missing = hostname_missing
        self.obex_missing = obex_missing
        self.user = user
        self.group = group if group is not None else user
        self.groups = list(groups or [])
        self.env = dict(env or {})
        self.args = list(args)
        self.journal_stream = journal_stream
        self.journal_dir = os.path.join(workdir, 'journal')
        self.notify = NotifySocket(os.path.join(workdir, 'notify', 'socket')) if notify else None
        self.session_bus = session_bus
        self.obex = os.path.join(workdir, 'obex')
        self.www = os.path.join(workdir, 'www')
        self.state = os.path.join(workdir, 'state')
        self.hostname_file = os.path.join(workdir, 'hostname')
        self.log_path = os.path.join(workdir, 'service.log')
        self.proc = None
        self._watch = None
        self._reader = None
        self._lock = threading.Lock()
        self._lines = []
        self.conn = bus.connect()
        self.name = NameWatch(self.conn, SERVICE_NAME)
        os.makedirs(self.www, exist_ok=True)
        os.makedirs(self.state, mode=0o700, exist_ok=True)
        if not obex_missing:
            os.makedirs(self.obex, exist_ok=True)
        if user is not None:
            for d in (self.www, self.obex, self.state):
                if os.path.isdir(d):
                    os.chown(d, user, self.group)

    def _namespace_script(self):
        q = shlex.quote
        lines = [
            'set -e',
            'mount -t tmpfs -o mode=0755 sotrel-spool /var/spool',
            'mkdir -p /var/spool/lp/www',
            f'mount --bind {q(self.www)} /var/spool/lp/www',
            'mount -t tmpfs -o mode=0755 sotrel-lib /var/lib',
            'mkdir -p /var/lib/sotrel-bluetooth-agent',
            f'mount --bind {q(self.state)} /var/lib/sotrel-bluetooth-agent',
        ]
        if not self.obex_missing:
            lines += ['mkdir -p /var/spool/lp/obex', f'mount --bind {q(self.obex)} /var/spool/lp/obex']
        if self.hostname_missing:
            # An overlay whose upper layer holds a whiteout for hostname: /etc without the file.
            upper = os.path.join(self.workdir, 'etc-upper')
            work = os.path.join(self.workdir, 'etc-work')
            os.makedirs(upper, exist_ok=True)
            os.makedirs(work, exist_ok=True)
            if not os.path.exists(os.path.join(upper, 'hostname')):
                os.mknod(os.path.join(upper, 'hostname'), 0o600 | 0o020000, os.makedev(0, 0))
            lines.append(f'mount -t overlay sotrel-etc -o lowerdir=/etc,upperdir={q(upper)},workdir={q(work)} /etc')
        else:
            with open(self.hostname_file, 'w', encoding='utf-8') as f:
                f.write(self.hostname)
            os.chmod(self.hostname_file, 0o644)
            lines.append(f'mount --bind {q(self.hostname_file)} /etc/hostname')
        if self.journal_stream is not None:
            os.makedirs(self.journal_dir, exist_ok=True)
            lines += ['mount -t tmpfs -o mode=0755 sotrel-run /run', 'mkdir -p /run/systemd/journal',
                      f'mount --bind {q(self.journal_dir)} /run/systemd/journal']
            if self.journal_stream == 'stderr':
                lines.append('export JOURNAL_STREAM="$(stat -L -c %d:%i /proc/self/fd/2)"')
            else:
                lines.append(f'export JOURNAL_STREAM={q(self.journal_stream)}')
        # The emulator, if any, is exec'd in place of the program: the process the test sees
        # (its pid, signals, exit status, fds) is still the one running the service.
        run = ' '.join([q(a) for a in emulated([self.binary])[:-1]] + ['"$0" "$@"'])
        if self.user is not None:
            ids = f'--reuid={int(self.user)} --regid={int(self.group)} '
            ids += f'--groups={",".join(str(int(g)) for g in self.groups)}' if self.groups else '--clear-groups'
            lines.append(f'exec setpriv {ids} {run}')
        else:
            lines.append(f'exec {run}')
        return '\n'.join(lines)

    def command(self):
        return ['unshare', '--mount', '--propagation', 'private', 'sh', '-c', self._namespace_script(),
                self.binary, *self.args]

    def start(self):
        """Start the process; does not wait (see wait_started)."""
        if self.running:
            raise RuntimeError('service already running')
        if not os.access(self.binary, os.X_OK):
            raise RuntimeError(f'service binary {self.binary} not found; build it or set SOTREL_AGENT_BIN')
        env = dict(os.environ)
        env.pop('DBUS_SESSION_BUS_ADDRESS', None)
        # A test run under systemd must not tell the test runner's unit that the service is up.
        env.pop('NOTIFY_SOCKET', None)
        env.update(DBUS_SYSTEM_BUS_ADDRESS=self.bus.address, QT_MESSAGE_PATTERN=LOG_PATTERN,
                   QT_FORCE_STDERR_LOGGING='1')
        if self.notify is not None:
            env['NOTIFY_SOCKET'] = self.notify.path
        if self.session_bus is not None:
            env['DBUS_SESSION_BUS_ADDRESS'] = (self.session_bus if isinstance(self.session_bus, str)
                                               else self.session_bus.path_address)
        for key, value in self.env.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        with self._lock:
            self._lines = []
        with open(self.log_path, 'ab') as log:
            log.write(f'--- {" ".join(shlex.quote(a) for a in self.command()[:4])} {self.binary}\n'.encode())
        self.proc = subprocess.Popen(self.command(), env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._watch = ProcessWatch(self.proc)
        self._reader = threading.Thread(target=self._read_output, args=(self.proc.stdout,), daemon=True)
        self._reader.start()
        return self

    def _read_output(self, pipe):
        # Keep the pipe drained so the service never blocks on its stderr.
        with open(self.log_path, 'ab') as log:
            for raw in iter(pipe.readline, b''):
                log.write(raw)
                log.flush()
                text = raw.decode('utf-8', errors='replace').rstrip('\n')
                with self._lock:
                    self._lines.append(text)
                GLib.idle_add(lambda: False)   # wake the main loop of whoever waits
        pipe.close()

    def exited(self):
        return self.proc is not None and self.proc.poll() is not None

    def wait_started(self, bluez=None, timeout=TIMEOUT):
        """Wait until the service owns its name and, with a running BlueZ, has asked to be the default agent.

        Fails at once, with the log, if the process ends first.
        """
        try:
            self.name.wait_owned(timeout, unless=self.exited)
            if bluez is not None and bluez.running:
                run_until(lambda: self.exited() or any(
                    c.method == 'RequestDefaultAgent' and c.path == AGENT_MANAGER_PATH
                    for c in bluez.method_calls), timeout, 'RequestDefaultAgent from the service')
                if self.exited():
                    raise RuntimeError('service ended')
                self._wait_main_loop(timeout)
        except (RuntimeError, TimeoutError) as e:
            raise RuntimeError(f'service did not start ({e}), exit status {self.proc.poll()}:\n{self.log()}') from None
        return self

    def _wait_main_loop(self, timeout):
        # Start-up ends just after RequestDefaultAgent; a message that arrives before the main
        # loop runs may be handled after a later one (an Introspect overtook a PropertiesChanged
        # of the fake BlueZ that way). Qt answers Introspect in the main loop: once it has,
        # everything that arrives afterwards is handled in order.
        done = []
        self.conn.call_async(SERVICE_NAME, AGENT_PATH, 'org.freedesktop.DBus.Introspectable', 'Introspect',
                             '', (), lambda *_: done.append(None), lambda e: done.append(e),
                             timeout=deadline(timeout))
        run_until(lambda: done or self.exited(), timeout, 'the service to enter its main loop')
        if self.exited():
            raise RuntimeError('service ended')

    def receive(self, name, data, mode=0o600, owner=None):
        """A file that the OBEX server received: written into the receive directory and closed."""
        write_file(os.path.join(self.obex, name), data, mode, owner)

    def wait_for_watch(self, timeout=TIMEOUT):
        """Wait until the service has an inotify watch on its receive directory (seen in /proc)."""
        inode = os.stat(self.obex).st_ino
        pid = self.proc.pid

        def watching():
            if self.exited():
                raise RuntimeError('service ended:\n' + self.log())
            try:
                fds = os.listdir(f'/proc/{pid}/fdinfo')
            except FileNotFoundError:
                return False
            for fd in fds:
                for line in read_text(f'/proc/{pid}/fdinfo/{fd}').splitlines():
                    if line.startswith('inotify ') and f' ino:{inode:x} ' in line + ' ':
                        return True
            return False
        run_until(watching, timeout, 'the inotify watch on the receive directory', poll=0.01)

    def wait_exit(self, timeout=TIMEOUT):
        """Wait for the process to end; returns its exit status (255 for -1)."""
        status = self._watch.wait(timeout, 'the service to exit')
        self._join_reader()
        return status

    def _join_reader(self):
        if self._reader is not None:
            self._reader.join(5)
            self._reader = None

    def stop(self):
        """SIGTERM, then SIGKILL; returns the exit status."""
        if self.proc is None:
            return None
        status = stop_process(self.proc, self._watch)
        self._join_reader()
        return status

    def close(self):
        self.stop()
        self.name.close()
        if self.notify is not None:
            self.notify.close()

    # log -------------------------------------------------------------------

    def output(self):
        """Raw output lines of the current run."""
        with self._lock:
            return list(self._lines)

    def log_lines(self, category=None, type=None):
        """Log lines of the current run as LogLine(type, category, message)."""
        result = []
        for text in self.output():
            parts = text.split('\t', 2)
            if len(parts) != 3:
                continue
            line = LogLine(*parts)
            if (category is None or line.category == category) and (type is None or line.type == type):
                result.append(line)
        return result

    def messages(self, category=None, type='critical'):
        return [line.message for line in self.log_lines(category, type)]

    def wait_for_log(self, message, category=None, type='critical', timeout=TIMEOUT):
        """Wait for a log line whose message equals message (or satisfies it, if callable)."""
        matches = message if callable(message) else (lambda m: m == message)

        def found():
            for line in self.log_lines(category, type):
                if matches(line.message):
                    return line
            return None
        try:
            return run_until(found, timeout, f'log line {message!r}')
        except TimeoutError as e:
            raise TimeoutError(f'{e}; log so far:\n' + '\n'.join(self.output())) from None

    def log(self):
        return read_text(self.log_path)
