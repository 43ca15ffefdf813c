"""The pairing requests' interface, end to end: each request announced with its id and device
when it begins and with how it ended when it ends, answered by id; an answer for anything but
the open request refused with the reason, and nothing sent to BlueZ. Beside it the agent's
interface on /BluetoothAgent behaves as it always has."""

import dbus
import pytest

import harness

PHONE = '00:11:22:33:44:55'
DEV = harness.device_path(PHONE)
ASKS = {'confirmation': ('RequestConfirmation', (DEV, 4321)), 'pin': ('RequestPinCode', (DEV,))}
STARTED = {'confirmation': ['confirmation', PHONE, 'Phone', 4321], 'pin': ['pin', PHONE, 'Phone', 0]}
ENDED = harness.REQUEST_ENDED
NO_SUCH = harness.NO_SUCH_REQUEST
WRONG_KIND = harness.WRONG_KIND
INVALID_ARGS = 'org.freedesktop.DBus.Error.InvalidArgs'
TRUE = (True, '', ['b', True])
REJECTED = (False, harness.REJECTED, [])


@pytest.fixture
def uis(bus):
    """The user interfaces of a test: two of the pairing requests ('new', 'other'), subscribed
    before the service starts."""
    clients = {'new': harness.requests_ui(bus), 'other': harness.requests_ui(bus)}
    yield clients
    for client in clients.values():
        client.close()


class Run:
    """Plays a table row's steps; keeps the requests by name, what each answer got, and what
    BlueZ got from each held call."""

    def __init__(self, service, bluez, bus, ui, uis):
        self.service, self.bluez, self.ui, self.uis = service, bluez, ui, uis
        self.monitor = harness.Monitor(bus, service.unique_name)
        self.ids = {}                 # request name -> id
        self.calls = {}               # request name -> agent call id, of the BlueZ running now
        self.outcomes = []            # 'taken', or (error name, message) of each answer
        self.gone = []                # (BlueZ's connection, monitor messages before it left)

    def names(self):
        return {**self.ids, **{who: client.unique_name for who, client in self.uis.items()},
                'old': self.ui.unique_name}

    def request_id(self, ref):
        """A request's id: its name, 'A+1' the id after A's, or a number."""
        if isinstance(ref, int):
            return ref
        name, _, offset = ref.partition('+')
        return self.ids[name] + int(offset or 0)

    def step(self, action, *args):
        getattr(self, action)(*args)

    def ask(self, name, kind):
        method, args = ASKS[kind]
        self.calls[name] = self.bluez.call_agent(method, *args)
        started = self.uis['new'].wait_for_signal('RequestStarted').args
        assert started[1:] == STARTED[kind]
        self.ids[name] = int(started[0])
        assert self.uis['other'].wait_for_signal('RequestStarted').args == started

    def cancel(self):
        self.bluez.wait_agent_reply(self.bluez.call_agent('Cancel'))

    def restart(self):
        self.gone.append((self.bluez.unique_name, len(self.monitor.messages)))
        self.bluez.restart()
        self.calls = {}
        self.bluez.wait_for_call(harness.AGENT_MANAGER_PATH, 'RequestDefaultAgent')
        self.ui.barrier()

    def answer(self, who, method, ref, *args):
        try:
            self.uis[who].call(method, dbus.UInt32(self.request_id(ref)), *args)
            self.outcomes.append('taken')
        except dbus.exceptions.DBusException as e:
            self.outcomes.append((e.get_dbus_name(), e.get_dbus_message()))

    def old(self, method, *args):
        assert self.ui.call(method, *args) is None

    def replies(self):
        """What BlueZ got from each held call of the BlueZ running now: (ok, error, [signature,
        values...])."""
        for client in (self.ui, *self.uis.values()):
            client.barrier()
        self.bluez.mock('GetAgents')   # a round trip through the fake: its replies are in
        return {name: [(r.ok, r.error_name, [r.signature, *r.values] if r.ok else [])
                       for r in self.bluez.agent_replies(call)]
                for name, call in self.calls.items()}

    def sent_to_gone_bluez(self):
        return [m for owner, since in self.gone for m in self.monitor.messages[since:]
                if m.get_destination() == owner]


