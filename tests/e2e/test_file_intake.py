"""File intake: received files go from the receive directory into the print spool.

The service watches /var/spool/lp/obex (service.obex here) and spools accepted
documents into /var/spool/lp/www (service.www) under names of its own.
"""

import os
import re
import time

import dbus
import pytest

import harness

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
    harness.run_until(lambda: not os.path.lexists(path), what=f'{path} to be removed', poll=0.01)


@pytest.mark.service(ready='watch')
@pytest.mark.parametrize('name, size', [
    ('Report.pdf', 300_000),
    ('archive.tar.txt', 10),
    ('Résumé (final).docx', 4096),
    ('empty.brf', 0),
    ('layout.template', 20_000_000),
    ('SCAN0001.PDF', 1000),
    ('Notes.Txt', 1000),
], ids=['pdf', 'double extension', 'utf-8 name', 'empty', 'large template', 'capitals',
        'mixed case'])
def test_received_file_is_spooled(service, ui, name, size):
    data = content(size)
    service.receive(name, data)

    assert ui.wait_for_signal('TransferComplete', timeout=60).args == [name]
    assert listing(service.obex) == []
    # The spooler sees the extension in lower case, as it always has.
    assert spooled(service) == {1: (os.path.splitext(name)[1].lower(), data)}
    ui.assert_no_signal('TransferComplete')
    assert service.messages() == []


@pytest.mark.service(ready='watch')
@pytest.mark.parametrize('name', ['setup.exe', 'README', 'document.pdf.bak'])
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
    service.receive('second.exe', content(100, 2))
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


CHANGED = 'uploadError: "received file changed during upload"'
UNOPENED = 'uploadError: "unable to open file"'


