"""What installation puts beside the program, applied to a scratch root as a system would:
the tmpfiles.d entry makes the receive and spool directories, a group of the policy's own gets a
sysusers.d entry, the bus activation file names the unit through the unit's alias, and the units
of the OBEX server and its bus name what is installed."""

import configparser
import os
import re
import subprocess

import pytest

import harness

PACKAGE = 'sotrel-bluetooth-agent'
UNIT = 'sotrel-bluetooth-agent.service'
OBEXD_UNIT = 'sotrel-obexd.service'
OBEX_BUS_UNIT = 'sotrel-obex-bus.service'
OBEX_SOCKET_UNIT = 'sotrel-obex-bus.socket'
ACTIVATION = 'usr/share/dbus-1/system-services/com.sotrel.BluetoothAgent.service'
POLICY = 'usr/share/dbus-1/system.d/com.sotrel.BluetoothAgent.conf'


def run(argv, **kwargs):
    done = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, f'{argv} failed:\n{done.stdout}{done.stderr}'
    return done.stdout


@pytest.fixture(params=['bluetooth', 'embosser-ui'])
def installed(request, workdir):
    """The installation files (not the programs) of a tree configured for the group, in a scratch root."""
    group = request.param
    build = os.path.join(workdir, 'build')
    root = os.path.join(workdir, 'root')
    run(['cmake', '-S', harness.REPO_ROOT, '-B', build, '-DBUILD_TESTING=OFF', f'-DSOTREL_AGENT_GROUP={group}'])
    install(build, root, '/usr')
    return group, root


def install(build, root, prefix):
    for component in ('service', 'dbus-policy'):
        run(['cmake', '--install', build, '--component', component, '--prefix', prefix],
            env=dict(os.environ, DESTDIR=root))


def read_unit(path):
    unit = configparser.ConfigParser(interpolation=None, strict=False)
    unit.optionxform = str
    unit.read(path)
    return unit


def unit_dir(root):
    found = [d for d in ('lib/systemd/system', 'usr/lib/systemd/system') if os.path.isfile(os.path.join(root, d, UNIT))]
    assert len(found) == 1
    return os.path.join(root, found[0])


def test_sysusers_entry_only_for_a_group_of_its_own(installed):
    group, root = installed
    sysusers = os.path.join(root, 'usr/lib/sysusers.d', f'{PACKAGE}.conf')
    with open(os.path.join(root, POLICY), encoding='utf-8') as f:
        assert f'<policy group="{group}">' in f.read()
    if group == 'bluetooth':
        # BlueZ's own group, created by its package.
        assert not os.path.exists(sysusers)
        return
    os.makedirs(os.path.join(root, 'etc'))
    run(['systemd-sysusers', f'--root={root}'])
    with open(os.path.join(root, 'etc', 'group'), encoding='utf-8') as f:
        assert [line.split(':')[0] for line in f] == [group]


@pytest.mark.parametrize('existing', [None, (0o700, 1000)], ids=['fresh', 'set up by the integrator'])
def test_tmpfiles_entry_makes_the_spool_directories(installed, existing):
    _, root = installed
    obex = os.path.join(root, 'var/spool/lp/obex')
    if existing is not None:
        os.makedirs(obex)
        os.chmod(obex, existing[0])
        os.chown(obex, existing[1], existing[1])
    run(['systemd-tmpfiles', f'--root={root}', '--create'])
    for name in ('obex', 'www'):
        st = os.stat(os.path.join(root, 'var/spool/lp', name))
        expected = existing if name == 'obex' and existing is not None else (0o755, 0)
        assert (st.st_mode & 0o7777, st.st_uid) == expected


def test_activation_goes_through_the_unit_alias(installed):
    _, root = installed
    activation = configparser.ConfigParser(interpolation=None)
    activation.optionxform = str
    activation.read(os.path.join(root, ACTIVATION))
    service = activation['D-BUS Service']
    # The bus never runs the program itself, outside the unit's sandbox.
    assert service['Exec'] == '/bin/false'
    assert service['User'] == 'root'
    run(['systemctl', f'--root={root}', 'enable', UNIT])
    alias = os.path.join(root, 'etc/systemd/system', service['SystemdService'])
    assert os.readlink(alias) == '/' + os.path.relpath(os.path.join(unit_dir(root), UNIT), root)
    assert os.path.islink(os.path.join(root, 'etc/systemd/system/bluetooth.target.wants', UNIT))
    # Disabled by the administrator, the alias goes too: the bus can no longer start it.
    run(['systemctl', f'--root={root}', 'disable', UNIT])
    assert not os.path.lexists(alias)




