"""The command-line client, sotrel-agent-ctl, against the running service with the test harness."""

import json
import os
import re
import signal

import dbus
import pytest

import harness
from ctl import STAMP, Ctl, run

ADAPTER = harness.ADAPTER_PATH
ADAPTER_IFACE = harness.ADAPTER_IFACE
PHONE = '00:11:22:33:44:55'
TABLET = 'AA:BB:CC:DD:EE:01'
LAPTOP = '0A:0B:0C:0D:0E:0F'
COMMANDS = ['status', 'power', 'discoverable', 'devices', 'forget', 'monitor', 'pair']
NOT_RUNNING = 'sotrel-agent-ctl: the Bluetooth agent service (com.sotrel.BluetoothAgent) is not running\n'
WAITING = 'Waiting for pairing requests; Ctrl-C ends.'
CONFIRM_PROMPT = r'does the device show the passkey {}\? \[y/n\] '
PIN_PROMPT = r'PIN for the device \(1 to 16 characters; an empty line refuses\): '


def adapter_sets(bluez, name):
    return [args[2] for args in bluez.calls(ADAPTER, 'Set') if args[:2] == [ADAPTER_IFACE, name]]


# --------------------------------------------------------------------------- usage

@pytest.mark.parametrize('args, message', [
    ([], 'no command given'),
    (['frobnicate'], 'unknown command "frobnicate"'),
    (['power', 'maybe'], 'power takes on or off, not "maybe"'),
    (['power', 'on', 'off'], 'too many arguments for power'),
    (['discoverable'], 'discoverable needs more arguments'),
    (['discoverable', 'ON'], 'discoverable takes on or off, not "ON"'),
    (['devices', 'extra'], 'too many arguments for devices'),
    (['devices', '--timeout', '0'], '--timeout takes a number of seconds'),
    (['devices', '--timeout=soon'], '--timeout takes a number of seconds'),
    (['devices', '--timeout'], '--timeout takes a number of seconds'),
    (['forget'], 'forget needs more arguments'),
    (['monitor', '--yes'], 'unknown option "--yes" for monitor'),
    (['pair', '--timeout', '3'], 'unknown option "--timeout" for pair'),
    (['help', 'frobnicate'], 'no help for "frobnicate"'),
    (['--frobnicate'], 'unknown option "--frobnicate"'),
    (['--timeout', '2', 'devices', 'extra'], 'too many arguments for devices'),
    (['--json', 'discoverable', 'on'], 'unknown option "--json" for discoverable'),
    (['forget', '--no-legend', PHONE], 'unknown option "--no-legend" for forget'),
    (['pair', '--json'], 'unknown option "--json" for pair'),
    (['-y', 'monitor'], 'unknown option "-y" for monitor'),
    (['status', 'now'], 'too many arguments for status'),
    (['power', '--frobnicate', 'on'], 'unknown option "--frobnicate" for power'),
])
def test_bad_usage_exits_with_2_before_any_call(bus, args, message):
    # No service is on the bus: a call would end with 1, not 2.
    status, out, err = run(*args)
    assert (status, out) == (2, '')
    assert err.startswith(f'sotrel-agent-ctl: {message}')
    assert err.splitlines()[-1].startswith("sotrel-agent-ctl: try 'sotrel-agent-ctl")


@pytest.mark.parametrize('address', [
    '00:11:22:33:44', '00:11:22:33:44:55:66', '00:11:22:33:44:5G', '00-11-22-33-44-55',
    '0:11:22:33:44:55', ' 00:11:22:33:44:55', '00:11:22:33:44:55\n', '', '../../../x',
    '/org/bluez/hci0/dev_00_11_22_33_44_55', '００:11:22:33:44:55',
])
@pytest.mark.bluez(devices=[{'address': PHONE, 'alias': 'Phone', 'paired': True}])
def test_forget_refuses_what_is_not_an_address(service, bluez, ui, address):
    bluez.clear_calls(ADAPTER)
    status, out, err = run('forget', address)
    assert status == 2
    assert err.startswith('sotrel-agent-ctl: not a Bluetooth address: "')
    assert len(err.splitlines()) == 2   # the address is escaped onto its line
    ui.assert_no_signal('BluetoothDevices')
    assert bluez.calls(ADAPTER, 'RemoveDevice') == []


@pytest.mark.parametrize('args', [[c, '--help'] for c in COMMANDS] + [['help', c] for c in COMMANDS])
def test_help_of_each_command(args):
    status, out, err = run(*args, env={'DBUS_SYSTEM_BUS_ADDRESS': 'unix:path=/nonexistent'})
    assert (status, err) == (0, '')
    command = args[0] if args[0] != 'help' else args[1]
    assert out.startswith(f'Usage: sotrel-agent-ctl {command}')


