"""Per-architecture figures of a build: what its Debian package ships and what the service holds idle.

For each build directory (native or cross, see scripts/cross-build.sh):
  - the package's Architecture and Depends fields (Depends from dpkg-shlibdeps), from a
    fresh Debian package of the tree for that build's architecture (scripts/build-package.sh);
  - the size of each program in the package (dh_strip strips them) and its NEEDED libraries;
  - the idle resident memory of the packaged service on the test bench: VmRSS once it
    has started, watches its receive directory and has answered an Introspect in its
    main loop (as bench/startup.py), median of a few starts.

A cross build runs under the emulator its tests use (SOTREL_EMULATOR of its ctest
environment). The process measured then is qemu-user running the service: its VmRSS
includes the emulator itself and its translated code, so it is indicative only and
is not comparable with a native figure.

Usage: /usr/bin/python3 bench/arch_figures.py [--starts N] BUILD_DIR...
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO_ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO_ROOT, 'tests', 'e2e'))

import harness  # noqa: E402  pylint: disable=wrong-import-position
import latency  # noqa: E402  pylint: disable=wrong-import-position


def test_emulator(build_dir):
    """SOTREL_EMULATOR as the build's own tests get it ('' for a native build)."""
    out = subprocess.run(['ctest', '--test-dir', build_dir, '--show-only=json-v1'], check=True,
                         capture_output=True, text=True).stdout
    for test in json.loads(out)['tests']:
        for prop in test.get('properties', []):
            if prop['name'] == 'ENVIRONMENT':
                for entry in prop['value']:
                    if entry.startswith('SOTREL_EMULATOR='):
                        return entry.split('=', 1)[1]
    raise RuntimeError(f'no test of {build_dir} sets SOTREL_EMULATOR; reconfigure it')


def build_arch(build_dir):
    """The Debian architecture of a build: its toolchain file's name (cmake/toolchains), else this machine's."""
    with open(os.path.join(build_dir, 'CMakeCache.txt'), encoding='utf-8') as f:
        for line in f:
            if line.startswith('CMAKE_TOOLCHAIN_FILE:'):
                return os.path.basename(line.split('=', 1)[1].strip()).removesuffix('.cmake')
    return subprocess.run(['dpkg', '--print-architecture'], check=True, capture_output=True,
                          text=True).stdout.strip()


def build_package(build_dir, out_dir):
    done = subprocess.run([os.path.join(REPO_ROOT, 'scripts', 'build-package.sh'), out_dir, build_arch(build_dir)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f'building the package for {build_dir} failed:\n{done.stdout}{done.stderr}')
    debs = [f for f in os.listdir(out_dir) if f.endswith('.deb') and '-dbgsym_' not in f]
    if len(debs) != 1:
        raise RuntimeError(f'expected one .deb in {out_dir}, found {debs}')
    return os.path.join(out_dir, debs[0])


def control_field(deb, name):
    return subprocess.run(['dpkg-deb', '-f', deb, name], check=True, capture_output=True,
                          text=True).stdout.strip()


def needed(path):
    out = subprocess.run(['readelf', '-d', '-W', path], check=True, capture_output=True, text=True).stdout
    return [line.split('[', 1)[1].rstrip(']') for line in out.splitlines() if '(NEEDED)' in line]


def idle_rss(binary, starts):
    """[VmRSS KiB] of each start of binary on the bench, and the program the kernel runs for it."""
    workdir = harness.make_workdir()
    bus = harness.Bus(workdir).start()
    bluez = harness.FakeBluez(bus, workdir)
    service = harness.Service(binary, bus, workdir)
    values, running = [], None
    try:
        bluez.start()
        for _ in range(starts):
            service.start().wait_started(bluez)
            service.wait_for_watch()
            service.conn.call_blocking(harness.SERVICE_NAME, harness.AGENT_PATH, latency.INTROSPECT_IFACE,
                                       'Introspect', '', (), timeout=harness.TIMEOUT)
            values.append(latency.rss_kib(service.proc.pid)['VmRSS'])
            running = os.path.basename(os.readlink(f'/proc/{service.proc.pid}/exe'))
            service.stop()
            service.name.wait_unowned()
    finally:
        service.close()
        bluez.close()
        bus.stop()
        harness.remove_workdir(workdir)
    return values, running


def figures(build_dir, starts):
    emulator = test_emulator(build_dir)
    os.environ['SOTREL_EMULATOR'] = emulator
    with tempfile.TemporaryDirectory(prefix='sotrel-arch-') as tmp:
        deb = build_package(build_dir, os.path.join(tmp, 'out'))
        root = os.path.join(tmp, 'root')
        subprocess.run(['dpkg-deb', '-x', deb, root], check=True)
        # The client in usr/bin, the service in usr/libexec.
        paths = {name: os.path.join(root, 'usr', d, name)
                 for d in ('bin', 'libexec') for name in os.listdir(os.path.join(root, 'usr', d))}
        programs = {name: {'size': os.path.getsize(paths[name]), 'needed': needed(paths[name])}
                    for name in sorted(paths)}
        rss, running = idle_rss(paths['SotrelBluetoothAgent'], starts)
        return {
            'build': build_dir,
            'architecture': control_field(deb, 'Architecture'),
            'depends': control_field(deb, 'Depends'),
            'emulator': emulator,
            'programs': programs,
            'idle_rss_kib': rss,
            'process': running,
        }


def report(results):
    lines = ['| architecture | program | stripped size | NEEDED |', '| --- | --- | ---: | --- |']
    for r in results:
        for name, p in r['programs'].items():
            lines.append(f"| {r['architecture']} | {name} | {p['size']} B ({p['size'] / 1024:.1f} KiB) "
                         f"| {', '.join(p['needed'])} |")
    lines += ['', '| architecture | idle VmRSS of the service (median) | starts | process | Depends |',
              '| --- | ---: | ---: | --- | --- |']
    for r in results:
        rss = r['idle_rss_kib']
        lines.append(f"| {r['architecture']} | {statistics.median(rss):.0f} KiB ({min(rss)}–{max(rss)}) "
                     f"| {len(rss)} | {r['process']}{' (emulated)' if r['emulator'] else ''} | {r['depends']} |")
    return '\n'.join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('build_dirs', nargs='+', metavar='BUILD_DIR')
    parser.add_argument('--starts', type=int, default=5, help='starts of the service per build (default 5)')
    parser.add_argument('--json', action='store_true', help='print the figures as JSON')
    options = parser.parse_args()
    results = [figures(os.path.abspath(d), options.starts) for d in options.build_dirs]
    print(json.dumps(results, indent=2) if options.json else report(results))


if __name__ == '__main__':
    main()
