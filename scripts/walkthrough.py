#!/usr/bin/python3
"""Walks through the service's main job against a simulated BlueZ, printing each step.

A private system bus, the simulated BlueZ and the service (as installed, in its own mount
namespace, given the notification socket and journal that systemd would give it) are started;
this script then plays BlueZ and the OBEX server, and drives the service with sotrel-agent-ctl,
as a technician would, showing what the client prints and what systemd and the journal get.
"""

import os
import re
import socket
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'e2e'))

import dbus  # noqa: E402

import harness  # noqa: E402
import ctl  # noqa: E402

PHONE = '5C:F3:70:8A:21:0E'
PRIORITIES = ('emerg', 'alert', 'crit', 'err', 'warning', 'notice', 'info', 'debug')


def step(text):
    print(f'* {text}', flush=True)


def shown(text, who=''):
    for line in text.rstrip('\n').splitlines():
        print(f'    {who:>7} | {line}', flush=True)


def journal_lines(journal, seen):
    """The journal entries after the first seen, as 'priority: message'; and how many there are."""
    entries = journal.drain()
    return [f'{PRIORITIES[int(e["PRIORITY"])]}: {e["MESSAGE"].split(chr(9), 2)[2]}' for e in entries[seen:]], len(entries)


def run(*args):
    """Run the client to its end, showing its command line, output and exit status."""
    print(f'  $ sotrel-agent-ctl {" ".join(args)}', flush=True)
    status, out, err = ctl.run(*args, stdin='null')
    shown(out + err)
    if status != 0:
        raise SystemExit(f'sotrel-agent-ctl {" ".join(args)} exited with {status}')


class Monitor:
    """sotrel-agent-ctl monitor, running through the whole walk; shows each new line."""

    def __init__(self):
        print('  $ sotrel-agent-ctl monitor &', flush=True)
        self.client = ctl.Ctl('monitor', stdin='null')
        self.seen = self.client.wait_output(r'Ctrl-C ends\n').end()
        shown(self.client.out, 'monitor')

    def expect(self, pattern):
        found = self.client.wait_output(rf'{ctl.STAMP} {pattern}.*\n', start=self.seen)
        shown(self.client.out[self.seen:found.end()], 'monitor')
        self.seen = found.end()

    def close(self):
        self.client.interrupt()
        self.client.wait()
        self.client.close()


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else harness.agent_binary()
    workdir = harness.make_workdir()
    bus = harness.Bus(workdir).start()
    os.environ['DBUS_SYSTEM_BUS_ADDRESS'] = bus.address
    bluez = service = monitor = journal = None
    try:
        step(f'private system bus at {bus.address}')
        bluez = harness.FakeBluez(bus, workdir, powered=False).start()
        step('simulated BlueZ is up: adapter /org/bluez/hci0, powered off')
        # As systemd starts the unit: a notification socket (Type=notify) and the journal.
        journal = harness.JournalSocket(os.path.join(workdir, 'journal', 'socket'))
        service = harness.Service(binary, bus, workdir, hostname=socket.gethostname() + '\n',
                                notify=True, journal_stream='stderr')
        service.start().wait_started(bluez)
        service.wait_for_watch()
        powered = bluez.property(harness.ADAPTER_PATH, harness.ADAPTER_IFACE, 'Powered')
        alias = bluez.property(harness.ADAPTER_PATH, harness.ADAPTER_IFACE, 'Alias')
        step(f'service {binary} started as {service.unique_name}: adapter powered={bool(powered)}, '
             f'alias "{alias}", registered as default agent {bluez.agents()[0][2]}')
        shown('\n'.join(service.notify.drain()), 'systemd')
        journal.wait_for(lambda e: e['MESSAGE'].endswith('registered as default agent'))
        logged, seen = journal_lines(journal, 0)
        shown('\n'.join(logged), 'journal')
        monitor = Monitor()

        # Pairing with passkey confirmation, answered at the client's prompt.
        step('a technician waits for pairing requests')
        print('  $ sotrel-agent-ctl pair', flush=True)
        with ctl.Ctl('pair', stdin='pty') as pair:
            pair.wait_output('Ctrl-C ends.\n')
            device = harness.device_path(PHONE)
            call = bluez.call_agent('RequestConfirmation', device, 4913)
            step(f'BlueZ asks the agent: RequestConfirmation({device}, 4913)')
            monitor.expect('RequestUserConfirmation')
            pair.wait_output(re.escape('[y/n] '))
            pair.write('y\n')
            reply = bluez.wait_agent_reply(call)
            pair.wait_output('Accepted.\n')
            pair.interrupt()
            pair.wait()
            shown(pair.out, 'pair')
        step(f'BlueZ gets its reply: {"ok " + str([bool(v) for v in reply.values]) if reply.ok else reply.error_name}')

        step('power off, and on again')
        run('power', 'off')
        monitor.expect('PowerStateChanged')
        run('power')
        run('power', 'on')
        monitor.expect('PowerStateChanged')
        run('discoverable', 'on')
        step(f'BlueZ: Discoverable={bool(bluez.property(harness.ADAPTER_PATH, harness.ADAPTER_IFACE, "Discoverable"))}')

        # A phone appears, pairs, connects and disconnects.
        path = bluez.add_device(PHONE, 'Anna\'s phone')
        step(f'a phone appears at {path}')
        monitor.expect('ConnectionStatus')
        bluez.pair_device(PHONE)
        step('BlueZ pairs with it, and it connects and disconnects')
        for connected in (True, False):
            bluez.update_properties(path, harness.DEVICE_IFACE, {'Connected': dbus.Boolean(connected)})
            monitor.expect('ConnectionStatus')
        run('devices')
        monitor.expect('BluetoothDevices')

        # A document is received and reaches the print spool.
        service.receive('letter.brf', b'  ,DE> ,ANNA1\n')
        step('the OBEX server writes letter.brf into /var/spool/lp/obex')
        monitor.expect('TransferComplete')
        spooled = [n for n in os.listdir(service.www) if not n.startswith('.')]
        step(f'the print spool holds {spooled}; receive directory: {os.listdir(service.obex)}')

        service.receive('setup.exe', b'MZ')
        step('the OBEX server writes setup.exe, of a type the embosser does not print')
        journal.wait_for(lambda e: e['MESSAGE'].endswith('"wrong file type"'))

        step('the phone is forgotten')
        run('forget', PHONE)
        monitor.expect('BluetoothDevices')
        run('devices')
        logged, seen = journal_lines(journal, seen)
        errors = sum(line.split(':')[0] in PRIORITIES[:4] for line in logged)
        step(f'what the journal got meanwhile: {errors} line(s) for journalctl -p err')
        shown('\n'.join(logged), 'journal')
        step('done')
        return 0
    finally:
        if monitor is not None:
            monitor.close()
        for part in (service, bluez, journal):
            if part is not None:
                part.close()
        bus.stop()
        harness.remove_workdir(workdir)


if __name__ == '__main__':
    sys.exit(main())