@pytest.mark.parametrize('args', [['--help'], ['-h'], ['help']])
def test_general_help_lists_every_command(args):
    status, out, err = run(*args, env={'DBUS_SYSTEM_BUS_ADDRESS': 'unix:path=/nonexistent'})
    assert (status, err) == (0, '')
    listed = [line.split()[0] for line in out.split('Commands:\n')[1].split('\n\n')[0].splitlines()]
    assert listed == COMMANDS


@pytest.mark.parametrize('args', [['--version'], ['-V'], ['devices', '-V']])
def test_version_is_the_project_version(args):
    with open(os.path.join(harness.REPO_ROOT, 'CMakeLists.txt'), encoding='utf-8') as f:
        version = re.search(r'project\(\S+ VERSION (\S+)', f.read()).group(1)
    assert run(*args, env={'DBUS_SYSTEM_BUS_ADDRESS': 'unix:path=/nonexistent'}) == \
        (0, f'sotrel-agent-ctl {version}\n', '')


@pytest.mark.parametrize('args', [['--help'], ['power', '--help']])
def test_help_lists_help_and_version(args):
    status, out, err = run(*args, env={'DBUS_SYSTEM_BUS_ADDRESS': 'unix:path=/nonexistent'})
    assert (status, err) == (0, '')
    if args == ['--help']:
        assert re.search(r'^  -h, --help  ', out, re.M) and re.search(r'^  -V, --version  ', out, re.M)
    else:
        assert re.search(r'^      --timeout SECONDS  ', out, re.M) and re.search(r'^      --json  ', out, re.M)
        assert '--yes' not in out


# --------------------------------------------------------------------------- no service, no bus

@pytest.mark.parametrize('args', [['power'], ['power', 'on'], ['discoverable', 'off'], ['devices'],
                                  ['forget', PHONE], ['pair'], ['pair', '--yes'], ['--json', 'power']])
def test_a_service_not_on_the_bus_is_one_line(bus, args):
    status, out, err = run(*args, stdin='null')
    assert (status, out, err) == (1, '', NOT_RUNNING)


def test_no_system_bus_is_one_line():
    status, out, err = run('power', env={'DBUS_SYSTEM_BUS_ADDRESS': 'unix:path=/nonexistent/bus'})
    assert (status, out) == (1, '')
    assert re.fullmatch(r'sotrel-agent-ctl: cannot connect to the system bus: .*/nonexistent/bus.*\n', err)


# --------------------------------------------------------------------------- power and discoverability

@pytest.mark.parametrize('bluez, shown', [({'powered': True}, 'on\n'), ({'powered': False}, 'off\n')],
                         indirect=['bluez'])
def test_power_shows_the_adapter_state(service, bluez, shown):
    bluez.update_properties(ADAPTER, ADAPTER_IFACE, {'Powered': dbus.Boolean(shown == 'on\n')})
    assert run('power') == (0, shown, '')


@pytest.mark.parametrize('word, state', [('on', True), ('off', False)])
def test_power_switch_waits_for_the_announcement(service, bluez, ui, word, state):
    bluez.clear_calls(ADAPTER)
    assert run('power', word) == (0, '', '')
    assert adapter_sets(bluez, 'Powered') == [state]
    assert bluez.property(ADAPTER, ADAPTER_IFACE, 'Powered') == state
    assert ui.wait_for_signal('PowerStateChanged').args == [state]


@pytest.mark.parametrize('word', ['on', 'off'])
def test_power_switch_refused_by_bluez_exits_with_1(service, bluez, ui, word):
    bluez.set_property_error(ADAPTER, 'Set', ADAPTER_IFACE, 'Powered', 'org.bluez.Error.Busy', 'Busy')
    status, out, err = run('power', word, '--timeout', '0.5')
    assert (status, out) == (1, '')
    assert err == (f'sotrel-agent-ctl: the adapter was not switched {word}: the service announced no '
                   'change within 0.5 s (BlueZ may have refused it)\n')
    ui.assert_no_signal('PowerStateChanged')


@pytest.mark.parametrize('word, mode', [('on', True), ('off', False)])
def test_discoverable(service, bluez, word, mode):
    bluez.update_properties(ADAPTER, ADAPTER_IFACE, {'Discoverable': dbus.Boolean(not mode)})
    assert run('discoverable', word) == (0, '', '')
    assert adapter_sets(bluez, 'Discoverable') == [mode]
    assert bluez.property(ADAPTER, ADAPTER_IFACE, 'Discoverable') == mode


# --------------------------------------------------------------------------- devices

