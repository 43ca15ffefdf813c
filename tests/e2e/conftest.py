"""Fixtures of the end-to-end tests: each test gets its own bus, fake BlueZ, service and directories.

Options are given with markers, or with indirect parametrization of the fixture
(a dict, merged over the marker's options):

    @pytest.mark.bluez(powered=False)
    @pytest.mark.service(hostname='printer\\n')
    def test_x(service, bluez, ui): ...

    @pytest.mark.parametrize('bluez', [{'powered': True}, {'powered': False}], indirect=True)
    def test_y(service, bluez): ...

A test that asks for obex_bus (or obex, the fake OBEX server on it) gets a service whose
DBUS_SESSION_BUS_ADDRESS names that bus, started after the OBEX server.
"""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402  pylint: disable=wrong-import-position


def pytest_configure(config):
    for line in ('bus(policy, policy_dir): options of the bus fixture',
                 'bluez(**options): options of the bluez fixture',
                 'service(**options): options of the service fixture',
                 'obex(**options): options of the obex fixture'):
        config.addinivalue_line('markers', line)


def _options(request, marker):
    options = {}
    mark = request.node.get_closest_marker(marker)
    if mark is not None:
        options.update(mark.kwargs)
    options.update(getattr(request, 'param', None) or {})
    return options


def pytest_collection_modifyitems(config, items):
    """In the real-stack VM (SOTREL_IN_VM, set there), the test functions that
    tests/CMakeLists.txt names in SOTREL_NOT_IN_VM for this file are left out, by name, and
    said so; a name that matches no test function is an error, so the list cannot go stale."""
    names = os.environ.get('SOTREL_NOT_IN_VM', '').split()
    if not os.environ.get('SOTREL_IN_VM') or not names:
        return
    unknown = set(names) - {item.originalname for item in items}
    if unknown:
        raise pytest.UsageError(f'SOTREL_NOT_IN_VM names no test function: {sorted(unknown)}')
    left_out = [item for item in items if item.originalname in names]
    items[:] = [item for item in items if item.originalname not in names]
    config.hook.pytest_deselected(items=left_out)
    config.sotrel_not_in_vm = sorted(set(names))


def pytest_terminal_summary(terminalreporter, config):
    # In the real-stack VM every deadline follows its measured speed (harness.DEADLINE_FACTOR).
    if harness.MEASURED_SLOWNESS != 1.0:
        terminalreporter.write_line(harness.deadline_note())
    left_out = getattr(config, 'sotrel_not_in_vm', None)
    if left_out:
        terminalreporter.write_line(f'left out in the VM (tests/CMakeLists.txt): {" ".join(left_out)}')


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # On failure, show what the service, the fake BlueZ and the bus wrote.
    outcome = yield
    report = outcome.get_result()
    if report.skipped and not hasattr(report, 'wasxfail'):
        # A missing dependency must not pass as green.
        report.outcome = 'failed'
        report.longrepr = f'skipped, which counts as a failure here: {report.longrepr}'
    if not report.failed:
        return
    for name, title in (('service', 'service log'), ('bluez', 'fake BlueZ log'), ('bus', 'dbus-daemon log'),
                        ('obex', 'fake OBEX server log'), ('obex_bus', 'OBEX bus log')):
        component = item.funcargs.get(name)
        if component is not None and hasattr(component, 'log'):
            text = component.log()
            if text:
                report.sections.append((title, text[-20000:]))


@pytest.fixture
def agent_bin():
    """Path of the service binary: $SOTREL_AGENT_BIN, else <repo>/build/SotrelBluetoothAgent."""
    path = harness.agent_binary()
    if not os.access(path, os.X_OK):
        pytest.fail(f'service binary {path} not found: build it or set SOTREL_AGENT_BIN')
    return path


@pytest.fixture
def workdir():
    """A fresh directory under /tmp for this test (short path, mode 0755), removed afterwards."""
    path = harness.make_workdir()
    yield path
    harness.remove_workdir(path)


@pytest.fixture
def bus(request, workdir):
    """A private system bus (harness.Bus), also exported as DBUS_SYSTEM_BUS_ADDRESS of this process.

    Options: policy='permissive' (default) or 'system' (deny by default, like a
    real system bus), policy_dir=directory whose *.conf files the bus includes.
    """
    with harness.system_bus(workdir, **_options(request, 'bus')) as b:
        yield b


