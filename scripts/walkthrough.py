#!/usr/bin/python3
"""Walks through the service's main job against a simulated BlueZ, printing each step.

A private system bus, the simulated BlueZ and the service (as built, in its own mount
namespace) are started; this script then plays BlueZ and the embosser's user interface.
"""

import os
import socket
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'e2e'))

import dbus  # noqa: E402

import bench  # noqa: E402

PHONE = '5C:F3:70:8A:21:0E'


def step(text):
    print(f'* {text}', flush=True)


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else bench.agent_binary()
    workdir = bench.make_workdir()
    bus = bench.Bus(workdir).start()
    os.environ['DBUS_SYSTEM_BUS_ADDRESS'] = bus.address
    bluez = ui = service = None
    try:
        step(f'private system bus at {bus.address}')
        bluez = bench.FakeBluez(bus, workdir, powered=False).start()
        step('simulated BlueZ is up: adapter /org/bluez/hci0, powered off')
        ui = bench.UiClient(bus)
        service = bench.Service(binary, bus, workdir, hostname=socket.gethostname() + '\n')
        service.start().wait_started(bluez)
        service.wait_for_watch()
        powered = bluez.property(bench.ADAPTER_PATH, bench.ADAPTER_IFACE, 'Powered')
        alias = bluez.property(bench.ADAPTER_PATH, bench.ADAPTER_IFACE, 'Alias')
        step(f'service started as {service.unique_name}: adapter powered={bool(powered)}, alias "{alias}", '
             f'registered as default agent {bluez.agents()[0][2]}')

        # Pairing with passkey confirmation.
        device = bench.device_path(PHONE)
        call = bluez.call_agent('RequestConfirmation', device, 482913)
        step(f'BlueZ asks the agent: RequestConfirmation({device}, 482913)')
        signal = ui.wait_for_signal('RequestUserConfirmation')
        step(f'user interface is asked: RequestUserConfirmation({signal.args[0]})')
        ui.call('userConfirmation', True)
        step('user interface answers: userConfirmation(true)')
        reply = bluez.wait_agent_reply(call)
        step(f'BlueZ gets its reply: {"ok " + str([bool(v) for v in reply.values]) if reply.ok else reply.error_name}')

        # One power switch.
        ui.call('setPower', False)
        step(f'user interface switches the radio off: PowerStateChanged({bool(ui.wait_for_signal("PowerStateChanged").args[0])})')
        step(f'getPower() = {bool(ui.call("getPower"))}')
        ui.call('setPower', True)
        step(f'and on again: PowerStateChanged({bool(ui.wait_for_signal("PowerStateChanged").args[0])}), '
             f'getPower() = {bool(ui.call("getPower"))}')

        # A phone appears, pairs, connects and disconnects.
        path = bluez.add_device(PHONE, 'Anna\'s phone')
        status = ui.wait_for_signal('ConnectionStatus')
        step(f'a phone appears at {path}: ConnectionStatus("{status.args[0]}", {bool(status.args[1])})')
        bluez.pair_device(PHONE)
        step('BlueZ pairs with it')
        for connected in (True, False):
            bluez.update_properties(path, bench.DEVICE_IFACE, {'Connected': dbus.Boolean(connected)})
            status = ui.wait_for_signal('ConnectionStatus')
            step(f'the phone {"connects" if connected else "disconnects"}: '
                 f'ConnectionStatus("{status.args[0]}", {bool(status.args[1])})')
        ui.call('getDevices')
        devices = ui.wait_for_signal('BluetoothDevices').args[0]
        step('user interface lists the paired devices: '
             + ', '.join(f'"{name}" {address}' for name, address in devices.items()))

        # A document is received and reaches the print spool.
        received = os.path.join(service.obex, 'letter.brf')
        with open(received, 'wb') as f:
            f.write(b'  ,DE> ,ANNA1\n')
        step('the OBEX server writes letter.brf into /var/spool/lp/obex')
        done = ui.wait_for_signal('TransferComplete')
        spooled = [n for n in os.listdir(service.www) if not n.startswith('.')]
        step(f'TransferComplete("{done.args[0]}"); the print spool holds {spooled}; '
             f'receive directory: {os.listdir(service.obex)}')
        step('done')
        return 0
    finally:
        for part in (service, ui, bluez):
            if part is not None:
                part.close()
        bus.stop()
        bench.remove_workdir(workdir)


if __name__ == '__main__':
    sys.exit(main())
