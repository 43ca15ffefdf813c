"""Reliability: a restarted BlueZ, a killed service and its leftovers, many files at once."""

import collections
import hashlib
import os
import re
import signal

import dbus
import dbus.lowlevel
import pytest

import harness

DAEMON = 'BluetoothAgentDaemon'
ADAPTER = harness.ADAPTER_PATH
PHONE = '00:11:22:33:44:55'
LAPTOP = '66:77:88:99:AA:BB'
TABLET = 'AA:BB:CC:DD:EE:01'
MIB = 1 << 20


def restart_bluez(bluez, service, ui, **options):
    """Restart the fake BlueZ with changed options; return once the service has registered again
    and handled what the new BlueZ announced when it came (sent before it answered)."""
    bluez.options.update(options)
    bluez.restart()
    bluez.wait_for_call(harness.AGENT_MANAGER_PATH, 'RequestDefaultAgent')
    ui.barrier()
    assert service.running


def registered(service):
    return [(service.unique_name, harness.AGENT_PATH, 'DisplayYesNo', True)]


@pytest.mark.parametrize('options, power_writes', [
    ({}, []),
    ({'powered': False}, [[harness.ADAPTER_IFACE, 'Powered', True]]),
    ({'alias': 'Fresh BlueZ'}, []),
], ids=['same', 'unpowered', 'other alias'])
def test_registers_again_with_a_restarted_bluez(service, bluez, ui, options, power_writes):
    restart_bluez(bluez, service, ui, **options)
    assert bluez.agents() == registered(service)
    assert bluez.calls(harness.AGENT_MANAGER_PATH) == [('RegisterAgent', [harness.AGENT_PATH, 'DisplayYesNo']),
                                                     ('RequestDefaultAgent', [harness.AGENT_PATH])]
    assert [args for args in bluez.calls(ADAPTER, 'Get') if args[0] == harness.ADAPTER_IFACE] == \
        [[harness.ADAPTER_IFACE, 'Powered']]
    sets = [args for args in bluez.calls(ADAPTER, 'Set') if args[0] == harness.ADAPTER_IFACE]
    assert [s for s in sets if s[1] == 'Powered'] == power_writes
    assert [s for s in sets if s[1] == 'Alias'] == [[harness.ADAPTER_IFACE, 'Alias', 'embosser-7']]
    assert bluez.property(ADAPTER, harness.ADAPTER_IFACE, 'Powered') == dbus.Boolean(True)
    assert bluez.property(ADAPTER, harness.ADAPTER_IFACE, 'Alias') == 'embosser-7'
    assert ui.call('getPower') == dbus.Boolean(True)
    service.stop()
    assert service.messages() == []


@pytest.mark.parametrize('request_method, args, announced, answer, value', [
    ('RequestConfirmation', (424242,), ('RequestUserConfirmation', [424242]), ('userConfirmation', True), True),
    ('RequestPinCode', (), ('RequestUserPin', []), ('userSuppliedPin', True, '2468'), '2468'),
], ids=['confirmation', 'pin'])
def test_pairing_works_after_a_restart(service, bluez, ui, request_method, args, announced, answer, value):
    restart_bluez(bluez, service, ui)
    call = bluez.call_agent(request_method, harness.device_path(PHONE), *args)
    assert ui.wait_for_signal(announced[0]).args == announced[1]
    ui.call(*answer)
    reply = bluez.wait_agent_reply(call)
    assert (reply.ok, reply.values, reply.sender) == (True, [value], service.unique_name)


def connect(bluez, address, connected):
    bluez.update_properties(harness.device_path(address), harness.DEVICE_IFACE, {'Connected': dbus.Boolean(connected)})


def reports(ui):
    ui.barrier()
    return [s.args for s in ui.take_signals('ConnectionStatus')]


