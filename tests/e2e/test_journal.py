"""Under systemd (JOURNAL_STREAM names the service's stderr) each line goes to the journal with
its priority, code location and category; anywhere else it stays on stderr, exactly as before."""

import os

import pytest

import bench

DAEMON = 'BluetoothAgentDaemon'
HOSTNAME_LINE = 'could not open /etc/hostname'


@pytest.fixture
def journal(workdir):
    sock = bench.JournalSocket(os.path.join(workdir, 'journal', 'socket'))
    yield sock
    sock.close()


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
        assert service.messages(DAEMON) == [HOSTNAME_LINE]
        return
    assert service.messages(DAEMON) == []
    assert entries == [entry]
    # The text as the service's message pattern formats it, as on stderr.
    assert entry['MESSAGE'] == f'critical\t{DAEMON}\t{HOSTNAME_LINE}'
    assert entry['PRIORITY'] == '2'
    assert entry['CODE_FILE'].endswith('src/daemon.cpp')
    assert entry['CODE_LINE'].isdigit() and int(entry['CODE_LINE']) > 0
    assert 'getHostname' in entry['CODE_FUNC']


@pytest.mark.service(journal_stream='stderr', env={'QT_LOGGING_RULES': 'Bluetooth*.info=true'})
def test_info_lines_go_to_the_journal_at_info_priority(journal, service, bluez):
    entry = journal.wait_for(lambda e: e.get('MESSAGE', '').endswith('registered as default agent'))
    assert (entry['PRIORITY'], entry['QT_CATEGORY']) == ('6', DAEMON)