@pytest.mark.parametrize('bluez, table', [
    ({'devices': []}, 'No paired devices.\n'),
    ({'devices': [{'address': LAPTOP, 'alias': 'Laptop', 'paired': False}]}, 'No paired devices.\n'),
    ({'devices': [{'address': PHONE, 'alias': 'phone', 'paired': True},
                  {'address': TABLET, 'alias': 'Tablet of the reading room', 'paired': True},
                  {'address': LAPTOP, 'alias': 'Laptop', 'paired': True}]},
     'ALIAS                       ADDRESS\n'
     f'Laptop                      {LAPTOP}\n'
     f'phone                       {PHONE}\n'
     f'Tablet of the reading room  {TABLET}\n'),
    ({'devices': [{'address': PHONE, 'alias': 'Anna\x1b[2J\nx', 'paired': True},
                  {'address': TABLET, 'alias': 'Jürgen’s 📱', 'paired': True},
                  {'address': LAPTOP, 'alias': 'R\u202eLTR', 'paired': True}]},
     'ALIAS           ADDRESS\n'
     f'Anna\\x1b[2J\\nx  {PHONE}\n'
     f'Jürgen’s 📱     {TABLET}\n'
     f'R\\u202eLTR      {LAPTOP}\n'),
], indirect=['bluez'], ids=['none', 'unpaired only', 'sorted by alias', 'escaped'])
def test_devices_table(service, bluez, ui, table):
    assert run('devices') == (0, table, '')
    ui.wait_for_signal('BluetoothDevices')
    ui.assert_no_signal('BluetoothDevices')


# --------------------------------------------------------------------------- forget

@pytest.mark.parametrize('typed', [TABLET, TABLET.lower()])
@pytest.mark.bluez(devices=[{'address': PHONE, 'alias': 'Phone', 'paired': True},
                            {'address': TABLET, 'alias': 'Tablet', 'paired': True}])
def test_forget_removes_the_device(service, bluez, ui, typed):
    assert run('forget', typed) == (0, '', '')
    assert bluez.calls(ADAPTER, 'RemoveDevice') == [[harness.device_path(TABLET)]]
    # The list before (is it paired?) and after.
    assert dict(ui.wait_for_signal('BluetoothDevices').args[0]) == {'Phone': PHONE, 'Tablet': TABLET}
    assert dict(ui.wait_for_signal('BluetoothDevices').args[0]) == {'Phone': PHONE}


@pytest.mark.bluez(devices=[{'address': PHONE, 'alias': 'Phone', 'paired': True}])
def test_forget_refused_by_bluez_exits_with_1(service, bluez, ui):
    bluez.replace_method(ADAPTER, ADAPTER_IFACE, 'RemoveDevice', 'o', '',
                         "raise dbus.exceptions.DBusException('Busy', name='org.bluez.Error.Busy')")
    status, out, err = run('forget', PHONE)
    assert (status, out) == (1, '')
    assert err == f'sotrel-agent-ctl: {PHONE} is still paired: BlueZ did not remove it\n'


@pytest.mark.parametrize('address', [LAPTOP, TABLET, TABLET.lower()], ids=['unknown', 'known, unpaired', 'lower case'])
@pytest.mark.bluez(devices=[{'address': PHONE, 'alias': 'Phone', 'paired': True},
                            {'address': TABLET, 'alias': 'Tablet', 'paired': False}])
def test_forget_an_address_that_is_not_paired_exits_with_1(service, bluez, ui, address):
    bluez.clear_calls(ADAPTER)
    assert run('forget', address) == (1, '', f'sotrel-agent-ctl: {address.upper()} is not paired\n')
    assert bluez.calls(ADAPTER, 'RemoveDevice') == []
    assert dict(ui.wait_for_signal('BluetoothDevices').args[0]) == {'Phone': PHONE}
    ui.assert_no_signal('BluetoothDevices')


# --------------------------------------------------------------------------- monitor

PHONE_PATH = harness.device_path(PHONE)


@pytest.mark.parametrize('trigger, line', [
    (lambda s, b, ui: ui.call('setPower', False), 'PowerStateChanged off'),
    (lambda s, b, ui: ui.call('setPower', True), 'PowerStateChanged on'),
    (lambda s, b, ui: b.call(PHONE_PATH, harness.DEVICE_IFACE, 'Connect'), 'ConnectionStatus "Phone" connected'),
    (lambda s, b, ui: (b.update_properties(PHONE_PATH, harness.DEVICE_IFACE, {'Alias': 'Phone "2"\n'}),
                       b.call(PHONE_PATH, harness.DEVICE_IFACE, 'Connect')),
     'ConnectionStatus "Phone \\"2\\"\\n" connected'),
    (lambda s, b, ui: ui.call('getDevices'), f'BluetoothDevices "Phone"={PHONE}'),
    (lambda s, b, ui: (b.update_properties(PHONE_PATH, harness.DEVICE_IFACE, {'Paired': dbus.Boolean(False)}),
                       ui.call('getDevices')), 'BluetoothDevices (none)'),
    (lambda s, b, ui: b.call_agent('RequestConfirmation', PHONE_PATH, 42), 'RequestUserConfirmation 000042'),
    (lambda s, b, ui: b.call_agent('RequestPinCode', PHONE_PATH), 'RequestUserPin'),

    (lambda s, b, ui: s.receive('report.pdf', b'%PDF-1.4\n'), 'TransferComplete "report.pdf"'),
    (lambda s, b, ui: s.stop(), '-- the service left the bus'),
], ids=['power off', 'power on', 'connected', 'escaped alias', 'device list', 'empty list',
        'confirmation', 'pin', 'transfer', 'service gone'])