# Each row: the steps; what each answer by id got; how each request ended as both user
# interfaces of the requests saw it, with who answered ('new', 'other', 'old': the user interface
# of /BluetoothAgent); what BlueZ got from each held call; the request still open.
CASES = [
    pytest.param(
        [('ask', 'A', 'confirmation'), ('answer', 'new', 'Accept', 'A'), ('answer', 'new', 'Accept', 'A')],
        ['taken', (ENDED, 'Request {A} has ended: answered by {new}')],
        [('A', 'answered', 'new')], {'A': [TRUE]}, None, id='answered by id'),
    pytest.param(
        [('ask', 'A', 'pin'), ('answer', 'new', 'SupplyPin', 'A', 'ÄÖ 12')],
        ['taken'], [('A', 'answered', 'new')], {'A': [(True, '', ['s', 'ÄÖ 12'])]}, None,
        id='pin by id'),
    pytest.param(
        [('ask', 'A', 'pin'), ('answer', 'new', 'Refuse', 'A')],
        ['taken'], [('A', 'answered', 'new')], {'A': [REJECTED]}, None, id='refused by id'),
    pytest.param(
        [('ask', 'A', 'confirmation'), ('cancel',), ('ask', 'B', 'confirmation'),
         ('answer', 'new', 'Accept', 'A')],
        [(ENDED, 'Request {A} has ended: cancelled by BlueZ')],
        [('A', 'cancelled', '')], {'A': [], 'B': []}, 'B', id='stale id after a Cancel'),
    pytest.param(
        [('ask', 'A', 'confirmation'), ('ask', 'B', 'pin'), ('answer', 'new', 'Accept', 'A'),
         ('answer', 'new', 'Refuse', 'A')],
        [(ENDED, 'Request {A} has ended: replaced by request {B}')] * 2,
        [('A', 'replaced', '')], {'A': [], 'B': []}, 'B', id='stale id after a replacing request'),
    pytest.param(
        [('ask', 'A', 'confirmation'), ('restart',), ('answer', 'new', 'Accept', 'A'),
         ('ask', 'B', 'confirmation'), ('answer', 'new', 'Accept', 'B')],
        [(ENDED, 'Request {A} has ended: BlueZ left the bus'), 'taken'],
        [('A', 'bluez-gone', ''), ('B', 'answered', 'new')], {'B': [TRUE]}, None,
        id='BlueZ restarting with a request open'),
    pytest.param(
        [('ask', 'A', 'confirmation'), ('answer', 'new', 'Accept', 'A'), ('answer', 'other', 'Refuse', 'A')],
        ['taken', (ENDED, 'Request {A} has ended: answered by {new}')],
        [('A', 'answered', 'new')], {'A': [TRUE]}, None, id='two user interfaces answer one request'),
    pytest.param(
        [('ask', 'A', 'confirmation'), ('old', 'userConfirmation', True), ('answer', 'new', 'Refuse', 'A')],
        [(ENDED, 'Request {A} has ended: answered by {old}')],
        [('A', 'answered', 'old')], {'A': [TRUE]}, None, id='the old interface answers first'),
    # The agent's interface keeps its ways: a second answer goes to the same held call.
    pytest.param(
        [('ask', 'A', 'confirmation'), ('answer', 'new', 'Refuse', 'A'), ('old', 'userConfirmation', True)],
        ['taken'], [('A', 'answered', 'new')], {'A': [REJECTED, TRUE]}, None,
        id='the old interface answers after'),
    pytest.param(
        [('ask', 'A', 'pin'), ('answer', 'new', 'Accept', 'A'), ('answer', 'new', 'SupplyPin', 'A', ''),
         ('answer', 'new', 'SupplyPin', 'A', '12345678901234567'), ('ask', 'B', 'confirmation'),
         ('answer', 'other', 'SupplyPin', 'B', '0000'), ('answer', 'other', 'SupplyPin', 'A', '')],
        [(WRONG_KIND, 'Request {A} asks for a PIN: answer with SupplyPin or Refuse'),
         (INVALID_ARGS, 'A PIN has 1 to 16 bytes in UTF-8, not 0: request {A} stays open'),
         (INVALID_ARGS, 'A PIN has 1 to 16 bytes in UTF-8, not 17: request {A} stays open'),
         (WRONG_KIND, 'Request {B} asks for a confirmation: answer with Accept or Refuse'),
         (ENDED, 'Request {A} has ended: replaced by request {B}')],
        [('A', 'replaced', '')], {'A': [], 'B': []}, 'B', id='answers of the wrong kind'),
    pytest.param(
        [('ask', 'A', 'confirmation'), ('answer', 'new', 'Accept', 'A+1'), ('answer', 'new', 'Refuse', 0)],
        [(NO_SUCH, 'There has been no request {A+1}'), (NO_SUCH, 'There has been no request 0')],
        [], {'A': []}, 'A', id='ids never given'),
]


