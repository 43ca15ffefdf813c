"""Runs the command-line client with the test harness, its output read from the GLib main loop.

Standard input is a pipe, /dev/null, or a pseudo-terminal (which then also carries
standard output, as a terminal does). Nothing waits without a deadline.
"""

import errno
import fcntl
import os
import re
import signal
import subprocess

from gi.repository import GLib

import harness

STAMP = r'\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}'


def ctl_binary():
    # Absolute: the client runs with / as its working directory.
    return os.path.abspath(os.environ.get('SOTREL_CTL_BIN')
                           or os.path.join(harness.REPO_ROOT, 'build', 'ctl', 'sotrel-agent-ctl'))


def _nonblocking(fd):
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)


class Ctl:
    """One run of sotrel-agent-ctl with the given arguments.

    stdin: 'pipe' (default), 'null' or 'pty'. prefix: a command that runs the client
    (setpriv, say). env: extra environment, a value None removes the variable.
    """

    def __init__(self, *args, stdin='pipe', prefix=(), env=None):
        binary = ctl_binary()
        if not os.access(binary, os.X_OK):
            raise RuntimeError(f'client binary {binary} not found; build it or set SOTREL_CTL_BIN')
        environment = dict(os.environ)
        environment.pop('DBUS_SESSION_BUS_ADDRESS', None)
        for key, value in (env or {}).items():
            if value is None:
                environment.pop(key, None)
            else:
                environment[key] = value
        self.tty = stdin == 'pty'
        self._chunks = {'out': [], 'err': []}
        self._open = {}       # stream -> fd still read
        self._sources = {}    # stream -> GLib watch of that fd
        self._owned = []      # fds of ours to close at the end
        child_ends = []
        if self.tty:
            master, slave = os.openpty()
            self._input = master
            stdin_arg = stdout_arg = slave
            child_ends.append(slave)
        else:
            stdin_arg = {'pipe': subprocess.PIPE, 'null': subprocess.DEVNULL}[stdin]
            stdout_arg = subprocess.PIPE
        self.proc = subprocess.Popen([*prefix, *harness.emulated([binary, *args])], env=environment, stdin=stdin_arg,
                                     stdout=stdout_arg, stderr=subprocess.PIPE, cwd='/')
        for fd in child_ends:
            os.close(fd)
        if self.tty:
            self._owned = [self._input, os.dup(self._input)]
            self._watch_output('out', self._owned[1])
        else:
            self._input = self.proc.stdin.fileno() if self.proc.stdin else None
            self._watch_output('out', self.proc.stdout.fileno())
        self._watch_output('err', self.proc.stderr.fileno())
        self._exit = harness.ProcessWatch(self.proc)

    def _watch_output(self, stream, fd):
        _nonblocking(fd)
        self._open[stream] = fd
        self._sources[stream] = GLib.io_add_watch(
            fd, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP | GLib.IOCondition.ERR,
            lambda *_: self._read(stream))

    def _read(self, stream):
        fd = self._open.get(stream)
        while fd is not None:
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                return True
            except OSError as e:
                if e.errno != errno.EIO:   # a pseudo-terminal whose other side is closed
                    raise
                chunk = b''
            if not chunk:
                self._open.pop(stream)
                self._sources.pop(stream, None)   # returning False removes the watch
                return False
            self._chunks[stream].append(chunk)
        return False

    @property
    def out(self):
        text = b''.join(self._chunks['out']).decode('utf-8', errors='replace')
        return text.replace('\r\n', '\n') if self.tty else text

    @property
    def err(self):
        return b''.join(self._chunks['err']).decode('utf-8', errors='replace')

    def wait_output(self, pattern, timeout=harness.TIMEOUT, start=0, count=1):
        """Wait until standard output (from offset start) matches the regular expression count
        times; returns the last match."""
        regex = re.compile(pattern)

        def found():
            matches = list(regex.finditer(self.out, start))
            if len(matches) >= count:
                return matches[count - 1]
            if self._exit.exited() and not self._open:
                raise AssertionError(f'client ended (status {self.proc.returncode}) before {pattern!r}:\n'
                                     f'out: {self.out!r}\nerr: {self.err!r}')
            return None
        try:
            return harness.run_until(found, timeout, f'client output {pattern!r}')
        except TimeoutError as e:
            raise TimeoutError(f'{e}; out so far: {self.out!r}, err: {self.err!r}') from None

    def write(self, text):
        os.write(self._input, text.encode())

    def close_input(self):
        if self.tty:
            self.write('\x04')   # end of input at the start of a line, as the terminal's ^D
        else:
            self.proc.stdin.close()

    def interrupt(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)

    def wait(self, timeout=harness.TIMEOUT):
        """Wait for the client to end and for all of its output; returns the exit status."""
        status = self._exit.wait(timeout, 'the client to exit')
        harness.run_until(lambda: not self._open, timeout, 'the end of the client output')
        return status

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self._exit.wait()
        self._exit.close()
        for source in self._sources.values():
            GLib.source_remove(source)
        self._sources = {}
        self._open = {}
        for fd in self._owned:
            os.close(fd)
        self._owned = []
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if pipe is not None:
                pipe.close()


def run(*args, timeout=harness.TIMEOUT, **options):
    """Run the client to its end; returns (status, out, err)."""
    with Ctl(*args, **options) as ctl:
        status = ctl.wait(timeout)
        return status, ctl.out, ctl.err