@pytest.mark.bluez(devices=[{'address': PHONE, 'alias': 'Phone', 'paired': True}])
@pytest.mark.service(ready='watch')
def test_monitor_prints_each_signal_on_a_stamped_line(service, bluez, ui, trigger, line):
    with Ctl('monitor', stdin='null') as ctl:
        ready = ctl.wait_output(r'-- watching com\.sotrel\.BluetoothAgent; Ctrl-C ends\n')
        trigger(service, bluez, ui)
        shown = ctl.wait_output(rf'(.*)\n', start=ready.end())
        ctl.interrupt()
        assert ctl.wait() == 0
        assert re.fullmatch(rf'{STAMP} (.*)', shown.group(1)).group(1) == line
        # A request's start on the pairing requests' interface may follow its signal here.
        rest = ctl.out[shown.end():].splitlines()
        assert all(re.fullmatch(rf'{STAMP} RequestStarted .*', other) for other in rest) and ctl.err == ''


def open_request(ui):
    """The id of the open request, kept on ui for the line expected; 0 when none is open."""
    ui.request_id = int(ui.conn.call_blocking(harness.SERVICE_NAME, harness.REQUESTS_PATH, harness.REQUESTS_IFACE,
                                              'GetOpenRequest', '', ())[0])
    return ui.request_id


@pytest.mark.parametrize('args, lines', [
    ((), ['RequestUserConfirmation 000042', 'RequestStarted {id} confirmation "Phone" 00:11:22:33:44:55 000042',
          'RequestEnded {id} answered {ui}']),
    (('--json',), [{'signal': 'RequestUserConfirmation', 'passkey': 42},
                   {'signal': 'RequestStarted', 'id': '{id}', 'kind': 'confirmation', 'alias': 'Phone',
                    'address': PHONE, 'passkey': 42},
                   {'signal': 'RequestEnded', 'id': '{id}', 'how': 'answered', 'by': '{ui}'}]),
], ids=['text', 'json'])
@pytest.mark.bluez(devices=[{'address': PHONE, 'alias': 'Phone', 'paired': True}])
def test_monitor_prints_a_request_from_start_to_end(service, bluez, ui, args, lines):
    with Ctl('monitor', *args, stdin='null') as ctl:
        ready = ctl.wait_output(r'Ctrl-C ends\n|"present".*\n')
        bluez.call_agent('RequestConfirmation', PHONE_PATH, 42)
        harness.run_until(lambda: open_request(ui))
        ui.call('userConfirmation', True)
        shown = ctl.wait_output(r'.*RequestEnded.*\n', start=ready.end())
        ctl.interrupt()
        assert ctl.wait() == 0
    names = {'id': ui.request_id, 'ui': ui.unique_name}
    got = ctl.out[ready.end():shown.end()].splitlines()
    if args:
        got = [json.loads(line) for line in got]
        assert all(entry.pop('time') for entry in got)
        lines = [{k: (int(v.format(**names)) if k == 'id' else v.format(**names)) if isinstance(v, str) and '{' in v
                  else v for k, v in entry.items()} for entry in lines]
    else:
        got = [re.fullmatch(rf'{STAMP} (.*)', line).group(1) for line in got]
        lines = [line.format(**names) for line in lines]
    assert got == lines


def test_monitor_sees_the_service_come_back(service, bluez, ui):
    with Ctl('monitor', stdin='null') as ctl:
        ready = ctl.wait_output(r'Ctrl-C ends\n')
        service.stop()
        gone = ctl.wait_output(rf'{STAMP} -- the service left the bus\n', start=ready.end())
        service.start()
        service.wait_started(bluez)
        back = ctl.wait_output(rf'{STAMP} -- the service is on the bus\n', start=gone.end())
        ui.call('setPower', True)
        ctl.wait_output(rf'{STAMP} PowerStateChanged on\n', start=back.end())
        ctl.interrupt(signal.SIGTERM)
        assert ctl.wait() == 0


# --------------------------------------------------------------------------- pair

def prompts(ctl, pattern):
    return len(re.findall(pattern, ctl.out))


def answer_at_prompts(ctl, prompt, lines):
    """Type each line at its own prompt, as a person does (a terminal drops what is typed early)."""
    for number, line in enumerate(lines, 1):
        ctl.wait_output(prompt, count=number)
        ctl.write(line + '\n')