@pytest.mark.parametrize('restarts', [1, 2])
@pytest.mark.bluez(devices=[{'address': PHONE, 'alias': 'Phone', 'paired': True}])
def test_one_report_per_change_after_a_restart(service, bluez, ui, restarts):
    for _ in range(restarts):
        # The new BlueZ knows the phone and a tablet that the service has not seen yet; like
        # bluetoothd it announces them once it owns its name.
        restart_bluez(bluez, service, ui, devices=[{'address': PHONE, 'alias': 'Phone', 'paired': True},
                                               {'address': TABLET, 'alias': 'Tablet'}])
        assert reports(ui) == [['Phone', False], ['Tablet', False]]

    # Known across the restart, and first seen at it.
    for address, alias in ((PHONE, 'Phone'), (TABLET, 'Tablet')):
        for connected in (True, False):
            connect(bluez, address, connected)
            assert reports(ui) == [[alias, connected]]

    # Added after the restart.
    bluez.add_device(LAPTOP, 'Laptop')
    assert reports(ui) == [['Laptop', False]]
    connect(bluez, LAPTOP, True)
    assert reports(ui) == [['Laptop', True]]

    ui.call('getDevices')
    assert ui.wait_for_signal('BluetoothDevices').args == [{'Phone': PHONE}]


HELD = {
    'confirmation': (('RequestConfirmation', 111111), 'RequestUserConfirmation', ('userConfirmation', True)),
    'pin': (('RequestPinCode',), 'RequestUserPin', ('userSuppliedPin', True, '0000')),
}


@pytest.mark.parametrize('held', list(HELD))
@pytest.mark.parametrize('away', [False, True], ids=['restart', 'gone a while'])
def test_a_call_held_for_the_old_bluez_is_dropped(service, bluez, ui, bus, held, away):
    request, announced, answer = HELD[held]
    bluez.call_agent(request[0], harness.device_path(PHONE), *request[1:])
    ui.wait_for_signal(announced)
    if away:
        bluez.stop()
        assert ui.call('getPower') == dbus.Boolean(False)   # without BlueZ the service still answers
    else:
        restart_bluez(bluez, service, ui)
    monitor = harness.Monitor(bus, service.unique_name)
    ui.call(*answer)
    ui.barrier()
    # Both replies to the user interface came through the bus after anything sent before them.
    harness.run_until(lambda: len(monitor.replies_to(ui.unique_name)) >= 2, what='the replies seen by the monitor')
    others = [m for m in monitor.messages if m not in monitor.replies_to(ui.unique_name)]
    assert others == [], [(type(m).__name__, m.get_destination(), m.get_member()) for m in others]
    if away:
        bluez.start()
        bluez.wait_for_call(harness.AGENT_MANAGER_PATH, 'RequestDefaultAgent')
    assert bluez.agents() == registered(service)

    # A request of the new BlueZ is held and answered as usual, once.
    call = bluez.call_agent(request[0], harness.device_path(PHONE), *request[1:])
    ui.wait_for_signal(announced)
    ui.call(*answer)
    reply = bluez.wait_agent_reply(call)
    assert (reply.ok, reply.values) == (True, [answer[-1]])
    ui.barrier()
    bluez.mock('GetAgents')   # a round trip through the fake: any further reply is in
    assert len(bluez.agent_replies(call)) == 1


