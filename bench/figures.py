"""What every benchmark here reports: medians, 90th percentiles and the machine it ran on."""

import os
import platform
import statistics
import subprocess
import sys


def median(values):
    return statistics.median(values)


def p90(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(0.9 * (len(ordered) - 1))))]


def ms_text(values):
    return f'{median(values) * 1000:.3f} ms (p90 {p90(values) * 1000:.3f})'


def service_binary(path):
    """The service binary to measure, as an absolute path; exits when the bench cannot run it."""
    if os.geteuid() != 0:
        sys.exit('run as root: the service runs in a private mount namespace')
    binary = os.path.abspath(path)
    if not os.access(binary, os.X_OK):
        sys.exit(f'{binary} not found: build first (scripts/build.sh build)')
    return binary


def status_kib(pid, field):
    """A size field of /proc/PID/status (VmRSS, VmHWM...), in KiB."""
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith(field + ':'):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak(pid):
    """Starts VmHWM again from the resident size of now."""
    with open(f'/proc/{pid}/clear_refs', 'w') as f:
        f.write('5')


def machine():
    model = 'unknown'
    with open('/proc/cpuinfo') as f:
        for line in f:
            if line.startswith('model name'):
                model = line.split(':', 1)[1].strip()
                break
    fs = subprocess.run(['findmnt', '-n', '-o', 'FSTYPE', '--target', '/tmp'], capture_output=True, text=True,
                        check=False).stdout.strip()
    return (f'nproc {os.cpu_count()}, {model}, kernel {platform.release()}, /tmp on {fs or "?"}, '
            f'load average {os.getloadavg()[0]:.2f} at the start')


def write_results(path, title, script, text):
    """Replace what script wrote into the results file at path; what follows its end marker is kept."""
    begin = f'<!-- Written by bench/{script} from here to the end marker; edit below it. -->'
    end = f'<!-- End of what bench/{script} writes. -->'
    kept = ''
    if os.path.exists(path):
        with open(path) as f:
            old = f.read()
        if end in old:
            kept = old.split(end, 1)[1]
    with open(path, 'w') as f:
        f.write(f'# {title}\n\n' + begin + '\n\n' + text + '\n\n' + end + (kept or '\n'))