@pytest.mark.parametrize('request_args, typed, reply, said', [
    (('RequestConfirmation', PHONE_PATH, 123456), ['y'], (True, [True]), 'Accepted.'),
    (('RequestConfirmation', PHONE_PATH, 7), [' YES '], (True, [True]), 'Accepted.'),
    (('RequestConfirmation', PHONE_PATH, 123456), ['n'], (False, None), 'Refused.'),
    (('RequestConfirmation', PHONE_PATH, 123456), ['maybe', '', 'no'], (False, None), 'Refused.'),
    (('RequestPinCode', PHONE_PATH), ['1234'], (True, ['1234']), 'PIN sent.'),
    (('RequestPinCode', PHONE_PATH), ['ÄÖ 1234'], (True, ['ÄÖ 1234']), 'PIN sent.'),
    (('RequestPinCode', PHONE_PATH), ['12345678901234567', '1234567890123456'],
     (True, ['1234567890123456']), 'PIN sent.'),
    (('RequestPinCode', PHONE_PATH), ['ÄÖÜäöü12345', 'ÄÖÜäöü1234'], (True, ['ÄÖÜäöü1234']), 'PIN sent.'),
    (('RequestPinCode', PHONE_PATH), [''], (False, None), 'Refused.'),
], ids=['yes', 'yes in capitals', 'no', 'asked until clear', 'pin', 'utf-8 pin', '16 is the most',
        '16 bytes is the most', 'empty refuses'])
def test_pair_asks_at_the_terminal(service, bluez, request_args, typed, reply, said):
    with Ctl('pair', stdin='pty') as ctl:
        ctl.wait_output(WAITING)
        call = bluez.call_agent(*request_args)
        if request_args[0] == 'RequestConfirmation':
            prompt = CONFIRM_PROMPT.format(f'{request_args[2]:06d}')
        else:
            prompt = PIN_PROMPT
        answer_at_prompts(ctl, prompt, typed)
        got = bluez.wait_agent_reply(call)
        assert (got.ok, got.values if got.ok else got.error_name) == (reply[0], reply[1] if reply[0] else harness.REJECTED)
        ctl.wait_output(re.escape(said))
        assert prompts(ctl, prompt) == len(typed), ctl.out
        ctl.interrupt()
        assert ctl.wait() == 0
        assert len(bluez.replies[call]) == 1


def test_keys_typed_before_the_question_do_not_answer_it(service, bluez, ui):
    with Ctl('pair', stdin='pty') as ctl:
        ctl.wait_output(WAITING)
        ctl.write('y\n')
        call = bluez.call_agent('RequestConfirmation', PHONE_PATH, 123456)
        ctl.wait_output(CONFIRM_PROMPT.format('123456'))
        ui.barrier()
        bluez.mock('GetAgents')
        assert bluez.agent_replies(call) == []
        ctl.write('n\n')
        assert bluez.wait_agent_reply(call).error_name == harness.REJECTED


def test_piped_answers_are_taken_in_order(service, bluez):
    # A test rig may write its answers ahead: a pipe keeps them for the questions to come.
    with Ctl('pair') as ctl:
        ctl.write('y\n4321\n')
        ctl.wait_output(WAITING)
        first = bluez.call_agent('RequestConfirmation', PHONE_PATH, 1)
        assert bluez.wait_agent_reply(first).values == [True]
        second = bluez.call_agent('RequestPinCode', PHONE_PATH)
        assert bluez.wait_agent_reply(second).values == ['4321']
        ctl.close_input()
        assert ctl.wait() == 0


@pytest.mark.parametrize('stdin', ['null', 'pty'])
def test_pair_with_yes_accepts_every_confirmation(service, bluez, stdin):
    with Ctl('pair', '--yes', stdin=stdin) as ctl:
        ctl.wait_output(r'Accepting every passkey confirmation without asking \(--yes\)\.\n' + WAITING)
        for passkey in (123456, 5):
            call = bluez.call_agent('RequestConfirmation', PHONE_PATH, passkey)
            assert bluez.wait_agent_reply(call).values == [True]
            ctl.wait_output(f'Passkey {passkey:06d} from {PHONE}: accepted without asking.')
        ctl.interrupt()
        assert ctl.wait() == 0
        assert 'withdrawn' not in ctl.out


def test_pair_with_yes_still_asks_for_a_pin(service, bluez):
    with Ctl('pair', '-y', stdin='pty') as ctl:
        ctl.wait_output(WAITING)
        call = bluez.call_agent('RequestPinCode', PHONE_PATH)
        answer_at_prompts(ctl, PIN_PROMPT, ['0000'])
        assert bluez.wait_agent_reply(call).values == ['0000']


def test_pair_with_yes_and_no_input_refuses_a_pin_and_goes_on(service, bluez):
    with Ctl('pair', '--yes', stdin='null') as ctl:
        ctl.wait_output(WAITING)
        pin = bluez.call_agent('RequestPinCode', PHONE_PATH)
        assert bluez.wait_agent_reply(pin).error_name == harness.REJECTED
        ctl.wait_output('End of input: the request is refused.')
        confirmation = bluez.call_agent('RequestConfirmation', PHONE_PATH, 9)
        assert bluez.wait_agent_reply(confirmation).values == [True]
        ctl.interrupt()
        assert ctl.wait() == 0


