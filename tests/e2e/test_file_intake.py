"""File intake: received files go from the receive directory into the print spool.

The service watches /var/spool/lp/obex (service.obex here) and spools accepted
documents into /var/spool/lp/www (service.www) under names of its own.
"""

import os
import re

import dbus
import pytest

import bench

DAEMON = 'BluetoothAgentDaemon'
MONITOR = 'BluetoothFileMonitor'
NOBODY = 65534

SPOOLED = re.compile(r'^\\"bluetooth-agent\\"([1-9][0-9]*)-[A-Za-z0-9]{6}(\.[a-z]+)$')


def content(size, seed=0):
    """Bytes that differ from one block to the next, so a reordered or short copy shows."""
    block = bytes((i * 31 + seed * 7) % 256 for i in range(251))
    return (block * (size // len(block) + 1))[:size]


def listing(directory):
    return sorted(os.listdir(directory))


def spooled(service):
    """{number: (extension, bytes)} of the visible files in the spool; fails on any other entry."""
    result = {}
    for entry in listing(service.www):
        match = SPOOLED.match(entry)
        assert match, f'unexpected entry in the spool: {entry!r}'
        with open(os.path.join(service.www, entry), 'rb') as f:
            result[int(match.group(1))] = (match.group(2), f.read())
    return result


def upload_errors(service):
    return [m for m in service.messages(DAEMON) if m.startswith('uploadError:')]


def wait_until_gone(path):
    bench.run_until(lambda: not os.path.lexists(path), what=f'{path} to be removed', poll=0.01)


@pytest.mark.service(ready='watch')
@pytest.mark.parametrize('name, size', [
    ('Report.pdf', 300_000),
    ('archive.tar.txt', 10),
    ('Résumé (final).docx', 4096),
    ('empty.brf', 0),
    ('layout.template', 20_000_000),
], ids=['pdf', 'double extension', 'utf-8 name', 'empty', 'large template'])
def test_received_file_is_spooled(service, ui, name, size):
    data = content(size)
    service.receive(name, data)

    assert ui.wait_for_signal('TransferComplete', timeout=60).args == [name]
    assert listing(service.obex) == []
    assert spooled(service) == {1: (os.path.splitext(name)[1], data)}
    ui.assert_no_signal('TransferComplete')
    assert service.messages() == []


@pytest.mark.service(ready='watch')
@pytest.mark.parametrize('name', ['Report.PDF', 'README', 'document.pdf.bak'])
def test_refused_type_is_logged_and_removed(service, ui, name):
    service.receive(name, b'not a document')

    service.wait_for_log('uploadError: "wrong file type"', DAEMON)
    wait_until_gone(os.path.join(service.obex, name))
    ui.assert_no_signal('TransferComplete')
    assert listing(service.www) == []
    assert upload_errors(service) == ['uploadError: "wrong file type"']


@pytest.mark.service(ready='watch')
def test_numbers_count_accepted_files_only(service, ui):
    service.receive('first.pdf', content(100, 1))
    assert ui.wait_for_signal('TransferComplete').args == ['first.pdf']
    service.receive('second.PDF', content(100, 2))
    service.wait_for_log('uploadError: "wrong file type"', DAEMON)
    service.receive('third.txt', content(100, 3))
    assert ui.wait_for_signal('TransferComplete').args == ['third.txt']

    assert spooled(service) == {1: ('.pdf', content(100, 1)), 2: ('.txt', content(100, 3))}
    assert listing(service.obex) == []


@pytest.mark.service(ready='watch')
def test_same_name_received_twice_is_spooled_twice(service, ui):
    for seed in (1, 2):
        service.receive('a.pdf', content(1000, seed))
        assert ui.wait_for_signal('TransferComplete').args == ['a.pdf']
    assert spooled(service) == {1: ('.pdf', content(1000, 1)), 2: ('.pdf', content(1000, 2))}


@pytest.mark.service(ready='watch')
def test_subdirectory_changes_nothing(service, ui):
    os.mkdir(os.path.join(service.obex, 'folder.pdf'))
    # Events are handled in order: once a later file is through, the directory's was seen.
    service.receive('after.pdf', b'after')
    assert ui.wait_for_signal('TransferComplete').args == ['after.pdf']

    assert listing(service.obex) == ['folder.pdf']
    assert spooled(service) == {1: ('.pdf', b'after')}
    ui.assert_no_signal('TransferComplete')
    assert service.messages() == []


@pytest.mark.service(ready='watch', user=NOBODY)
def test_unreadable_file_stays_and_its_name_is_taken_again(service, ui):
    path = os.path.join(service.obex, 'doc.pdf')
    service.receive('doc.pdf', b'secret', mode=0)

    service.wait_for_log('uploadError: "unable to open file"', DAEMON)
    assert listing(service.obex) == ['doc.pdf']
    assert listing(service.www) == []

    # The sending side replaces it with a file the service may open, under the same name. The
    # round trip lets the service finish with the failed upload first.
    ui.barrier()
    os.unlink(path)
    service.receive('doc.pdf', content(5000), owner=NOBODY)
    assert ui.wait_for_signal('TransferComplete').args == ['doc.pdf']
    assert spooled(service) == {1: ('.pdf', content(5000))}
    assert listing(service.obex) == []
    assert upload_errors(service) == ['uploadError: "unable to open file"']


def opened_by(pid, path):
    """Whether process pid holds the file at path open."""
    inode = os.stat(path).st_ino
    for fd in os.listdir(f'/proc/{pid}/fd'):
        try:
            if os.stat(f'/proc/{pid}/fd/{fd}').st_ino == inode:
                return True
        except FileNotFoundError:
            pass
    return False


@pytest.mark.service(ready='watch')
@pytest.mark.parametrize('when', ['at once', 'while being copied'])
def test_aborted_transfer_spools_nothing_partial(service, ui, when):
    # An aborted transfer: the OBEX service closes the partial file and then deletes it.
    path = os.path.join(service.obex, 'doc.pdf')
    partial = content(64 << 20, 1)
    service.receive('doc.pdf', partial)
    if when == 'while being copied':
        bench.run_until(lambda: not os.path.exists(path) or opened_by(service.proc.pid, path),
                        what='the service to open the received file', poll=0.001)
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass  # already taken whole

    def settled():
        return upload_errors(service) or ui.take_signals('TransferComplete')
    outcome = bench.run_until(settled, timeout=60, what='the upload of the deleted file to end')
    if outcome in (['uploadError: "unable to open file"'],
                   ['uploadError: "received file changed during upload"']):
        documents = {}
    else:
        # Taken whole before it was deleted: still not a partial document.
        assert [s.args for s in outcome] == [['doc.pdf']], outcome
        documents = {1: ('.pdf', partial)}
    assert spooled(service) == documents

    # The name is not left in progress: the next file under it goes through. The round trip
    # lets the service finish with the failed upload first.
    ui.barrier()
    service.receive('doc.pdf', content(1000, 2))
    assert ui.wait_for_signal('TransferComplete').args == ['doc.pdf']
    documents = spooled(service)
    assert documents[max(documents)] == ('.pdf', content(1000, 2))
    assert listing(service.obex) == []
    assert len(upload_errors(service)) <= 1


@pytest.mark.service(obex_missing=True)
def test_missing_receive_directory_leaves_the_rest_running(service, ui):
    service.wait_for_log('mWatchD = -1', MONITOR)
    assert ui.call('getPower') == dbus.Boolean(True)
    assert service.running
    assert service.messages(DAEMON) == []