def receive_deleted(service, name, data):
    """The OBEX server's interrupted transfer at its quickest: the name is gone when the
    service hears of the close (inotify still reports the close under the old name)."""
    fd = os.open(os.path.join(service.obex, name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        os.write(fd, data)
        os.unlink(os.path.join(service.obex, name))
    finally:
        os.close(fd)


# An interrupted transfer: the OBEX server closes the partial file and deletes it. Each case
# deletes it at one known point of the service's work.
@pytest.mark.service(ready='watch')
@pytest.mark.parametrize('when, errors, spooled_whole', [
    ('before it is taken', [UNOPENED], False),
    ('while it is copied', [CHANGED], False),
])
def test_aborted_transfer_spools_nothing_partial(service, ui, when, errors, spooled_whole):
    path = os.path.join(service.obex, 'doc.pdf')
    partial = content(4 << 20, 1)
    if when == 'before it is taken':
        receive_deleted(service, 'doc.pdf', partial)
    else:
        hold = harness.FileAccessHold(path, harness.FileAccessHold.READ)   # the copy's first read
        service.receive('doc.pdf', partial)
        hold.wait()
        os.unlink(path)
        hold.release()

    if spooled_whole:
        assert ui.wait_for_signal('TransferComplete').args == ['doc.pdf']
        assert spooled(service) == {1: ('.pdf', partial)}
    else:
        service.wait_for_log(errors[0], DAEMON)
        assert spooled(service) == {}

    # The name is not left in progress: the next file under it goes through.
    ui.barrier()
    service.receive('doc.pdf', content(1000, 2))
    assert ui.wait_for_signal('TransferComplete').args == ['doc.pdf']
    documents = spooled(service)
    assert documents[max(documents)] == ('.pdf', content(1000, 2))
    assert listing(service.obex) == []
    ui.assert_no_signal('TransferComplete')
    assert upload_errors(service) == errors


# The OBEX server's own pattern for an interrupted push, replayed: the partial file is closed,
# then deleted a few milliseconds later. The pause is the server's timing being replayed, not a
# wait for the service.
@pytest.mark.service(ready='watch')
@pytest.mark.parametrize('gap_ms', [0, 1, 3, 10, 30])
def test_partial_file_deleted_soon_after_its_close_is_not_spooled(service, ui, gap_ms):
    path = os.path.join(service.obex, 'doc.pdf')
    for tried, size in enumerate((1000, 256 << 10), start=1):
        service.receive('doc.pdf', content(size, 3))
        time.sleep(gap_ms / 1000)
        os.unlink(path)
        # Uploads end in order: once the next one is done, this one is decided.
        service.receive('after.txt', b'after')
        assert ui.wait_for_signal('TransferComplete').args == ['after.txt']
        assert all(ext == '.txt' for ext, _ in spooled(service).values())
        # The log comes through a pipe of its own, maybe after the signal.
        harness.run_until(lambda: len(upload_errors(service)) >= tried, what='the upload error')
        errors = upload_errors(service)
        assert len(errors) == tried and set(errors) <= {UNOPENED, CHANGED}, errors
    ui.assert_no_signal('TransferComplete')


def copied_and_checked(service, path, size):
    """Whether the copy of the received file is made and checked, its rename still to come (or
    the file already handled and gone): the spool holds a hidden copy of the whole size, and
    the service has closed its read-write descriptor, which it does after the check, and still
    holds its read-only one."""
    def whole(name):
        try:
            return os.path.getsize(os.path.join(service.www, name)) == size
        except FileNotFoundError:   # renamed in the meantime
            return False
    if not any(n.startswith('.') and whole(n) for n in listing(service.www)):
        return not os.path.exists(path)
    try:
        inode = os.stat(path).st_ino
    except FileNotFoundError:
        return True
    pid = service.proc.pid
    held = False
    for fd in os.listdir(f'/proc/{pid}/fd'):
        try:
            if os.stat(f'/proc/{pid}/fd/{fd}').st_ino != inode:
                continue
            flags = next(int(line.split()[1], 8) for line in harness.read_text(f'/proc/{pid}/fdinfo/{fd}').splitlines()
                         if line.startswith('flags:'))
        except (FileNotFoundError, StopIteration):
            continue
        if flags & (os.O_WRONLY | os.O_RDWR):
            return False
        held = True
    return held


# The OBEX server writes a second document of the same name over the first, in place. Whenever
# that happens, the service spools each document that it could copy whole, and removes no
# document it has not spooled.
@pytest.mark.service(ready='watch')
@pytest.mark.parametrize('when, spooled_first', [
    ('while the first is copied', False),   # half the first is gone: it cannot be spooled
    ('once the first is copied', True),     # before or after its rename, whichever comes first
])
def test_same_name_rewritten_in_place(service, ui, when, spooled_first):
    path = os.path.join(service.obex, 'doc.pdf')
    first, second = content(2 << 20, 4), content(3000, 5)
    hold = harness.FileAccessHold(path, harness.FileAccessHold.READ) if not spooled_first else None
    service.receive('doc.pdf', first)
    if hold:
        hold.wait()
    else:
        harness.run_until(lambda: copied_and_checked(service, path, len(first)), what='the copy of the first document',
                        poll=0.001)
    service.receive('doc.pdf', second)
    if hold:
        hold.release()

    expected = [first, second] if spooled_first else [second]
    harness.run_until(lambda: len(listing(service.www)) == len(expected) and not os.path.exists(path)
                    and not any(n.startswith('.') for n in listing(service.www)),
                    what='both documents to be handled')
    assert [data for _, data in sorted(spooled(service).values())] == sorted(expected)
    ui.barrier()
    if spooled_first:
        # The second document may be tried twice (its close, and the retry after the first
        # was spooled): the later try finds it spooled and gone, and spools nothing.
        assert set(upload_errors(service)) <= {CHANGED, UNOPENED}
    else:
        assert upload_errors(service) == [CHANGED]


# Documents in the receive directory when the service starts: received while it was stopped,
# kept after a failure. They are spooled in name order; one that the OBEX server is still
# writing waits for its close.
@pytest.mark.service(start=False)
def test_documents_waiting_at_start_are_spooled(service, bluez, ui):
    names = ['b.pdf', 'a.txt', 'C.brf', 'a b.pdf']
    for i, name in enumerate(names):
        service.receive(name, content(500 + i, i))
    writer = os.open(os.path.join(service.obex, 'open.pdf'), os.O_WRONLY | os.O_CREAT, 0o600)
    os.write(writer, b'half ')

    service.start()
    service.wait_started(bluez)
    in_order = sorted(names, key=os.fsencode)
    assert [ui.wait_for_signal('TransferComplete').args[0] for _ in names] == in_order
    documents = spooled(service)
    assert [documents[n + 1] for n in range(len(names))] == [
        (os.path.splitext(name)[1], content(500 + names.index(name), names.index(name)))
        for name in in_order]
    assert listing(service.obex) == ['open.pdf']

    os.write(writer, b'and whole')
    os.close(writer)
    assert ui.wait_for_signal('TransferComplete').args == ['open.pdf']
    assert spooled(service)[len(names) + 1] == ('.pdf', b'half and whole')
    assert listing(service.obex) == []
    assert upload_errors(service) == []


# Names are bytes from the sending side; those that are not UTF-8 go through like any other.
@pytest.mark.service(ready='watch')
@pytest.mark.parametrize('name', [b'caf\xe9.pdf', b'two\nlines.txt', b'\xff\xfe\xfd.brf'])
def test_names_that_are_not_utf8_are_spooled(service, ui, name):
    harness.write_file(os.path.join(os.fsencode(service.obex), name), b'odd')
    assert len(ui.wait_for_signal('TransferComplete').args) == 1
    assert list(spooled(service).values()) == [(os.path.splitext(name)[1].decode(), b'odd')]
    assert os.listdir(os.fsencode(service.obex)) == []
    assert upload_errors(service) == []


@pytest.mark.service(obex_missing=True)
def test_missing_receive_directory_leaves_the_rest_running(service, ui):
    service.wait_for_log('mWatchD = -1', MONITOR)
    assert ui.call('getPower') == dbus.Boolean(True)
    assert service.running
    assert service.messages(DAEMON) == []


# The receive directory appears later (the OBEX server makes it when it starts): intake begins,
# with the documents it already holds.
@pytest.mark.service(obex_missing=True)
@pytest.mark.parametrize('how', ['made', 'renamed into place'])
def test_receive_directory_appearing_later_is_watched(service, ui, how):
    service.wait_for_log('mWatchD = -1', MONITOR)
    # The service's own view of /var/spool/lp, in its mount namespace.
    spool_lp = f'/proc/{service.proc.pid}/root/var/spool/lp'
    obex = os.path.join(spool_lp, 'obex')
    if how == 'made':
        os.mkdir(obex)
    else:
        staged = os.path.join(spool_lp, 'staged')
        os.mkdir(staged)
        harness.write_file(os.path.join(staged, 'waiting.pdf'), b'waiting')
        os.rename(staged, obex)
        assert ui.wait_for_signal('TransferComplete').args == ['waiting.pdf']
    harness.run_until(lambda: any(line.startswith('inotify ') and ' sdev:' in line
                                for fd in os.listdir(f'/proc/{service.proc.pid}/fdinfo')
                                for line in harness.read_text(f'/proc/{service.proc.pid}/fdinfo/{fd}').splitlines()
                                if f' ino:{os.stat(obex).st_ino:x} ' in line + ' '),
                    what='the watch on the new receive directory', poll=0.01)
    harness.write_file(os.path.join(obex, 'new.pdf'), b'new')
    assert ui.wait_for_signal('TransferComplete').args == ['new.pdf']
    # The scan of a new directory may find new.pdf as well as its close event does: the second
    # attempt finds the document spooled and gone, and spools nothing.
    harness.run_until(lambda: not any(n.startswith('.') for n in listing(service.www)), what='no hidden copy')
    assert sorted(data for _, data in spooled(service).values()) == (
        [b'new'] if how == 'made' else [b'new', b'waiting'])
    assert os.listdir(obex) == []
    ui.assert_no_signal('TransferComplete')
    assert set(service.messages(DAEMON)) <= {CHANGED}