@pytest.mark.parametrize('options, logged, agents', [
    ({'register_agent_fails': ['org.bluez.Error.Failed', 'Refused by the test']},
     ['RegisterAgent unsuccessful! "Refused by the test"', 'RequestDefaultAgent unsuccessful! "Does Not Exist"'],
     lambda service: []),
    ({'request_default_agent_fails': ['org.bluez.Error.Failed', 'No default for you']},
     ['RequestDefaultAgent unsuccessful! "No default for you"'],
     lambda service: [(service.unique_name, harness.AGENT_PATH, 'DisplayYesNo', False)]),
    ({'powered': False, 'set_powered_fails': True}, ['not powered...'], registered),
], ids=['RegisterAgent refused', 'RequestDefaultAgent refused', 'power refused'])
def test_refusals_of_a_restarted_bluez_are_logged_and_the_service_goes_on(service, bluez, ui, options, logged,
                                                                           agents):
    restart_bluez(bluez, service, ui, **options)
    service.wait_for_log(logged[-1], DAEMON)
    assert bluez.agents() == agents(service)
    assert service.running
    ui.call('getDevices')
    assert ui.wait_for_signal('BluetoothDevices').args == [{}]

    # The next BlueZ accepts it again.
    restart_bluez(bluez, service, ui, register_agent_fails=False, request_default_agent_fails=False,
                  set_powered_fails=False)
    assert bluez.agents() == registered(service)
    service.stop()
    assert service.messages(DAEMON) == logged
    assert service.messages() == logged


# --------------------------------------------------------------------------- crashes and leftovers

TAG = '\\"bluetooth-agent\\"'      # the origin tag of our spool names: \"bluetooth-agent\"
SPOOLED = re.compile(r'^' + re.escape(TAG) + r'[1-9][0-9]*-[A-Za-z0-9]{6}\.[a-z]+$')


def listing(directory):
    return sorted(os.listdir(directory))


OURS = ['.' + TAG + '1-a1B2c3.pdf', '.' + TAG + '17-ZZZZZZ.template', '.' + TAG, '.' + TAG + 'x',
        '.' + TAG + '3-link00.pdf']
NOT_OURS = ['.hidden.pdf', '.' + TAG[:-1], '.bluetooth-agent1-abcdef.pdf', '."bluetooth-agent"1-abcdef.pdf',
            '.' + TAG.upper() + '1-abcdef.pdf', '..' + TAG + '1-abcdef.pdf', TAG + '1-abcdef.pdf',
            'job-42.pdf', ' .' + TAG + '1-abcdef.pdf']


@pytest.mark.service(start=False)
def test_start_removes_only_our_hidden_leftovers(service, bluez, workdir):
    outside = os.path.join(workdir, 'outside.pdf')
    harness.write_file(outside, b'not in the spool')
    for name in OURS + NOT_OURS:
        if name.endswith('link00.pdf'):
            os.symlink(outside, os.path.join(service.www, name))
        else:
            harness.write_file(os.path.join(service.www, name), name.encode())
    # A directory is no leftover of ours, whatever its name.
    os.mkdir(os.path.join(service.www, '.' + TAG + '9-dir000.pdf'))

    service.start()
    service.wait_started(bluez)
    # The leftovers go once the service owns its name, in the uploader's thread, while the
    # start-up goes on: nothing tells of it but the spool itself.
    expected = sorted(NOT_OURS + ['.' + TAG + '9-dir000.pdf'])
    harness.run_until(lambda: listing(service.www) == expected, what='our leftovers removed',
                      poll=0.05)
    assert listing(service.www) == expected
    for name in NOT_OURS:
        with open(os.path.join(service.www, name), 'rb') as f:
            assert f.read() == name.encode()
    with open(outside, 'rb') as f:
        assert f.read() == b'not in the spool'   # a link is removed, not what it points to