@pytest.mark.parametrize('steps, outcomes, ends, replies, still_open', CASES)
@pytest.mark.bluez(devices=[{'address': PHONE, 'alias': 'Phone'}])
def test_requests_answered_by_id(uis, service, bluez, bus, ui, steps, outcomes, ends, replies, still_open):
    run = Run(service, bluez, bus, ui, uis)
    for step in steps:
        run.step(*step)
    names = run.names()
    names['A+1'] = names['A'] + 1
    assert run.outcomes == [o if o == 'taken' else (o[0], o[1].format(**names)) for o in outcomes]
    assert run.replies() == replies
    for client in uis.values():
        assert [s.args for s in client.take_signals('RequestEnded')] == \
            [[names[r], how, names[by] if by else ''] for r, how, by in ends]
        client.assert_no_signal('RequestStarted')
    open_request = [int(v) if i in (0, 4) else str(v) for i, v in enumerate(uis['new'].call('GetOpenRequest'))]
    if still_open:
        kind = next(step[2] for step in steps if step[:2] == ('ask', still_open))
        assert open_request == [names[still_open], *STARTED[kind]]
    else:
        assert open_request == [0, '', '', '', 0]
    assert run.sent_to_gone_bluez() == []
    # The agent's interface told of every request, as it always has.
    asked = [s for s in ui.signals if s.name.startswith('RequestUser')]
    assert len(asked) == sum(1 for step in steps if step[0] == 'ask')


# An answer of the agent's interface that comes while no request is open goes to the last held
# call, as it always has, and never to a request that comes after it.
@pytest.mark.parametrize('close, replies_of_a', [
    ([('answer', 'new', 'Accept', 'A')], [TRUE, TRUE]),
    ([('old', 'userConfirmation', False)], [REJECTED, TRUE]),
    ([('cancel',)], [TRUE]),
    ([('ask', 'R', 'confirmation'), ('cancel',)], []),
    ([('restart',)], None),
], ids=['answered by id', 'answered through the agent interface', 'cancelled', 'replaced, then cancelled',
        'BlueZ gone'])
@pytest.mark.bluez(devices=[{'address': PHONE, 'alias': 'Phone'}])
def test_an_old_answer_with_no_request_open_reaches_no_later_request(uis, service, bluez, bus, ui, close,
                                                                     replies_of_a):
    run = Run(service, bluez, bus, ui, uis)
    run.step('ask', 'A', 'confirmation')
    for step in close:
        run.step(*step)
    assert uis['new'].call('GetOpenRequest')[0] == 0
    run.old('userConfirmation', True)
    run.step('ask', 'C', 'confirmation')
    replies = run.replies()
    assert replies.pop('C') == []
    if replies_of_a is not None:
        assert replies.pop('A') == replies_of_a
    assert all(got == [TRUE] for got in replies.values())   # the replacing request, if any
    assert uis['new'].call('GetOpenRequest')[0] == run.ids['C']
    assert run.sent_to_gone_bluez() == []




def remove(bluez):
    bluez.call(harness.ADAPTER_PATH, harness.ADAPTER_IFACE, 'RemoveDevice', 'o', DEV)


# The device is named as BlueZ last told the service, with no call to BlueZ during the request.
@pytest.mark.parametrize('change, alias', [
    (lambda bluez: None, 'Phone'),
    (lambda bluez: bluez.update_properties(DEV, harness.DEVICE_IFACE, {'Alias': "Anna's phone"}), "Anna's phone"),
    (remove, ''),
    (lambda bluez: (remove(bluez), bluez.add_device(PHONE, 'Phone again')), 'Phone again'),
], ids=['known at start', 'renamed', 'gone', 'announced later'])
@pytest.mark.bluez(devices=[{'address': PHONE, 'alias': 'Phone'}])
def test_a_request_names_the_device_as_bluez_last_told(uis, service, bluez, ui, change, alias):
    change(bluez)
    ui.barrier()
    bluez.mock('GetAgents')   # a round trip through the fake: the calls so far are in
    start = len(bluez.method_calls)
    bluez.call_agent('RequestConfirmation', DEV, 1)
    assert uis['new'].wait_for_signal('RequestStarted').args[1:] == ['confirmation', PHONE, alias, 1]
    bluez.mock('GetAgents')
    assert [c for c in bluez.method_calls[start:] if c.path == DEV] == []
