"""Start-up time and idle memory of the service, against reference programs of our own.

Start-up: from the exec of the program until the fake BlueZ has its
RequestDefaultAgent. The floor is bench/minimal/startup_client.cpp, a Qt D-Bus
program that makes the same bus calls in the same order and nothing else. Both
run the same way: inside the harness's mount namespace, started by a small stamper
that writes time.monotonic() to a file and then execs the program (same process),
so neither the namespace set-up nor the stamper counts. The fake BlueZ stamps the
arrival of RequestDefaultAgent in its own process, on the same clock.

Idle memory: VmRSS of the service once it has started, watches its receive
directory and has answered a call (its main thread is idle), against
bench/minimal/minimal.cpp (two threads, one object, one name) measured the same
way.
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO_ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO_ROOT, 'tests', 'e2e'))

import harness  # noqa: E402  pylint: disable=wrong-import-position
import latency  # noqa: E402  pylint: disable=wrong-import-position

MINIMAL_SOURCE = os.path.join(HERE, 'minimal')
MINIMAL_NAME = 'com.sotrel.BenchMinimal'
MINIMAL_PATH = '/BenchMinimal'

STAMPER = '''import os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
os.write(fd, repr(time.monotonic()).encode())
os.close(fd)
os.execv(sys.argv[2], sys.argv[2:])
'''


def build_reference(build_dir):
    """Configure and build bench/minimal into build_dir; returns {program: path}."""
    subprocess.run(['cmake', '-S', MINIMAL_SOURCE, '-B', build_dir, '-DCMAKE_BUILD_TYPE=RelWithDebInfo'],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(['cmake', '--build', build_dir, '-j', str(os.cpu_count() or 1)], check=True,
                   stdout=subprocess.DEVNULL)
    return {name: os.path.join(build_dir, name) for name in ('minimal', 'startup_client')}


class StampedProgram(latency.FileLogService):
    """A program run like the service, with the time of its exec written to stamp_path."""

    def __init__(self, program, bus, workdir, name):
        self.program = program
        self.stamp_path = os.path.join(workdir, f'exec-{name}')
        super().__init__(harness.PYTHON, bus, workdir, args=['-c', STAMPER, self.stamp_path, program])

    def exec_time(self):
        with open(self.stamp_path) as f:
            return float(f.read())

    def start(self):
        if os.path.exists(self.stamp_path):
            os.unlink(self.stamp_path)
        return super().start()


class StartupBench:
    """A bus and a fake BlueZ, on which the service and the reference client start in turn."""

    def __init__(self, binary, references):
        self.workdir = harness.make_workdir()
        self.bus = harness.Bus(self.workdir).start()
        self.bluez = harness.FakeBluez(self.bus, self.workdir)
        self.bluez.start()
        self.conn = self.bus.connect()
        self.service = StampedProgram(binary, self.bus, self.workdir, 'service')
        self.client = StampedProgram(references['startup_client'], self.bus, self.workdir, 'client')
        self.minimal = StampedProgram(references['minimal'], self.bus, self.workdir, 'minimal')

    def _start_until_default_agent(self, program):
        mark = len(self.bluez.method_calls)
        program.start()

        def registered():
            if any(c.method == 'RequestDefaultAgent' for c in self.bluez.method_calls[mark:]):
                return True
            if program.exited() and program.proc.returncode != 0:
                raise RuntimeError(f'{program.program} exited with {program.proc.returncode}:\n'
                                   + program.stderr())
            return False
        harness.run_until(registered, what=f'RequestDefaultAgent from {program.program}')
        arrivals = [t for method, t in self.bluez.mock('GetAgentManagerTimes') if method == 'RequestDefaultAgent']
        return float(arrivals[-1]) - program.exec_time()

    def service_once(self):
        """(start-up seconds, idle {VmRSS, RssAnon, RssFile, RssShmem} in KiB) of one run of the service."""
        elapsed = self._start_until_default_agent(self.service)
        self.service.wait_for_watch()
        self.conn.call_blocking(harness.SERVICE_NAME, harness.AGENT_PATH, latency.INTROSPECT_IFACE, 'Introspect',
                                '', (), timeout=harness.TIMEOUT)
        rss = latency.rss_kib(self.service.proc.pid)
        self.service.stop()
        self.service.name.wait_unowned()
        return elapsed, rss

    def client_once(self):
        elapsed = self._start_until_default_agent(self.client)
        status = self.client.wait_exit()
        if status != 0:
            raise RuntimeError(f'startup_client exited with {status}:\n{self.client.stderr()}')
        self.client.name.wait_unowned()
        return elapsed

    def minimal_once(self):
        """Idle {VmRSS, ...} of the minimal program once it owns its name and has answered a call."""
        watch = harness.NameWatch(self.conn, MINIMAL_NAME)
        try:
            self.minimal.start()
            watch.wait_owned(unless=self.minimal.exited)
            self.conn.call_blocking(MINIMAL_NAME, MINIMAL_PATH, latency.INTROSPECT_IFACE, 'Introspect', '', (),
                                    timeout=harness.TIMEOUT)
            rss = latency.rss_kib(self.minimal.proc.pid)
            self.minimal.stop()
            watch.wait_unowned()
        finally:
            watch.close()
        return rss

    def close(self):
        for program in (self.service, self.client, self.minimal):
            program.close()
        self.bluez.close()
        self.bus.stop()
        harness.remove_workdir(self.workdir)


def measure(binary, references, samples, warmup, memory_samples=3):
    """Start-up of the service and of the reference client, taken in turn, and idle memory of both.

    Returns {'service': [s], 'client': [s], 'service_rss': [{...}], 'minimal_rss': [{...}]}.
    """
    run = StartupBench(binary, references)
    result = {'service': [], 'client': [], 'service_rss': [], 'minimal_rss': []}
    try:
        for i in range(warmup + samples):
            service, rss = run.service_once()
            client = run.client_once()
            if i >= warmup:
                result['service'].append(service)
                result['client'].append(client)
                result['service_rss'].append(rss)
        for _ in range(memory_samples):
            result['minimal_rss'].append(run.minimal_once())
    finally:
        run.close()
    return result