@pytest.mark.parametrize('stdin, end, said', [
    ('pty', lambda ctl: ctl.close_input(), 'End of input: the request is refused.'),
    ('pipe', lambda ctl: ctl.close_input(), 'End of input: the request is refused.'),
    ('pty', lambda ctl: ctl.interrupt(signal.SIGINT), 'Interrupted: the request is refused.'),
    ('pty', lambda ctl: ctl.interrupt(signal.SIGTERM), 'Interrupted: the request is refused.'),
    ('pty', lambda ctl: ctl.interrupt(signal.SIGHUP), 'Interrupted: the request is refused.'),
], ids=['end of terminal input', 'end of piped input', 'SIGINT', 'SIGTERM', 'SIGHUP'])
@pytest.mark.parametrize('request_args', [('RequestConfirmation', PHONE_PATH, 1), ('RequestPinCode', PHONE_PATH)],
                         ids=['confirmation', 'pin'])
def test_an_open_request_is_refused_when_pair_ends(service, bluez, stdin, end, said, request_args):
    with Ctl('pair', stdin=stdin) as ctl:
        ctl.wait_output(WAITING)
        call = bluez.call_agent(*request_args)
        ctl.wait_output(r'\? \[y/n\] $|refuses\): $')
        end(ctl)
        assert ctl.wait() == 0
        assert bluez.wait_agent_reply(call).error_name == harness.REJECTED
        assert said in ctl.out
        assert len(bluez.replies[call]) == 1


@pytest.mark.parametrize('bluez, request_args, prompt', [
    ({'devices': [{'address': PHONE, 'alias': 'Phone'}]}, ('RequestConfirmation', PHONE_PATH, 42),
     f'Pairing request from "Phone" ({PHONE}): does the device show the passkey 000042? [y/n] '),
    ({'devices': [{'address': PHONE, 'alias': 'Anna\x1b[2J "x"'}]}, ('RequestPinCode', PHONE_PATH),
     f'PIN request from "Anna\\x1b[2J \\"x\\"" ({PHONE}): PIN for the device (1 to 16 characters; '
     'an empty line refuses): '),
    ({}, ('RequestConfirmation', PHONE_PATH, 7),
     f'Pairing request from {PHONE}: does the device show the passkey 000007? [y/n] '),
], indirect=['bluez'], ids=['alias and address', 'alias escaped', 'device unknown to BlueZ'])
def test_pair_names_the_device_that_asks(service, bluez, request_args, prompt):
    with Ctl('pair', stdin='pty') as ctl:
        ctl.wait_output(WAITING)
        bluez.call_agent(*request_args)
        ctl.wait_output(re.escape(prompt) + '$')


def test_pair_asks_about_a_request_open_before_it_began(service, bluez):
    call = bluez.call_agent('RequestConfirmation', PHONE_PATH, 31)
    with Ctl('pair', stdin='pty') as ctl:
        answer_at_prompts(ctl, CONFIRM_PROMPT.format('000031'), ['y'])
        assert bluez.wait_agent_reply(call).values == [True]
        ctl.wait_output('Accepted.')
        ctl.interrupt()
        assert ctl.wait() == 0
        assert prompts(ctl, CONFIRM_PROMPT.format('000031')) == 1


def other_answers_by_id(service, bluez, bus, ui):
    other = harness.requests_ui(bus)
    try:
        other.call('Accept', dbus.UInt32(other.call('GetOpenRequest')[0]))
        return other.unique_name
    finally:
        other.close()


# The end of a request, told by the service, withdraws its question; a key typed after it
# answers nothing.
@pytest.mark.parametrize('end, said, answers', [
    (lambda service, bluez, bus, ui: bluez.call_agent('Cancel'),
     'Cancelled by the device or by BlueZ: the question is withdrawn.', 0),
    (lambda service, bluez, bus, ui: f'by {other_answers_by_id(service, bluez, bus, ui)}',
     'Answered elsewhere ({}): the question is withdrawn.', 1),
    (lambda service, bluez, bus, ui: ui.call('userConfirmation', False) or f'by {ui.unique_name}',
     'Answered elsewhere ({}): the question is withdrawn.', 1),
    (lambda service, bluez, bus, ui: bluez.call_agent('RequestPinCode', PHONE_PATH),
     'A new request takes the place of that one.', 0),
    (lambda service, bluez, bus, ui: bluez.restart(),
     'BlueZ left the bus: the question is withdrawn.', None),
], ids=['cancelled', 'answered by id elsewhere', 'answered through the agent interface', 'replaced', 'BlueZ gone'])
def test_pair_withdraws_a_request_that_has_ended(service, bluez, bus, ui, end, said, answers):
    with Ctl('pair', stdin='pty') as ctl:
        ctl.wait_output(WAITING)
        call = bluez.call_agent('RequestConfirmation', PHONE_PATH, 5)
        prompt = ctl.wait_output(CONFIRM_PROMPT.format('000005') + '$')
        told = end(service, bluez, bus, ui)
        ctl.wait_output(re.escape('\n' + said.format(told)) + '\n', start=prompt.start())
        ctl.write('y\n')
        ctl.interrupt()
        assert ctl.wait() == 0
        assert 'Accepted.' not in ctl.out
        if answers is not None:
            ui.barrier()
            bluez.mock('GetAgents')   # a round trip through the fake: its replies are in
            assert len(bluez.agent_replies(call)) == answers