def test_unit_starts_the_program_in_libexec_and_waits_for_its_readiness(installed):
    _, root = installed
    unit = read_unit(os.path.join(unit_dir(root), UNIT))
    # The daemon is beside the other system bus daemons, out of the users' PATH.
    assert unit['Service']['ExecStart'] == '/usr/libexec/SotrelBluetoothAgent'
    # What a stop leaves in the spool is removed once the service has ended.
    assert unit['Service']['ExecStopPost'] == '/usr/libexec/sotrel-agent-cleanup'
    assert (unit['Service']['StateDirectory'], unit['Service']['StateDirectoryMode']) == (
        'sotrel-bluetooth-agent', '0700')
    # Active only once it says READY=1, so that a start that exits with 255 is a failure.
    assert (unit['Service']['Type'], unit['Service']['NotifyAccess']) == ('notify', 'main')
    assert (unit['Service']['Restart'], unit['Service']['RestartSec']) == ('on-failure', '5')
    assert unit['Unit']['StartLimitIntervalSec'] == '0'


def bus_config(units):
    """The configuration the OBEX server's bus is started with."""
    start = read_unit(os.path.join(units, OBEX_BUS_UNIT))['Service']['ExecStart']
    return re.fullmatch(r'\S+ --config-file=(\S+) .*', start).group(1)


def test_obex_server_units_name_the_installed_bus(installed):
    """The OBEX server and the agent name the bus that the socket unit listens on, only root's;
    the bus is started with the configuration installed; the server and the socket are enabled
    with the adapter, as the agent is."""
    _, root = installed
    units = unit_dir(root)
    socket = read_unit(os.path.join(units, OBEX_SOCKET_UNIT))['Socket']
    address = 'DBUS_SESSION_BUS_ADDRESS=unix:path=' + socket['ListenStream']
    for unit in (UNIT, OBEXD_UNIT):
        assert read_unit(os.path.join(units, unit))['Service']['Environment'] == address
    assert (socket['SocketUser'], socket['SocketMode'], socket['Service']) == ('root', '0600', OBEX_BUS_UNIT)
    assert os.path.isfile(root + bus_config(units))
    for unit in (OBEXD_UNIT, OBEX_SOCKET_UNIT):
        run(['systemctl', f'--root={root}', 'enable', unit])
        assert os.path.islink(os.path.join(root, 'etc/systemd/system/bluetooth.target.wants', unit))


def test_obex_bus_configuration_follows_the_install_prefix(installed):
    _, root = installed
    other = os.path.join(os.path.dirname(root), 'other')
    install(os.path.join(os.path.dirname(root), 'build'), other, '/opt/sotrel')
    config = bus_config(os.path.join(other, 'opt/sotrel/lib/systemd/system'))
    assert config == f'/opt/sotrel/share/{PACKAGE}/obex-bus.conf'
    assert os.path.isfile(other + config)


@pytest.mark.parametrize('package, version, builds', [
    (PACKAGE, '1.0.0', True),
    (PACKAGE, '1.0.0-1', True),
    (PACKAGE, '1.0.0+embosser1', True),
    (PACKAGE, '1.0.0-1+b1', True),
    (PACKAGE, '2:1.0.0-3', True),
    (PACKAGE, '1.0.0~rc1', True),
    (PACKAGE, '1.0.1', False),
    (PACKAGE, '1.0', False),
    (PACKAGE, '1.0.0.1', False),
    (PACKAGE, '1.0.01', False),
    (PACKAGE, '11.0.0', False),
    (PACKAGE, '2:1.0.1-1', False),
    (PACKAGE, '1.0.0-', False),
    (PACKAGE + '-extra', '1.0.0', False),
])
def test_changelog_version_is_compared_by_its_upstream_part(package, version, builds):
    """A Debian revision, a binNMU or a local suffix builds (project version 1.0.0); another
    upstream version or package does not. The check that configuring runs, on one line."""
    done = subprocess.run(['cmake', f'-DLINE={package} ({version}) unstable; urgency=medium',
                           f'-DPACKAGE={PACKAGE}', '-DVERSION=1.0.0', '-P',
                           os.path.join(harness.REPO_ROOT, 'packaging', 'changelog-version.cmake')],
                          capture_output=True, text=True)
    assert (done.returncode == 0) == builds, done.stderr
    if not builds:
        assert 'debian/changelog must begin with an entry for' in done.stderr
