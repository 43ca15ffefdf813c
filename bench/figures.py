"""What every benchmark here reports: medians, 90th percentiles and the machine it ran on."""

import os
import platform
import statistics
import subprocess


def median(values):
    return statistics.median(values)


def p90(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(0.9 * (len(ordered) - 1))))]


def ms_text(values):
    return f'{median(values) * 1000:.3f} ms (p90 {p90(values) * 1000:.3f})'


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