def test_pair_forgets_a_request_whose_service_left(service, bluez):
    with Ctl('pair', stdin='pty') as ctl:
        ctl.wait_output(WAITING)
        bluez.call_agent('RequestConfirmation', PHONE_PATH, 1)
        ctl.wait_output(CONFIRM_PROMPT.format('000001'))
        service.stop()
        ctl.wait_output('The service left the bus, and its request with it.')
        ctl.write('y\n')   # nobody asks any more: nothing is sent
        ctl.interrupt()
        assert ctl.wait() == 0
        assert ctl.err == ''


# --------------------------------------------------------------------------- options anywhere

@pytest.mark.parametrize('args, shown', [
    (['--timeout', '2', 'devices'], f'ALIAS  ADDRESS\nPhone  {PHONE}\n'),
    (['devices', '--timeout=2'], f'ALIAS  ADDRESS\nPhone  {PHONE}\n'),
    (['--no-legend', 'devices'], f'Phone  {PHONE}\n'),
    (['devices', '--no-legend', '--timeout', '2'], f'Phone  {PHONE}\n'),
    (['--json', 'power'], '{"powered":true}\n'),
    (['power', '--', 'on'], ''),
], ids=['timeout first', 'timeout joined', 'no legend first', 'no legend and timeout', 'json first',
        'end of options'])
@pytest.mark.bluez(devices=[{'address': PHONE, 'alias': 'Phone', 'paired': True}])
def test_options_anywhere(service, bluez, args, shown):
    assert run(*args) == (0, shown, '')


# --------------------------------------------------------------------------- display width

@pytest.mark.parametrize('bluez, table', [
    ({'devices': [{'address': PHONE, 'alias': '打印机', 'paired': True},
                  {'address': TABLET, 'alias': 'Tablet', 'paired': True}]},
     f'ALIAS   ADDRESS\nTablet  {TABLET}\n打印机  {PHONE}\n'),
    ({'devices': [{'address': PHONE, 'alias': 'Cafe\u0301 ｐｈｏｎｅ', 'paired': True},
                  {'address': TABLET, 'alias': 'x', 'paired': True}]},
     f'ALIAS            ADDRESS\nCafe\u0301 ｐｈｏｎｅ  {PHONE}\nx                {TABLET}\n'),
], indirect=['bluez'], ids=['wide', 'combining and fullwidth'])
def test_columns_line_up_by_display_width(service, bluez, table):
    assert run('devices') == (0, table, '')


# --------------------------------------------------------------------------- status

def bus_pid(ui, unique_name):
    return int(ui.conn.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
                                     'GetConnectionUnixProcessID', 's', [unique_name]))


@pytest.mark.parametrize('args, expected', [
    (['status'], 'Service: com.sotrel.BluetoothAgent, on the bus as {name}, process {pid}\n'
                 'Power: on\nALIAS   ADDRESS\nphone   {phone}\nTablet  {tablet}\n'),
    (['status', '--no-legend'], 'Service: com.sotrel.BluetoothAgent, on the bus as {name}, process {pid}\n'
                                'Power: on\nphone   {phone}\nTablet  {tablet}\n'),
    (['--json', 'status'], None),
], ids=['text', 'no legend', 'json'])
@pytest.mark.bluez(devices=[{'address': PHONE, 'alias': 'phone', 'paired': True},
                            {'address': TABLET, 'alias': 'Tablet', 'paired': True},
                            {'address': LAPTOP, 'alias': 'Laptop', 'paired': False}])
def test_status_of_a_running_service(service, bluez, ui, args, expected):
    status, out, err = run(*args)
    assert (status, err) == (0, '')
    name, pid = service.unique_name, bus_pid(ui, service.unique_name)
    if expected is not None:
        assert out == expected.format(name=name, pid=pid, phone=PHONE, tablet=TABLET)
    else:
        assert out.count('\n') == 1
        assert json.loads(out) == {
            'name': harness.SERVICE_NAME, 'service': 'present', 'unique_name': name, 'pid': pid,
            'powered': True, 'devices': [{'alias': 'phone', 'address': PHONE},
                                         {'alias': 'Tablet', 'address': TABLET}]}


@pytest.mark.parametrize('args, out', [
    (['status'], 'Service: com.sotrel.BluetoothAgent, not on the bus\n'),
    (['status', '--json'], '{"name":"com.sotrel.BluetoothAgent","service":"absent"}\n'),
])
def test_status_of_a_service_not_on_the_bus_exits_with_1(bus, args, out):
    assert run(*args) == (1, out, '')


@pytest.mark.bluez(devices=[])
def test_status_with_nothing_paired(service, bluez, ui):
    bluez.update_properties(ADAPTER, ADAPTER_IFACE, {'Powered': dbus.Boolean(False)})
    status, out, err = run('status')
    assert (status, err) == (0, '')
    assert out.splitlines()[1:] == ['Power: off', 'No paired devices.']


