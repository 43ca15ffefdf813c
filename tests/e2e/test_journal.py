"""Under systemd (JOURNAL_STREAM names the service's stderr) each line goes to the journal with
its priority, code location and category; anywhere else it stays on stderr, exactly as before.
In the journal the priority follows what a line reports, and one line, on by default there,
says that the service runs and is the default agent."""

import pytest

import harness

DAEMON = 'BluetoothAgentDaemon'
AGENT = 'BluetoothPairingAgent'
HOSTNAME_LINE = 'could not open /etc/hostname'
RUNNING_LINE = 'registered as default agent'
DEV = harness.device_path('00:11:22:33:44:55')
UNDER_JOURNAL = {'journal_stream': 'stderr'}


def text(entry):
    """The message of an entry, without the type and category of the test's message pattern."""
    return entry['MESSAGE'].split('\t', 2)[2]


# The service runs here without an OBEX server to follow, and says so once under the journal;
# that line is test_obex_verdict's.
NO_OBEX_SERVER = 'no OBEX server:'


def lines(journal):
    """(message, priority) of every entry so far, but the one about the OBEX server."""
    return [(text(e), e['PRIORITY']) for e in journal.drain() if not text(e).startswith(NO_OBEX_SERVER)]


def wait_for_line(journal, message, count=1):
    """The count-th entry with that message, once it has come."""
    def found():
        matching = [e for e in journal.entries if text(e) == message]
        return matching[count - 1] if len(matching) >= count else None
    return harness.run_until(found, what=f'journal entry #{count} {message!r}')


@pytest.mark.parametrize('service, to_journal', [
    ({'hostname_missing': True, 'journal_stream': 'stderr'}, True),
    ({'hostname_missing': True, 'journal_stream': '1:1'}, False),
    ({'hostname_missing': True, 'journal_stream': 'garbage'}, False),
    ({'hostname_missing': True, 'env': {'JOURNAL_STREAM': None}}, False),
], indirect=['service'], ids=['journal stream', 'another stream', 'not a stream', 'unset'])
def test_lines_go_to_the_journal_only_under_systemd(journal, service, bluez, to_journal):
    if to_journal:
        entry = journal.wait_for(lambda e: e.get('QT_CATEGORY') == DAEMON)
    service.stop()   # every line has been written once it has ended
    entries = [e for e in journal.drain() if e.get('QT_CATEGORY') == DAEMON]
    if not to_journal:
        assert entries == []
        # stderr as ever: the critical line alone, not the line that the journal gets.
        assert service.output() == [f'critical\t{DAEMON}\t{HOSTNAME_LINE}']
        return
    assert service.output() == []
    assert [text(e) for e in entries] == [HOSTNAME_LINE, RUNNING_LINE]
    assert entries[0] == entry
    # The text as the service's message pattern formats it, as on stderr.
    assert entry['MESSAGE'] == f'critical\t{DAEMON}\t{HOSTNAME_LINE}'
    assert entry['PRIORITY'] == '4'
    assert entry['CODE_FILE'].endswith('src/daemon.cpp')
    assert entry['CODE_LINE'].isdigit() and int(entry['CODE_LINE']) > 0
    assert 'getHostname' in entry['CODE_FUNC']
    # The line that says the service runs, an info line that the category holds back elsewhere.
    assert entries[1]['MESSAGE'] == f'info\t{DAEMON}\t{RUNNING_LINE}'
    assert entries[1]['PRIORITY'] == '5'
    assert 'registerWhenDue' in entries[1]['CODE_FUNC']


@pytest.mark.service(journal_stream='stderr', env={'QT_LOGGING_RULES': 'Bluetooth*.info=true'})
def test_lines_let_through_by_rules_come_once(journal, service, bluez):
    bluez.restart()
    wait_for_line(journal, 'BlueZ back')
    second = wait_for_line(journal, RUNNING_LINE, count=2)
    service.stop()
    assert lines(journal) == [(RUNNING_LINE, '5'), ('BlueZ gone', '5'), ('BlueZ back', '5'), (RUNNING_LINE, '5')]
    assert second['QT_CATEGORY'] == DAEMON


@pytest.mark.bluez(release_on_stop=True)
@pytest.mark.service(ready='watch', **UNDER_JOURNAL)
def test_a_day_of_normal_use_logs_no_error(journal, service, bluez, ui):
    # A pairing, a document, a refused file, the power switched, bluetoothd restarted.
    call = bluez.call_agent('RequestConfirmation', DEV, 123456)
    ui.wait_for_signal('RequestUserConfirmation')
    ui.call('userConfirmation', True)
    bluez.wait_agent_reply(call)
    service.receive('a.pdf', b'%PDF-1.4\n')
    ui.wait_for_signal('TransferComplete')
    service.receive('setup.exe', b'MZ')
    wait_for_line(journal, 'uploadError: "wrong file type"')
    ui.call('setPower', False)
    ui.call('setPower', True)
    bluez.restart()
    wait_for_line(journal, RUNNING_LINE, count=2)
    service.stop()

    logged = lines(journal)
    # `journalctl -p err` shows nothing of it.
    assert [line for line in logged if int(line[1]) <= 3] == []
    # The comparison code stays in its line: both screens show it.
    confirmation = f'pairing_agent::RequestConfirmation  "{DEV}"   123456'
    assert logged == [(RUNNING_LINE, '5'), (confirmation, '5'), ('uploadError: "wrong file type"', '4'),
                      ('pairing_agent::Release', '6'), (RUNNING_LINE, '5')]
    assert service.output() == []


@pytest.mark.parametrize('bluez, exits, expected', [
    ({'absent': True}, True, [('iface not valid, something went wrong!', '2')]),
    ({'powered': False, 'set_powered_fails': True}, True, [('not powered...', '3')]),
    ({'register_agent_fails': True}, False,
     [('RegisterAgent unsuccessful! "Already Exists"', '3'), ('RequestDefaultAgent unsuccessful! "Does Not Exist"', '3')]),
], indirect=['bluez'], ids=['bluez absent', 'power refused', 'registration refused'])
@pytest.mark.service(ready=None, **UNDER_JOURNAL)
def test_failures_are_errors(journal, service, bluez, exits, expected):
    if exits:
        assert service.wait_exit() == 255
    else:
        service.wait_started(bluez)
        service.stop()
    assert lines(journal) == expected