def big_content(path, size):
    """Write size bytes of data that differs from MiB to MiB; returns its SHA-256."""
    digest = hashlib.sha256()
    block = bytearray(os.urandom(MIB))
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        for i in range(size // MIB):
            block[:8] = i.to_bytes(8, 'little')
            os.write(fd, block)
            digest.update(block)
    finally:
        os.close(fd)   # the close that the service takes the file on
    return digest.hexdigest()



def hidden(directory):
    return [n for n in listing(directory) if n.startswith('.')]


def visible(directory):
    return [n for n in listing(directory) if not n.startswith('.')]


BIG = 512 * MIB


@pytest.mark.service(ready='watch')
def test_killed_while_spooling_leaves_nothing_visible(service, bluez, ui):
    received = os.path.join(service.obex, 'big.pdf')
    expected = big_content(received, BIG)
    # The copy has begun once its hidden temporary file is there.
    temporary = harness.run_until(lambda: hidden(service.www), timeout=60, what='the temporary spool file',
                                poll=0.001)
    os.kill(service.proc.pid, signal.SIGKILL)
    assert service.wait_exit() == -signal.SIGKILL
    service.name.wait_unowned()

    assert visible(service.www) == []
    assert hidden(service.www) == temporary and temporary[0].startswith('.' + TAG)
    assert listing(service.obex) == ['big.pdf']
    assert harness.file_sha256(received) == expected

    # Started again, it removes the leftover and spools the document that waited, whole.
    calls = len(bluez.method_calls)
    service.start()
    service.wait_started(bluez)
    bluez.wait_for_call(harness.AGENT_MANAGER_PATH, 'RequestDefaultAgent', start=calls)
    assert ui.wait_for_signal('TransferComplete', timeout=120).args == ['big.pdf']
    assert hidden(service.www) == []
    spool = listing(service.www)
    assert len(spool) == 1 and SPOOLED.match(spool[0]) and spool[0].endswith('.pdf'), spool
    assert harness.file_sha256(os.path.join(service.www, spool[0])) == expected
    assert listing(service.obex) == []
    assert temporary[0] not in listing(service.www)
    assert service.messages(DAEMON) == []


# Where a stop can come in a document's move into the spool, each held with the access the
# service makes there: the copy's first read, the writing of the move record, the flush of the
# record's directory (before the renames), of the spool (renames done, the received file not
# yet removed) and of the receive directory (the received file removed, the record not yet).
MOVE_STEPS = {
    'while copying': lambda s: harness.FileAccessHold(os.path.join(s.obex, 'doc.pdf'), harness.FileAccessHold.READ),
    'copied, before the record': lambda s: harness.FileAccessHold(os.path.join(s.state, 'moving.new')),
    'recorded, before the rename': lambda s: harness.FileAccessHold(s.state, directory=True),
    'renamed, before the received file goes': lambda s: harness.FileAccessHold(s.www, directory=True),
    'received file gone, before the record': lambda s: harness.FileAccessHold(s.obex, directory=True),
}


def print_spooled(service):
    """What a print spooler does: takes each visible spooled file and removes it."""
    printed = []
    for name in visible(service.www):
        path = os.path.join(service.www, name)
        with open(path, 'rb') as f:
            printed.append(f.read())
        os.unlink(path)
    return printed


# A restart, an upgrade or a power cut ends the service without a word (it has no signal
# handler), at any step of a move: the next start spools the document exactly once, whole, and
# reports it once, even when the spooler had printed and removed the spooled file in between.
@pytest.mark.service(ready='watch')
@pytest.mark.parametrize('step', MOVE_STEPS)
@pytest.mark.parametrize('how', [signal.SIGTERM, signal.SIGKILL], ids=['SIGTERM', 'SIGKILL'])
def test_stopped_at_any_step_of_a_move_spools_once(service, bluez, ui, step, how):
    data = os.urandom(300_000)
    hold = MOVE_STEPS[step](service)
    service.receive('doc.pdf', data)
    hold.wait(what=f'the service {step}')
    os.kill(service.proc.pid, how)
    assert service.wait_exit() == -how
    hold.release()
    service.name.wait_unowned()
    printed = print_spooled(service)

    calls = len(bluez.method_calls)
    service.start()
    service.wait_started(bluez)
    bluez.wait_for_call(harness.AGENT_MANAGER_PATH, 'RequestDefaultAgent', start=calls)
    assert ui.wait_for_signal('TransferComplete').args == ['doc.pdf']
    harness.run_until(lambda: not listing(service.obex) and not hidden(service.www),
                    what='the document handled')
    printed += print_spooled(service)
    assert printed == [data]
    ui.assert_no_signal('TransferComplete')
    assert listing(service.state) == ['lock']
    assert service.messages(DAEMON) == []


# A power cut loses what the page cache holds: a record whose removal was not yet on disk comes
# back, and the next start reports its moves as not yet reported. The removal is therefore
# flushed (the second open of the state directory, after the flush before the renames) before
# the document is reported.
@pytest.mark.service(ready='watch')
def test_record_removal_is_on_disk_before_the_report(service, bluez, ui):
    hold = harness.FileAccessHold(service.state, nth=2, directory=True)
    try:
        service.receive('doc.pdf', os.urandom(4096))
        hold.wait(what='the flush of the state directory after the move')
        assert listing(service.state) == ['lock']
        assert len(visible(service.www)) == 1 and listing(service.obex) == []
        ui.assert_no_signal('TransferComplete')
    finally:
        hold.release()
    assert ui.wait_for_signal('TransferComplete').args == ['doc.pdf']
    assert service.messages(DAEMON) == []


def run_cleanup(service, agent_bin, bus, workdir):
    """The program the unit runs once the service has ended, on the service's directories."""
    cleanup = harness.Service(os.path.join(os.path.dirname(agent_bin), 'sotrel-agent-cleanup'), bus,
                            os.path.join(workdir, 'cleanup'))
    cleanup.obex, cleanup.www, cleanup.state = service.obex, service.www, service.state
    try:
        cleanup.start()
        return cleanup.wait_exit(), cleanup.output()
    finally:
        cleanup.close()


# A stop during a copy leaves the service's hidden copy in the spool; the program that runs
# after the service removes it, and leaves the received document to the next start.
@pytest.mark.service(ready='watch')
@pytest.mark.parametrize('step', ['while copying', 'recorded, before the rename',
                                  'renamed, before the received file goes'])
def test_cleanup_after_a_stop_leaves_nothing_in_the_spool(service, bluez, ui, agent_bin, bus, workdir, step):
    data = os.urandom(300_000)
    hold = MOVE_STEPS[step](service)
    service.receive('doc.pdf', data)
    hold.wait(what=f'the service {step}')
    os.kill(service.proc.pid, signal.SIGTERM)
    service.wait_exit()
    hold.release()
    service.name.wait_unowned()

    assert run_cleanup(service, agent_bin, bus, workdir) == (0, [])
    assert hidden(service.www) == []
    printed = print_spooled(service)
    # Renamed already: spooled, so not received any more; else waiting for the next start.
    assert listing(service.obex) == ([] if step.startswith('renamed') else ['doc.pdf'])

    service.start()
    service.wait_started(bluez)
    assert ui.wait_for_signal('TransferComplete').args == ['doc.pdf']
    harness.run_until(lambda: not listing(service.obex) and not hidden(service.www), what='the document handled')
    assert printed + print_spooled(service) == [data]
    ui.assert_no_signal('TransferComplete')
    assert service.messages(DAEMON) == []


# The program run after a stop finds another copy of the service at work (started by hand) and
# touches nothing of its.
@pytest.mark.service(ready='watch')
def test_cleanup_leaves_a_running_service_alone(service, ui, agent_bin, bus, workdir):
    received = os.path.join(service.obex, 'big.pdf')
    hold = harness.FileAccessHold(received, harness.FileAccessHold.READ)
    data = os.urandom(2 * MIB)
    service.receive('big.pdf', data)
    hold.wait(what='the copy to begin')
    copying = hidden(service.www)
    assert len(copying) == 1

    assert run_cleanup(service, agent_bin, bus, workdir) == (0, [])
    assert hidden(service.www) == copying
    hold.release()
    assert ui.wait_for_signal('TransferComplete', timeout=60).args == ['big.pdf']
    assert print_spooled(service) == [data]


# A second copy of the program, started by hand while the first spools a document, finds the
# service name taken and ends; it touches nothing of the first's.
@pytest.mark.service(ready='watch')
def test_second_instance_during_a_copy_leaves_the_first_alone(service, bluez, ui, agent_bin, bus, workdir):
    received = os.path.join(service.obex, 'big.pdf')
    hold = harness.FileAccessHold(received, harness.FileAccessHold.READ)
    expected = big_content(received, 16 * MIB)
    hold.wait(what='the copy to begin')
    assert len(hidden(service.www)) == 1

    os.makedirs(os.path.join(workdir, 'second'))
    second = harness.Service(agent_bin, bus, os.path.join(workdir, 'second'))
    second.obex, second.www, second.state = service.obex, service.www, service.state
    try:
        second.start()
        assert second.wait_exit() == 255
        assert second.messages(DAEMON) == ['regSrv failed']
    finally:
        second.close()
    hold.release()

    assert ui.wait_for_signal('TransferComplete', timeout=60).args == ['big.pdf']
    spool = listing(service.www)
    assert len(spool) == 1 and SPOOLED.match(spool[0]), spool
    assert harness.file_sha256(os.path.join(service.www, spool[0])) == expected
    assert listing(service.obex) == []
    assert service.messages(DAEMON) == []


# --------------------------------------------------------------------------- load

def load_names(groups):
    """Names that differ only in case, the extension's case too; the type alone decides."""
    accepted, refused = [], []
    for i in range(groups):
        extension = ('pdf', 'txt', 'brf', 'docx')[i % 4]
        accepted += [f'doc{i}.{extension}', f'DOC{i}.{extension.upper()}', f'Doc{i}.{extension.capitalize()}']
        refused += [f'doc{i}.{extension}.bak', f'dOc{i}.exe']
    return accepted, refused


@pytest.mark.service(ready='watch')
def test_many_files_at_once_while_pairing(service, bluez, ui, workdir):
    accepted, refused = load_names(100)
    assert len(accepted) + len(refused) == 500
    contents = {name: f'{name}\n'.encode() + os.urandom(64 + 37 * (i % 200))
                for i, name in enumerate(accepted + refused)}
    # The last upload waits at its open until the pairing has been answered: the answer must
    # not wait for the uploads.
    last = accepted[-1]
    hold = harness.FileAccessHold(os.path.join(service.obex, last))
    for name in refused + accepted:
        service.receive(name, contents[name])

    # A pairing request is relayed and answered while the uploads go on.
    call = bluez.call_agent('RequestConfirmation', harness.device_path(PHONE), 123456)
    assert ui.wait_for_signal('RequestUserConfirmation').args == [123456]
    ui.call('userConfirmation', True)
    reply = bluez.wait_agent_reply(call)
    assert (reply.ok, reply.values) == (True, [True])
    done_at_reply = [s.args[0] for s in ui.signals if s.name == 'TransferComplete']
    assert last not in done_at_reply and len(done_at_reply) < len(accepted)
    hold.release()

    def finished():
        return (len([s for s in ui.signals if s.name == 'TransferComplete']) >= len(accepted)
                and not os.listdir(service.obex))
    harness.run_until(finished, timeout=180, what='every upload', poll=0.05)
    ui.barrier()

    completed = collections.Counter(s.args[0] for s in ui.take_signals('TransferComplete'))
    assert completed == collections.Counter(accepted)
    by_hash = {hashlib.sha256(contents[name]).hexdigest(): name for name in accepted}
    spooled = collections.Counter()
    for entry in listing(service.www):
        assert SPOOLED.match(entry), entry
        with open(os.path.join(service.www, entry), 'rb') as f:
            name = by_hash.get(hashlib.sha256(f.read()).hexdigest())
        assert name is not None and entry.endswith(os.path.splitext(name)[1].lower()), entry
        spooled[name] += 1
    assert spooled == collections.Counter(accepted)
    assert listing(service.obex) == []
    service.stop()
    assert service.messages(DAEMON) == ['uploadError: "wrong file type"'] * len(refused)