@pytest.fixture
def bluez(request, bus, workdir):
    """The fake BlueZ (harness.FakeBluez), running and owning org.bluez.

    Options: absent=True (not started; call bluez.start() to start it later),
    adapter=False (no hci0), alias='...', powered=False,
    set_powered_fails=True|'error.Name'|['error.Name', 'message'],
    register_agent_fails=..., request_default_agent_fails=... (same forms),
    devices=[{'address': '00:11:22:33:44:55', 'alias': 'Phone', 'paired': True, 'connected': False}],
    agent_timeout_ms=60000.
    """
    options = _options(request, 'bluez')
    absent = options.pop('absent', False)
    fake = harness.FakeBluez(bus, workdir, **options)
    if not absent:
        fake.start()
    yield fake
    fake.close()


@pytest.fixture
def obex_bus(workdir):
    """The OBEX server's own bus (harness.Bus of kind session, no service directories), started."""
    b = harness.obex_bus(workdir).start()
    yield b
    b.stop()


@pytest.fixture
def obex(request, obex_bus, workdir):
    """The fake OBEX server (harness.FakeObex) on obex_bus, owning org.bluez.obex, writing into
    the directory that the service sees as /var/spool/lp/obex.

    Options: absent=True (not started; call obex.start() later), getall_delay=seconds or
    None (how long a property read of an active transfer is held; see fake_obex.py).
    """
    options = _options(request, 'obex')
    absent = options.pop('absent', False)
    fake = harness.FakeObex(obex_bus, os.path.join(workdir, 'obex'), **options)
    if not absent:
        fake.start()
    yield fake
    fake.close()


@pytest.fixture
def journal(workdir):
    """The journal's socket of the test's own (harness.JournalSocket), where a service started with
    journal_stream finds /run/systemd/journal/socket."""
    sock = harness.JournalSocket(os.path.join(workdir, 'journal', 'socket'))
    yield sock
    sock.close()


@pytest.fixture
def ui(bus):
    """A user-interface client (harness.UiClient): calls /BluetoothAgent, collects its signals.

    It subscribes before the service starts, so it sees the service's first signals.
    """
    client = harness.UiClient(bus)
    yield client
    client.close()


@pytest.fixture
def service(request, agent_bin, bus, bluez, ui, workdir):
    """The service (harness.Service) in its own mount namespace, started after the fake BlueZ.

    Options: hostname='embosser-7\\n', hostname_missing=True, obex_missing=True,
    user=uid, group=gid, groups=[gid, ...], env={'NAME': 'value' or None}, args=[...];
    start=False (created, not started: call service.start() and service.wait_started(bluez));
    ready='agent' (default: the service owns its name and, with BlueZ running, has called
    RequestDefaultAgent), 'name' (owns its name only), 'watch' ('agent' plus its inotify
    watch on the receive directory), None (just started; for start-up failures use
    service.wait_exit()); session_bus=Bus or address (DBUS_SESSION_BUS_ADDRESS; obex_bus by
    default when the test uses it).
    """
    options = _options(request, 'service')
    if 'obex_bus' in request.fixturenames:
        options.setdefault('session_bus', request.getfixturevalue('obex_bus'))
    if 'obex' in request.fixturenames:
        request.getfixturevalue('obex')   # the OBEX server first, as the package starts it
        # Its looks for a transfer's file, told at debug, are what obex.follow_looks waits for.
        options['env'] = dict(options.get('env', {}), QT_LOGGING_RULES=harness.LOOK_LOGGING_RULES)
    start = options.pop('start', True)
    ready = options.pop('ready', 'agent')
    if ready not in ('agent', 'name', 'watch', None):
        raise ValueError(f'unknown ready={ready!r}')
    svc = harness.Service(agent_bin, bus, workdir, **options)
    if start:
        svc.start()
        if ready is not None:
            svc.wait_started(bluez if ready != 'name' else None)
        if ready == 'watch':
            svc.wait_for_watch()
    yield svc
    svc.close()
