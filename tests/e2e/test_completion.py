"""Bash completion of sotrel-agent-ctl, as installed, run by bash itself."""

import os
import re
import shlex
import shutil
import subprocess
import tempfile

import pytest

import harness
from ctl import ctl_binary, run
from test_policy import cache_value, install_component

PHONE = '00:11:22:33:44:55'
TABLET = 'AA:BB:CC:DD:EE:01'
COMMANDS = ['status', 'power', 'discoverable', 'devices', 'forget', 'monitor', 'pair']


@pytest.fixture(scope='module')
def completion():
    """The completion file as `cmake --install` puts it, and a PATH whose sotrel-agent-ctl is this build's."""
    prefix = tempfile.mkdtemp(prefix='sbcomp', dir='/tmp')
    try:
        install_component('completion', prefix)
        directory = cache_value('SOTREL_BASH_COMPLETION_DIR')
        path = os.path.join(prefix, directory, 'sotrel-agent-ctl')
        assert os.listdir(os.path.dirname(path)) == ['sotrel-agent-ctl']
        bindir = os.path.join(prefix, 'bin')
        os.makedirs(bindir)
        wrapper = os.path.join(bindir, 'sotrel-agent-ctl')
        with open(wrapper, 'w', encoding='utf-8') as f:
            f.write('#!/bin/sh\nexec ' + shlex.join(harness.emulated([ctl_binary()])) + ' "$@"\n')
        os.chmod(wrapper, 0o755)
        yield path, bindir
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


def complete(completion, line, bus_address='unix:path=/nonexistent'):
    """What bash offers at the end of line, with the completion that the file registers."""
    path, bindir = completion
    script = (f'source {shlex.quote(path)}\n'
              'spec=$(complete -p sotrel-agent-ctl) || exit 3\n'
              'function=${spec#*-F }; function=${function%% *}\n'
              f'COMP_LINE={shlex.quote(line)}; COMP_POINT=${{#COMP_LINE}}\n'
              'read -r -a COMP_WORDS <<<"$COMP_LINE"; COMP_CWORD=${#COMP_WORDS[@]}\n'
              '"$function" sotrel-agent-ctl\n'
              'printf "%s\\n" "${COMPREPLY[@]}"\n')
    env = dict(os.environ, PATH=bindir + ':' + os.environ['PATH'], DBUS_SYSTEM_BUS_ADDRESS=bus_address)
    env.pop('DBUS_SESSION_BUS_ADDRESS', None)
    done = subprocess.run(['bash', '--norc', '--noprofile', '-c', script], capture_output=True, text=True,
                          env=env, timeout=harness.TIMEOUT, check=False)
    assert (done.returncode, done.stderr) == (0, '')
    return sorted(done.stdout.split())


def test_the_file_registers_a_completion_function(completion):
    done = subprocess.run(['bash', '--norc', '--noprofile', '-c', f'source {shlex.quote(completion[0])}; '
                           'complete -p sotrel-agent-ctl'], capture_output=True, text=True, timeout=60, check=False)
    assert re.fullmatch(r'complete -F \S+ sotrel-agent-ctl\n', done.stdout)


@pytest.mark.parametrize('line, offered', [
    ('sotrel-agent-ctl ', COMMANDS + ['help']),
    ('sotrel-agent-ctl de', ['devices']),
    ('sotrel-agent-ctl --timeout 2 po', ['power']),
    ('sotrel-agent-ctl --json st', ['status']),
    ('sotrel-agent-ctl power ', ['off', 'on']),
    ('sotrel-agent-ctl --json power o', ['off', 'on']),
    ('sotrel-agent-ctl discoverable of', ['off']),
    ('sotrel-agent-ctl power on ', []),
    ('sotrel-agent-ctl devices ', []),
    ('sotrel-agent-ctl --timeout ', []),
    ('sotrel-agent-ctl help f', ['forget']),
    ('sotrel-agent-ctl --', ['--help', '--json', '--no-legend', '--timeout', '--version', '--yes']),
    ('sotrel-agent-ctl pair --', ['--help', '--version', '--yes']),
    ('sotrel-agent-ctl --no-legend devices --j', ['--json']),
    ('sotrel-agent-ctl forget ', []),   # no service to ask
])
def test_commands_options_and_switches(completion, line, offered):
    assert complete(completion, line) == sorted(offered)


@pytest.mark.parametrize('command', COMMANDS)
def test_each_command_is_offered_the_options_its_help_lists(completion, command):
    status, out, _ = run(command, '--help', env={'DBUS_SYSTEM_BUS_ADDRESS': 'unix:path=/nonexistent'})
    assert status == 0
    listed = set(re.findall(r'^\s+(?:-\w, )?(--[\w-]+)', out, re.M))
    assert complete(completion, f'sotrel-agent-ctl {command} --') == sorted(listed | {'--help', '--version'})


@pytest.mark.parametrize('line, offered', [
    ('sotrel-agent-ctl forget ', [PHONE, TABLET]),
    ('sotrel-agent-ctl forget A', [TABLET]),
    # bash splits the word at its colons and replaces only the part after the last one.
    ('sotrel-agent-ctl forget 00:11:2', ['22:33:44:55']),
    ('sotrel-agent-ctl forget aa:bb', ['BB:CC:DD:EE:01']),
    ('sotrel-agent-ctl --timeout 3 forget 0A', []),
    ('sotrel-agent-ctl forget 00:11:22:33:44:55 ', []),
])
@pytest.mark.bluez(devices=[{'address': PHONE, 'alias': 'Phone of the reading room', 'paired': True},
                            {'address': TABLET, 'alias': 'Tablet', 'paired': True},
                            {'address': '0A:0B:0C:0D:0E:0F', 'alias': 'Laptop', 'paired': False}])
def test_forget_is_offered_the_paired_addresses(completion, service, bus, bluez, line, offered):
    assert complete(completion, line, bus.address) == sorted(offered)