# --------------------------------------------------------------------------- JSON

@pytest.mark.parametrize('bluez, powered, args, expected', [
    ({}, True, ['power', '--json'], {'powered': True}),
    ({}, False, ['power', '--json'], {'powered': False}),
    ({}, False, ['power', 'on', '--json'], {'powered': True}),
    ({'devices': []}, True, ['devices', '--json'], {'devices': []}),
    ({'devices': [{'address': PHONE, 'alias': 'Anna\x1b[2J\u202e', 'paired': True},
                  {'address': TABLET, 'alias': 'Tablet', 'paired': True}]}, True, ['devices', '--json'],
     {'devices': [{'alias': 'Anna\x1b[2J\u202e', 'address': PHONE}, {'alias': 'Tablet', 'address': TABLET}]}),
], indirect=['bluez'], ids=['on', 'off', 'switched', 'no devices', 'devices'])
def test_json_is_one_object(service, bluez, powered, args, expected):
    bluez.update_properties(ADAPTER, ADAPTER_IFACE, {'Powered': dbus.Boolean(powered)})
    status, out, err = run(*args)
    assert (status, err) == (0, '')
    assert out.count('\n') == 1
    assert json.loads(out) == expected
    assert out.isascii()   # nothing raw for a terminal: \u escapes in JSON text


@pytest.mark.parametrize('trigger, fields', [
    (lambda s, b, ui: ui.call('setPower', False), {'signal': 'PowerStateChanged', 'powered': False}),
    (lambda s, b, ui: b.call(PHONE_PATH, harness.DEVICE_IFACE, 'Connect'),
     {'signal': 'ConnectionStatus', 'device': 'Phone', 'connected': True}),
    (lambda s, b, ui: ui.call('getDevices'),
     {'signal': 'BluetoothDevices', 'devices': [{'alias': 'Phone', 'address': PHONE}]}),
    (lambda s, b, ui: b.call_agent('RequestConfirmation', PHONE_PATH, 42),
     {'signal': 'RequestUserConfirmation', 'passkey': 42}),
    (lambda s, b, ui: b.call_agent('RequestPinCode', PHONE_PATH), {'signal': 'RequestUserPin'}),
    (lambda s, b, ui: s.receive('report.pdf', b'%PDF-1.4\n'), {'signal': 'TransferComplete', 'file': 'report.pdf'}),
    (lambda s, b, ui: s.stop(), {'service': 'absent'}),
], ids=['power', 'connected', 'device list', 'confirmation', 'pin', 'transfer', 'service gone'])
@pytest.mark.bluez(devices=[{'address': PHONE, 'alias': 'Phone', 'paired': True}])
@pytest.mark.service(ready='watch')
def test_monitor_json_is_one_object_a_line(service, bluez, ui, trigger, fields):
    with Ctl('monitor', '--json', stdin='null') as ctl:
        first = ctl.wait_output(r'(.*)\n')
        trigger(service, bluez, ui)
        shown = ctl.wait_output(r'(.*)\n', start=first.end())
        ctl.interrupt()
        assert ctl.wait() == 0
        lines = [json.loads(line) for line in (first.group(1), shown.group(1))]
        assert [set(line) - {'time'} for line in lines] == [{'service'}, set(fields)]
        assert {k: v for k, v in lines[0].items() if k != 'time'} == {'service': 'present'}
        assert {k: v for k, v in lines[1].items() if k != 'time'} == fields
        assert all(re.fullmatch(STAMP, line['time']) for line in lines)
        # A request's start on the pairing requests' interface may follow its signal here.
        rest = [json.loads(line)['signal'] for line in ctl.out[shown.end():].splitlines()]
        assert set(rest) <= {'RequestStarted'} and ctl.err == ''


# --------------------------------------------------------------------------- monitor waits

@pytest.mark.parametrize('args, waiting, back', [
    (['monitor'], r'-- waiting for com\.sotrel\.BluetoothAgent to come on the bus; Ctrl-C ends\n',
     rf'{STAMP} -- the service is on the bus\n'),
    (['monitor', '--json'], rf'{{"service":"absent","time":"{STAMP}"}}\n',
     rf'{{"service":"present","time":"{STAMP}"}}\n'),
], ids=['text', 'json'])
@pytest.mark.service(start=False)
def test_monitor_waits_for_the_service(service, bluez, ui, args, waiting, back):
    with Ctl(*args, stdin='null') as ctl:
        said = ctl.wait_output(waiting)
        service.start()
        service.wait_started(bluez)
        came = ctl.wait_output(back, start=said.end())
        ui.call('setPower', True)
        ctl.wait_output(r'PowerStateChanged', start=came.end())
        ctl.interrupt()
        assert ctl.wait() == 0
        assert ctl.err == ''
        assert len(re.findall(waiting, ctl.out)) == 1
